"""Misbehaviour on purpose: the same seed mutates a frame the same way, and
against the echo peer each kind of fault ends only its own connection while
another connection keeps being served."""

import errno
import socket

import support
from standin import client, frame, misbehave

SEED = 20261215


class Mutations(support.PrivateDirTest):
    def test_same_seed_same_bytes(self):
        base = misbehave.sample_frame(300)
        first = misbehave.mutations(SEED, base, 50)
        self.assertEqual(first, misbehave.mutations(SEED, base, 50))
        self.assertNotEqual(first, misbehave.mutations(SEED + 1, base, 50))
        # A few changes may cancel out or repeat; nearly all must differ.
        self.assertGreater(len(set(first)), 45)
        self.assertGreater(sum(m != base for m in first), 45)

    def test_cut_and_overlong_frames(self):
        base = frame.encode_frame({"method": "x"}, [b"abc"])
        self.assertEqual(misbehave.cut_frame(base, 14), base[:14])
        longer = misbehave.overlong_header(base, 1000)
        self.assertEqual(longer[13:], base[13:])
        _, length, _, _ = frame.parse_header(longer)
        self.assertEqual(length, len(base) - 5 + 1000)
        decoder = frame.FrameDecoder()
        self.assertEqual(decoder.feed(longer), [])
        self.assertEqual(decoder.pending(), len(longer))


class AgainstEchoPeer(support.PrivateDirTest):
    """Each fault on a connection of its own; a second connection must keep
    being answered, and the peer must end the faulty connection itself
    where the fault tells it to."""

    def start(self, tls):
        self.context = None
        if tls:
            made = support.PeerCertificates(self.dir)
            self.peer = support.start_echo_peer(self, *made.peer_args(client.DEFAULT_SUITE))
            self.context = client.tls_context(made.client.cert_path, made.client.key_path)
        else:
            self.peer = support.start_echo_peer(self, "tcp")
        self.connections = 0
        self.good = self.connect()
        self.addCleanup(self.good.close)
        self.still_served()

    def connect(self):
        conn = client.Connection("127.0.0.1", self.peer.port, self.context)
        self.connections += 1
        self.assertTrue(self.peer.wait_for("OPEN %d" % self.connections))
        return conn

    def still_served(self):
        reply = self.good.call("echo", {"data": b"\x00\x01" * 1000, "n": self.connections},
                               timeout=30)
        self.assertEqual(reply.value("data"), b"\x00\x01" * 1000)

    def raw(self):
        sock = misbehave.open_raw("127.0.0.1", self.peer.port, self.context)
        self.connections += 1
        self.assertTrue(self.peer.wait_for("OPEN %d" % self.connections))
        return sock

    @staticmethod
    def half_close(sock):
        """Ends our side. A peer that refused the frame may have reset the
        connection already, which the half-close then finds (ENOTCONN)."""
        try:
            sock.shutdown(socket.SHUT_WR)
        except OSError as error:
            if error.errno != errno.ENOTCONN:
                raise

    def expect_closed_by_peer(self, sock):
        """The peer ends the connection: the socket reads its end."""
        sock.settimeout(30)
        try:
            while sock.recv(65536):
                pass
        except (ConnectionResetError, OSError):
            pass
        self.assertTrue(self.peer.wait_for("CLOSED %d" % self.connections))
        sock.close()

    def run_kinds(self, tls):
        self.start(tls)
        base = misbehave.sample_frame(5000)

        # A frame cut short at chosen bytes: inside the header, inside the
        # text, inside an attachment. The connection then ends from our side.
        for at in (1, 12, 13, 40, len(base) - 1):
            sock = self.raw()
            sock.sendall(misbehave.cut_frame(base, at))
            self.still_served()
            self.half_close(sock)
            self.expect_closed_by_peer(sock)

        # A header announcing more than follows: the peer waits for the rest
        # and serves others meanwhile; the end of the connection ends it.
        sock = self.raw()
        sock.sendall(misbehave.overlong_header(base, 4096))
        self.still_served()
        self.half_close(sock)
        self.expect_closed_by_peer(sock)

        # Frames the peer must refuse outright: it closes the connection.
        for bad in (b"\x02" + base[1:], frame.encode_header(7, 0, 0),
                    frame.encode_header(11, 4, 0) + b"{}\0",
                    frame.encode_header(11, 3, 0) + b"{}x",
                    frame.encode_header(12, 4, 0) + b"[1]\0"):
            sock = self.raw()
            sock.sendall(bad)
            self.expect_closed_by_peer(sock)
            self.still_served()

        # A request dropped half way with a reset.
        sock = self.raw()
        sock.sendall(base[: len(base) // 2])
        misbehave.reset(sock)
        self.assertTrue(self.peer.wait_for("CLOSED %d" % self.connections))
        self.still_served()

        # Mutated frames of a fixed seed, each on a connection of its own:
        # answered or refused, never anything else, and never another's end.
        for data in misbehave.mutations(SEED, base, 12):
            sock = self.raw()
            sock.sendall(data)
            self.half_close(sock)
            self.expect_closed_by_peer(sock)
            self.still_served()

    def test_tcp(self):
        self.run_kinds(False)

    def test_tls(self):
        self.run_kinds(True)
        # A handshake never finished holds only its own connection.
        held = misbehave.unfinished_handshake("127.0.0.1", self.peer.port, self.context)
        self.addCleanup(held.close)
        self.still_served()
        second = self.connect()
        self.addCleanup(second.close)
        self.assertEqual(second.call("echo", {"x": "y"}, timeout=30).value("x"), "y")
        held.close()
        self.still_served()


if __name__ == "__main__":
    import unittest
    unittest.main()
