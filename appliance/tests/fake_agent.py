"""A stand-in for the agent's authentication, for the program's tests while
no agent listens: TLS 1.2 with an EC certificate and one suite, the
challenge, pairing and session-key commands with the agent's admission
rules in short, "reconnect_session_new", and "echo" and "decrypt" for
everything after, on a TLS port and a plain one that share their state. It
runs an asyncio loop on a thread of its own."""

import asyncio
import base64
import os
import ssl
import threading
import uuid

from cryptography.hazmat.primitives.asymmetric import padding as asym_padding

import support  # noqa: F401
from standin import certs, client, frame

AUTH_REQUIRED, AUTH_FAILED, NOT_FOUND, MISMATCH = 517, 518, 66, 73


def error(code, info=""):
    return {"ccode": code, "original_ccode": code, "type": 0, "name": "", "description": "",
            "info": info, "log_type": 510, "file": "", "function": "", "line_number": 0,
            "stack_trace": ""}


def signed_by(cert, issuer):
    try:
        issuer.public_key().verify(cert.signature, cert.tbs_certificate_bytes,
                                   asym_padding.PKCS1v15(), cert.signature_hash_algorithm)
        return True
    except Exception:
        return False


class FakeAgent:
    def __init__(self, directory, ca_path):
        self.ca = certs.load_cert(certs.read_file(ca_path))
        other = certs.make_authority(directory, "agent-ca", key=None)
        self.own = certs.make_certificate(other, directory, "noauth", cn="agent", key_kind="ec")
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.minimum_version = ssl.TLSVersion.TLSv1_2
        self.context.maximum_version = ssl.TLSVersion.TLSv1_2
        self.context.set_ciphers(client.DEFAULT_SUITE)
        self.context.load_cert_chain(self.own.cert_path, self.own.key_path)
        self.context.load_verify_locations(ca_path)
        self.context.verify_mode = ssl.CERT_REQUIRED
        self.qov_pem = None
        self.seen = []          # (connection number, method, command id, params)
        self.two_way_at_start = []
        self.keys = {}
        self.count = 0
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.server = asyncio.run_coroutine_threadsafe(
            asyncio.start_server(self.serve, "127.0.0.1", 0, ssl=self.context), self.loop).result(30)
        self.port = self.server.sockets[0].getsockname()[1]
        self.plain_server = asyncio.run_coroutine_threadsafe(
            asyncio.start_server(self.serve, "127.0.0.1", 0), self.loop).result(30)
        self.plain_port = self.plain_server.sockets[0].getsockname()[1]

    def stop(self):
        self.loop.call_soon_threadsafe(self.server.close)
        self.loop.call_soon_threadsafe(self.plain_server.close)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)

    async def serve(self, reader, writer):
        self.count += 1
        number = self.count
        tls = writer.get_extra_info("ssl_object")
        peer_pem = ssl.DER_cert_to_PEM_cert(tls.getpeercert(binary_form=True)).encode() if tls else None
        state = {"one_way": False, "two_way": peer_pem is not None and self.qov_pem == peer_pem, "challenge": None,
                 "generated": None, "key": None, "registered": False}
        self.two_way_at_start.append(state["two_way"])
        try:
            while True:
                command, blobs = await frame.read_frame(reader)
                params = frame.resolve(command.get("params", {}), blobs)
                self.seen.append((number, command["method"], command["command_id"], params))
                result, failure = self.handle(number, state, command["method"], params)
                reply = {"command_type": "reply", "command_id": command["command_id"],
                         "method": command["method"], "flags": 0, "session_id": "s%d" % number,
                         "error": error(*failure) if failure else []}
                if result is not None:
                    reply["result"] = result
                writer.write(frame.encode_frame(reply))
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError, ssl.SSLError):
            pass
        writer.close()

    def handle(self, number, state, method, params):
        if method in ("agent_auth_identify", "agent_auth_2way_identify"):
            cert = certs.load_cert(params["certificate"].encode())
            if method == "agent_auth_identify" and not signed_by(cert, self.ca):
                return None, (AUTH_FAILED,)
            if method == "agent_auth_2way_identify" and (
                    params["certificate"].encode() != self.qov_pem):
                return None, (AUTH_FAILED,)
            state["challenge"] = os.urandom(64)
            return {"challenge": base64.b64encode(
                certs.rsa_encrypt(cert, state["challenge"])).decode()}, None
        if method in ("agent_auth_verify", "agent_auth_2way_verify"):
            if state["challenge"] is None:
                return None, (AUTH_FAILED, "Can't verify prior to identify")
            ok = base64.b64decode(params["challenge_response"]) == state["challenge"]
            state["challenge"] = None
            if not ok:
                return None, (AUTH_FAILED,)
            state["two_way" if "2way" in method else "one_way"] = True
            return {"auth_success": True}, None
        if not (state["one_way"] or state["two_way"]):
            return None, (AUTH_REQUIRED,)
        if method == "agent_auth_request_cert":
            identity = certs.make_pairing_certificate(uuid.uuid4(), self.own_dir(), "agent")
            state["generated"] = identity
            return {"agent_cert": identity.cert_pem.decode()}, None
        if method == "agent_auth_exchange_cert":
            if state["generated"] is None:
                return None, (NOT_FOUND, "Cannot exchange cert; no generated cert+key")
            qov = certs.load_cert(params["qov_cert"].encode())
            if certs.cert_uuid(params["qov_cert"]) != certs.cert_uuid(state["generated"].cert_pem):
                return None, (MISMATCH, "Cannot exchange cert; mismatched UUIDs")
            if not signed_by(qov, qov):
                return None, (AUTH_FAILED,)
            self.qov_pem = params["qov_cert"].encode()
            self.context.load_verify_locations(cadata=params["qov_cert"])
            return {"exchange_success": True}, None
        if method == "agent_auth_symmetric_key_get":
            if not state["two_way"]:
                return None, (AUTH_REQUIRED,)
            state["key"] = state["key"] or os.urandom(32)
            self.keys[number] = state["key"]
            qov = certs.load_cert(self.qov_pem)
            return {"encrypted_key": base64.b64encode(
                certs.rsa_encrypt(qov, state["key"])).decode()}, None
        if method == "reconnect_session_new":
            state["registered"] = True
            return {}, None
        if not state["registered"]:
            return None, (NOT_FOUND, "No reconnect info exists for session id s%d" % number)
        if method == "decrypt":
            try:
                return {"text": certs.decrypt_text(state["key"] or b"", params["secret"])}, None
            except ValueError:
                return None, (58,)
        if method == "echo":
            return params, None
        return None, (86, "unknown method " + method)

    def own_dir(self):
        return os.path.dirname(self.own.cert_path)
