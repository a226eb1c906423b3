"""What the appliance sends: authentication, pairing, reconnect sessions, and
the parameters of the commands the agent's tests drive.

Each function takes a client.Connection and returns the reply (or what the
reply gives), raising client.RemoteCallError for a reply with an error.
"""

import hashlib
import os

from . import certs

AUTH_METHODS = frozenset({
    "agent_auth_identify", "agent_auth_verify", "agent_auth_2way_identify",
    "agent_auth_2way_verify", "agent_auth_request_cert", "agent_auth_exchange_cert",
    "agent_auth_symmetric_key_get",
})
RECONNECT_METHODS = frozenset({"reconnect_session_new", "reconnect_session_attach"})


def _text(pem):
    return pem.decode("ascii") if isinstance(pem, bytes) else pem


# Challenges.
def identify(conn, identity, two_way=False):
    """Sends the certificate and returns the Base64 challenge."""
    method = "agent_auth_2way_identify" if two_way else "agent_auth_identify"
    reply = conn.call(method, {"certificate": _text(identity.cert_pem)})
    return reply.result["challenge"]


def verify(conn, identity, challenge, two_way=False):
    """Answers a challenge with the private key; returns the reply."""
    method = "agent_auth_2way_verify" if two_way else "agent_auth_verify"
    return conn.call(method, {"challenge_response": certs.answer_challenge(identity.key, challenge)})


def authenticate(conn, identity, two_way=False):
    """Identify and verify; true when the agent said "auth_success"."""
    reply = verify(conn, identity, identify(conn, identity, two_way), two_way)
    return reply.result.get("auth_success") is True


# Pairing.
def request_cert(conn):
    """The agent's new certificate (PEM bytes) from "agent_auth_request_cert"."""
    return conn.call("agent_auth_request_cert").result["agent_cert"].encode("ascii")


def exchange_cert(conn, pairing):
    """Sends the pairing certificate; returns the reply."""
    return conn.call("agent_auth_exchange_cert", {"qov_cert": _text(pairing.cert_pem)})


def pair(conn, directory):
    """Request, make the pairing certificate for its UUID, exchange.

    Keeps the trio in directory as "agent.crt", "qov.crt" and "qov.key"
    and returns the pairing Identity.
    """
    agent_cert = request_cert(conn)
    pairing = certs.make_pairing_certificate(certs.cert_uuid(agent_cert), directory)
    reply = exchange_cert(conn, pairing)
    if reply.result.get("exchange_success") is not True:
        raise RuntimeError("the agent did not confirm the exchange: %r" % (reply.command,))
    certs.write_public(os.path.join(directory, "agent.crt"), agent_cert)
    return pairing


def session_key(conn, identity):
    """The 32-byte session key, opened with the pairing key."""
    reply = conn.call("agent_auth_symmetric_key_get")
    return certs.open_session_key(identity.key, reply.result["encrypted_key"])


# Reconnect sessions.
def reconnect_new(conn, pid=None):
    """Registers the connection's session under pid (this process's by default)."""
    return conn.call("reconnect_session_new", {"pid": os.getpid() if pid is None else pid})


def reconnect_attach(conn, session_id, pid=None):
    """Moves a registered session onto this connection."""
    reply = conn.call("reconnect_session_attach", {
        "reconnect_session_id": session_id, "pid": os.getpid() if pid is None else pid})
    conn.session_id = session_id
    return reply


# Parameters of agent tool and job commands.
def sha1_hex(chunks):
    digest = hashlib.sha1()
    for chunk in chunks:
        digest.update(chunk)
    return digest.hexdigest()


def upgrade_chunks(image, size):
    """The image cut into chunks of size bytes (the last may be shorter)."""
    return [image[i:i + size] for i in range(0, len(image), size)] or [b""]


def upgrade_upload(conn, image, chunk_size, force=False, hash_text=None):
    """"agent_tool_upgrade_start", one "agent_tool_upgrade_data" per chunk, then
    "agent_tool_upgrade_end" with the image's SHA-1; returns the end reply."""
    start = conn.call("agent_tool_upgrade_start", {"force_upgrade": True} if force else None)
    lock_id = start.result["lock_id"]
    chunks = upgrade_chunks(image, chunk_size)
    for chunk in chunks:
        conn.call("agent_tool_upgrade_data", {"lock_id": lock_id, "binary": chunk})
    return conn.call("agent_tool_upgrade_end", {
        "lock_id": lock_id, "hash": sha1_hex(chunks) if hash_text is None else hash_text})


def upgrade_one_shot_params(chunks, hash_text=None):
    """Params of "agent_tool_upgrade": the chunks in order and their SHA-1."""
    return {"binary": [{"data": c} for c in chunks],
            "hash": sha1_hex(chunks) if hash_text is None else hash_text}


def download_params(path_type, file_path, offset=None, length=None):
    params = {"path_type": path_type, "file_path": file_path}
    if offset is not None:
        params["offset"] = offset
    if length is not None:
        params["length"] = length
    return params


def download(conn, path_type, file_path, chunk_size=1 << 20):
    """A whole file fetched in ranges of chunk_size with "agent_tool_download"."""
    data = bytearray()
    while True:
        reply = conn.call("agent_tool_download",
                          download_params(path_type, file_path, len(data), chunk_size))
        part = reply.value("file_data")
        data += part
        if len(part) < chunk_size:
            return bytes(data)


def network_test_params(upstream_blocks, packet_count, packet_size):
    """Params of "agent_tool_network_test": blocks up, count and size of blocks down."""
    return {"upstream_data_array": [{"data": b} for b in upstream_blocks],
            "packet_count": str(packet_count), "packet_size": str(packet_size)}


def job_path(*components):
    """A job path: each component (class_id, subclass_id, name[, display_name])."""
    made = []
    for component in components:
        class_id, subclass_id, name = component[:3]
        item = {"class_id": class_id, "subclass_id": subclass_id, "name": name}
        if len(component) > 3 and component[3]:
            item["display_name"] = component[3]
        made.append(item)
    return {"components": made}
