"""Misbehaviour on purpose, for the fault tests of the peer on the other side.

Each sender works on its own raw socket (plain or TLS) so that only its
connection goes wrong: a TLS handshake never finished, a frame cut short
at a chosen byte, frames mutated by a seeded generator, a connection
dropped in the middle of a request, a header announcing more than it
sends.
"""

import random
import socket
import ssl
import struct

from . import client, frame

KINDS = ("unfinished_handshake", "cut_frame", "mutated_frame", "dropped_request",
         "overlong_header")


def sample_frame(size=64):
    """A well-formed request frame with one attachment of size bytes."""
    return frame.encode_frame({"command_type": "request", "command_id": "1", "method": "echo",
                               "params": {"data": "BinaryIndex-0", "tag": "misbehave"}},
                              [bytes(range(256)) * (size // 256) + bytes(size % 256)])


def reset(sock):
    """Closes with a reset instead of an orderly end."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


def unfinished_handshake(host, port, context=None, part=0.5):
    """A TCP connection that sends part of a TLS ClientHello and stops.

    Returns the open socket; the caller holds it as long as it likes.
    """
    context = context or client.tls_context()
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing, server_side=False)
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    hello = outgoing.read()
    sock = socket.create_connection((host, port), timeout=10)
    sock.sendall(hello[: max(1, int(len(hello) * part))])
    return sock


def cut_frame(data, at):
    """The first at bytes of a frame."""
    return bytes(data[:at])


def overlong_header(data, extra=1000):
    """A frame whose header announces extra bytes more than follow it."""
    _, length, json_length, blob_count = struct.unpack_from(">BIII", data)
    return frame.encode_header(length + extra, json_length, blob_count) + bytes(data[13:])


def mutations(seed, data, count):
    """count mutated copies of a frame, the same for the same seed.

    Each copy gets one to four changes: a flipped bit, a byte set to a
    boundary value, a header field rewritten, bytes cut or inserted.
    """
    generator = random.Random(seed)
    made = []
    for _ in range(count):
        buf = bytearray(data)
        for _ in range(generator.randint(1, 4)):
            kind = generator.randrange(6)
            if kind == 0 and buf:
                i = generator.randrange(len(buf))
                buf[i] ^= 1 << generator.randrange(8)
            elif kind == 1 and buf:
                buf[generator.randrange(len(buf))] = generator.choice((0, 1, 0x7F, 0x80, 0xFF))
            elif kind == 2 and len(buf) >= 13:
                field = generator.choice((1, 5, 9))
                value = generator.choice((0, 1, 7, 8, 0x40000000, 0x40000009, 0xFFFFFFFF,
                                          generator.randrange(1 << 32)))
                buf[field:field + 4] = struct.pack(">I", value)
            elif kind == 3 and buf:
                del buf[generator.randrange(len(buf)):]
            elif kind == 4:
                i = generator.randrange(len(buf) + 1)
                buf[i:i] = bytes(generator.randrange(256) for _ in range(generator.randint(1, 8)))
            elif kind == 5 and len(buf) > 13:
                buf[0] = generator.choice((0, 2, 0xFF))
        made.append(bytes(buf))
    return made


def open_raw(host, port, context=None):
    """A raw socket to the peer, TLS when a context is given."""
    return client.open_socket(host, port, context)


def send_and_close(host, port, data, context=None, abort=False, linger=0.2):
    """Sends bytes on a connection of their own, then ends it (a reset when abort).

    Waits up to linger seconds for the peer to close first, so that a peer
    that refuses the bytes is seen doing so; returns true when it did.
    """
    sock = open_raw(host, port, context)
    peer_closed = False
    try:
        sock.sendall(data)
        sock.settimeout(linger)
        try:
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    peer_closed = True
                    break
        except (socket.timeout, ssl.SSLError, OSError):
            pass
    finally:
        if abort:
            reset(sock)
        else:
            sock.close()
    return peer_closed


def dropped_request(host, port, data=None, context=None):
    """Sends the header and half the payload of a request, then resets."""
    data = data if data is not None else sample_frame(4096)
    send_and_close(host, port, data[: 13 + (len(data) - 13) // 2], context, abort=True, linger=0.05)
