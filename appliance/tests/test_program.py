"""standin.py's commands and the pairing road, against the fake agent."""

import json
import os
import stat
import subprocess
import sys

import support
from fake_agent import FakeAgent
from standin import certs, client, commands

PROGRAM = os.path.join(support.APPLIANCE_DIR, "standin.py")


class Program(support.PrivateDirTest):
    def setUp(self):
        super().setUp()
        self.mine = self.path("appliance")
        os.mkdir(self.mine, 0o700)
        os.mkdir(self.path("agent"), 0o700)
        self.standin("make-ca", self.mine)
        self.agent = FakeAgent(self.path("agent"), os.path.join(self.mine, "ca.crt"))
        self.addCleanup(self.agent.stop)

    def standin(self, *args, status=0):
        # From another folder, with nothing of the build tree on the path.
        done = subprocess.run([sys.executable, "-B", PROGRAM] + list(args), cwd="/",
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60,
                              env={"PATH": "/usr/bin:/bin"})
        self.assertEqual(done.returncode, status, done.stderr.decode())
        return [json.loads(line) for line in done.stdout.decode().splitlines()]

    def port(self):
        return ["--port", str(self.agent.port)]

    def test_pair_then_call_as_a_two_way_session(self):
        lines = self.standin("pair", *self.port(), self.mine)
        self.assertEqual([r["method"] for r in lines],
                         ["agent_auth_identify", "agent_auth_verify", "agent_auth_request_cert",
                          "agent_auth_exchange_cert"])
        self.assertEqual(lines[1]["result"], {"auth_success": True})
        self.assertEqual(lines[3]["result"], {"exchange_success": True})
        for name, mode in (("agent.crt", 0o644), ("qov.crt", 0o644), ("qov.key", 0o600)):
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.mine, name)).st_mode), mode)
        with open(os.path.join(self.mine, "agent.crt"), "rb") as f:
            agent_uuid = certs.cert_uuid(f.read())
        with open(os.path.join(self.mine, "qov.crt"), "rb") as f:
            self.assertEqual(certs.cert_uuid(f.read()), agent_uuid)
        self.assertEqual(self.agent.two_way_at_start, [False])

        lines = self.standin("call", *self.port(), self.mine, "echo", '{"a": [1, "x"]}')
        self.assertEqual([r["method"] for r in lines], ["reconnect_session_new", "echo"])
        self.assertEqual(lines[1]["result"], {"a": [1, "x"]})
        self.assertEqual(self.agent.two_way_at_start, [False, True])
        second = [s for s in self.agent.seen if s[0] == 2]
        self.assertEqual([(m, i) for _, m, i, _ in second],
                         [("reconnect_session_new", "0"), ("echo", "1")])
        pid = second[0][3]["pid"]
        self.assertTrue(isinstance(pid, int) and pid > 0, pid)

        # Over plain TCP the pairing certificate answers a two-way challenge.
        lines = self.standin("call", "--plain", "--port", str(self.agent.plain_port), self.mine,
                             "echo", '{"b": 2}')
        self.assertEqual([r["method"] for r in lines],
                         ["agent_auth_2way_identify", "agent_auth_2way_verify",
                          "reconnect_session_new", "echo"])
        self.assertEqual(lines[-1]["result"], {"b": 2})

        # An authentication command goes without a reconnect session first;
        # an error reply ends the program with status 1 after printing it.
        lines = self.standin("call", *self.port(), self.mine, "agent_auth_verify", status=1)
        self.assertEqual(len(lines), 1)
        self.assertEqual(lines[0]["error"]["ccode"], 518)
        self.assertEqual(lines[0]["error"]["info"], "Can't verify prior to identify")

    def test_call_unpaired_proves_itself_one_way(self):
        lines = self.standin("call", *self.port(), self.mine, "echo", '{"n": 7}')
        self.assertEqual([r["method"] for r in lines],
                         ["agent_auth_identify", "agent_auth_verify", "reconnect_session_new",
                          "echo"])
        self.assertEqual(lines[-1]["result"], {"n": 7})
        lines = self.standin("call", *self.port(), self.mine, "no_such_method", status=1)
        self.assertEqual(lines[-1]["error"]["ccode"], 86)

    def test_session_key_and_encrypted_text(self):
        self.standin("pair", *self.port(), self.mine)
        pairing = certs.Identity.load(os.path.join(self.mine, "qov.crt"),
                                      os.path.join(self.mine, "qov.key"))
        context = client.tls_context(pairing.cert_path, pairing.key_path)
        with client.Connection("127.0.0.1", self.agent.port, context) as conn:
            key = commands.session_key(conn, pairing)
            self.assertEqual(len(key), 32)
            self.assertEqual(commands.session_key(conn, pairing), key)
            self.assertEqual(key, self.agent.keys[2])
            self.assertTrue(commands.authenticate(conn, pairing, two_way=True))
            commands.reconnect_new(conn)
            sealed = certs.encrypt_text(key, "sql-p\u00e4ss")
            self.assertEqual(conn.call("decrypt", {"secret": sealed}).value("text"), "sql-p\u00e4ss")
            other = certs.encrypt_text(os.urandom(32), "sql-p\u00e4ss")
            reply = conn.call("decrypt", {"secret": other}, check=False)
            if not reply.error.is_set:
                self.assertNotEqual(reply.value("text"), "sql-p\u00e4ss")
        # The appliance certificate alone is not a two-way peer.
        appliance = certs.Identity.load(os.path.join(self.mine, "appliance.crt"),
                                        os.path.join(self.mine, "appliance.key"))
        context = client.tls_context(appliance.cert_path, appliance.key_path)
        with client.Connection("127.0.0.1", self.agent.port, context) as conn:
            with self.assertRaises(client.RemoteCallError) as caught:
                commands.session_key(conn, appliance)
            self.assertEqual(caught.exception.error.ccode, 517)


