"""The stand-in against an echo peer built on the library's session layer:
each reads the other's frames, over TCP and over TLS, with attachments from
0 bytes to 4 MiB and eight requests in flight."""

import math
import random
import socket

import support
from standin import client, frame

IN_FLIGHT = 8
REQUESTS = 40
MAX_SIZE = 4 << 20


def sizes(generator, count):
    """0, 4 MiB and log-uniform sizes between, in a seeded order."""
    made = [0, MAX_SIZE, 1, 5]
    while len(made) < count:
        made.append(0 if generator.random() < 0.1 else
                    min(MAX_SIZE, int(math.pow(2.0, generator.uniform(0.0, 22.0)))))
    generator.shuffle(made)
    return made


def payload(generator, size):
    data = bytearray(size)
    for i in range(0, size, 4096):
        data[i] = generator.randrange(256)
    if size:
        data[-1] = generator.randrange(256)
    return bytes(data)


class LibZynPeer(support.PrivateDirTest):
    def exchange(self, conn, seed):
        generator = random.Random(seed)
        in_flight = []
        matched = 0
        for number, size in enumerate(sizes(generator, REQUESTS)):
            data = payload(generator, size)
            tag = "%d-%d" % (seed, number)
            in_flight.append((conn.request("echo", {"tag": tag, "data": data, "n": number}),
                              tag, data, number))
            if len(in_flight) < IN_FLIGHT:
                continue
            # Replies come in any order: wait for one chosen at random.
            pending, tag, data, number = in_flight.pop(generator.randrange(len(in_flight)))
            matched += self.check(pending, tag, data, number)
        for pending, tag, data, number in in_flight:
            matched += self.check(pending, tag, data, number)
        self.assertEqual(matched, REQUESTS)

    def check(self, pending, tag, data, number):
        reply = pending.wait(60)
        self.assertEqual(reply.command_id, pending.command_id)
        self.assertEqual(reply.command["command_type"], "reply")
        self.assertEqual(reply.command["flags"], 0)
        self.assertFalse(reply.error.is_set)
        self.assertEqual(reply.value("tag"), tag)
        self.assertEqual(reply.value("n"), number)
        self.assertEqual(len(reply.value("data")), len(data))
        self.assertTrue(reply.value("data") == data, tag)
        return 1

    def test_tcp(self):
        peer = support.start_echo_peer(self, "tcp")
        with client.Connection("127.0.0.1", peer.port) as conn:
            self.exchange(conn, 1)

    def test_tls_with_client_certificate_and_pinned_suite(self):
        made = support.PeerCertificates(self.dir)
        peer = support.start_echo_peer(self, *made.peer_args(client.DEFAULT_SUITE))
        context = client.tls_context(made.client.cert_path, made.client.key_path,
                                     client.DEFAULT_SUITE, cafile=made.authority.cert_path)
        with client.Connection("127.0.0.1", peer.port, context) as conn:
            tls = conn._writer.get_extra_info("ssl_object")
            self.assertEqual(tls.version(), "TLSv1.2")
            self.assertEqual(tls.cipher()[0], client.DEFAULT_SUITE)
            self.assertEqual(conn.peer_certificate(), made.server.cert_pem)
            self.exchange(conn, 2)
        # The peer asks for a client certificate chained to its authority,
        # and speaks only its one suite.
        refused = [client.tls_context(suite=client.DEFAULT_SUITE),
                   client.tls_context(made.client.cert_path, made.client.key_path,
                                      client.SUITES["ECDHE_AES256"])]
        for context in refused:
            with self.assertRaises((OSError, client.ConnectionClosed)):
                with client.Connection("127.0.0.1", peer.port, context) as conn:
                    conn.call("echo", {"x": 1}, timeout=10)

    def test_chosen_command_ids(self):
        peer = support.start_echo_peer(self, "tcp")
        with client.Connection("127.0.0.1", peer.port) as conn:
            steps = [(None, "0"), (None, "1"), ("repeat", "1"), ("skip", "7"), (None, "8"),
                     ("back", "6"), ("set", "1000"), (None, "1001")]
            for step, expected in steps:
                if step == "repeat":
                    conn.ids.repeat()
                elif step == "skip":
                    conn.ids.skip(5)
                elif step == "back":
                    conn.ids.back(3)
                elif step == "set":
                    conn.ids.set(1000)
                reply = conn.call("echo", {"step": str(step)})
                self.assertEqual((reply.command_id, reply.value("step")), (expected, str(step)))
            # Two requests in flight under one id each get a reply.
            conn.ids.set(5)
            first = conn.request("echo", {"k": 1})
            conn.ids.set(5)
            second = conn.request("echo", {"k": 2})
            self.assertEqual(sorted([first.wait(30).value("k"), second.wait(30).value("k")]),
                             [1, 2])

    def test_frames_agree_byte_for_byte(self):
        # The session layer writes the same compact text, in the same member
        # order, that the stand-in would write for the command it read.
        peer = support.start_echo_peer(self, "tcp")
        sock = socket.create_connection(("127.0.0.1", peer.port), timeout=30)
        self.addCleanup(sock.close)
        requests = [
            ({"command_type": "request", "command_id": "0", "method": "ping"}, []),
            ({"command_type": "request", "command_id": "1", "method": "echo",
              "params": {"a": "BinaryIndex-0", "b": "BinaryIndex-1", "n": 4294967295,
                         "s": "\u00e9\"\\/", "t": True, "z": []}}, [b"", b"xyz" * 1000]),
        ]
        decoder = frame.FrameDecoder()
        for command, blobs in requests:
            sock.sendall(frame.encode_frame(command, blobs))
            raw = b""
            got = []
            while not got:
                chunk = sock.recv(1 << 20)
                self.assertTrue(chunk, "the peer closed the connection")
                raw += chunk
                got = decoder.feed(chunk)
            reply, reply_blobs = got[0]
            self.assertEqual(raw, frame.encode_frame(reply, reply_blobs))
            self.assertEqual(reply["command_id"], command["command_id"])
            self.assertEqual(reply["error"], [])
            if "params" in command:
                self.assertEqual(frame.resolve(reply["result"], reply_blobs),
                                 frame.resolve(command["params"], blobs))


if __name__ == "__main__":
    import unittest
    unittest.main()