if __name__ == "__main__":
    import unittest
    unittest.main()


class ConnectionOnRawPeer(support.PrivateDirTest):
    """The connection's reply matching, against a peer written frame by frame."""

    def setUp(self):
        super().setUp()
        import socket
        from standin import frame
        self.frame = frame
        ours, theirs = socket.socketpair()
        self.peer = theirs
        self.addCleanup(theirs.close)
        self.conn = client.Connection(sock=ours)
        self.addCleanup(self.conn.close)
        self.peer.settimeout(10)
        self.decoder = frame.FrameDecoder()
        self.received = []

    def read_request(self):
        while not self.received:
            chunk = self.peer.recv(65536)
            self.assertTrue(chunk)
            self.received.extend(self.decoder.feed(chunk))
        return self.received.pop(0)

    def reply(self, request, flags=0, result=None, error=None):
        command = {"command_type": "reply", "command_id": request["command_id"],
                   "method": request["method"], "flags": flags, "error": error or [],
                   "session_id": "agent-7"}
        if result is not None:
            command["result"] = result
        self.peer.sendall(self.frame.encode_frame(command))

    def test_partial_replies_then_final_and_out_of_order(self):
        first = self.conn.request("list")
        second = self.conn.request("ping")
        request_one, _ = self.read_request()
        request_two, _ = self.read_request()
        self.assertEqual((request_one["command_id"], request_two["command_id"]), ("0", "1"))
        self.reply(request_two, result={"pong": True})
        self.reply(request_one, flags=1, result={"part": 1})
        self.reply(request_one, flags=3, result={"part": 2})
        self.reply(request_one, flags=2, result={"part": 3})
        self.assertEqual(second.wait(10).result, {"pong": True})
        final = first.wait(10)
        self.assertEqual(final.result, {"part": 3})
        self.assertEqual([p.result["part"] for p in final.partials], [1, 2])
        self.assertEqual(self.conn.session_id, "agent-7")

        failing = self.conn.request("job_destroy", {"job_id": "j1"})
        request, _ = self.read_request()
        self.reply(request, error={"ccode": 66, "name": "ZYNERR_NOT_FOUND", "info": "no job"})
        with self.assertRaises(client.RemoteCallError) as caught:
            failing.wait(10)
        self.assertEqual((caught.exception.error.ccode, caught.exception.error.name),
                         (66, "ZYNERR_NOT_FOUND"))
        self.assertEqual(failing.wait(10, check=False).error.info, "no job")

    def test_a_reply_to_no_request_or_the_end_fails_what_waits(self):
        waiting = self.conn.request("agent_version")
        self.read_request()
        self.reply({"command_id": "99", "method": "agent_version"})
        with self.assertRaises(client.ConnectionClosed):
            waiting.wait(10)
        self.assertTrue(self.conn.wait_closed(10))
        with self.assertRaises(client.ConnectionClosed):
            self.conn.request("agent_ping")
