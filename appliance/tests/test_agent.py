"""standin.py and the stand-in's client against the built agent: the host
Tollimer (APPLIANCE_AGENT_HOST) with its libraries in a private directory,
beside the "ca.crt" of the stand-in's own authority, on a free port."""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

import support
from standin import certs, client, commands

PROGRAM = os.path.join(support.APPLIANCE_DIR, "standin.py")


def code(reply):
    return reply.error.ccode if reply.error else 0


def host_program():
    path = os.environ.get("APPLIANCE_AGENT_HOST")
    if not path:
        raise RuntimeError("APPLIANCE_AGENT_HOST names the built host Tollimer")
    return path


class Agent(support.PrivateDirTest):
    def setUp(self):
        super().setUp()
        self.mine = self.path("appliance")
        os.mkdir(self.mine, 0o700)
        self.standin("make-ca", self.mine)
        agent = self.path("agent")
        os.mkdir(agent, 0o700)
        built = os.path.dirname(host_program())
        for name in os.listdir(built):
            if name == "Tollimer" or name.endswith(".so"):
                shutil.copy2(os.path.join(built, name), agent)
        shutil.copy2(os.path.join(self.mine, "ca.crt"), agent)
        args = [os.path.join(agent, "Tollimer")]
        for name in ("config", "log", "database", "temp", "resources", "parts"):
            os.mkdir(self.path(name), 0o700)
            args.append("-%s=%s" % (name, self.path(name)))
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        self.port = probe.getsockname()[1]
        probe.close()
        with open(self.path("config/config.ini"), "w") as f:
            f.write("[configuration]\nport=%d\n" % self.port)
        self.host = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(self.stop)
        deadline = time.monotonic() + 60
        while "Listening on " not in self.log():
            self.assertIsNone(self.host.poll(), "the agent ended early")
            self.assertLess(time.monotonic(), deadline, "the agent did not listen")
            time.sleep(0.02)

    def stop(self):
        if self.host.poll() is None:
            self.host.send_signal(signal.SIGTERM)
            self.host.wait(timeout=30)
        self.host.stderr.close()

    def log(self):
        try:
            with open(self.path("log/kvtrace.txt"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def standin(self, *args, status=0):
        done = subprocess.run([sys.executable, "-B", PROGRAM] + list(args), cwd="/",
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120,
                              env={"PATH": "/usr/bin:/bin"})
        self.assertEqual(done.returncode, status, done.stderr.decode())
        return [json.loads(line) for line in done.stdout.decode().splitlines()]

    def test_pair_then_call_the_agent_commands(self):
        port = ["--port", str(self.port)]
        paired = self.standin("pair", *port, self.mine)
        self.assertIs(paired[-1]["result"]["exchange_success"], True)
        with open(self.path("config/qov.crt"), "rb") as f:
            with open(os.path.join(self.mine, "qov.crt"), "rb") as mine:
                self.assertEqual(f.read(), mine.read())
        version = self.standin("call", *port, self.mine, "agent_version")[-1]["result"]
        self.assertEqual((version["version_major"], version["version_build"], version["arch"],
                          version["operating_system"]), ("6", "300021", "x86_64", "mac"))
        self.assertEqual(version["cert_uuid"], certs.cert_uuid(
            certs.read_file(os.path.join(self.mine, "agent.crt"))))
        ping = self.standin("call", *port, self.mine, "agent_ping", '{"challenge": 41}')
        self.assertEqual(ping[-1]["result"]["response"], 42)
        self.assertEqual(self.standin("call", *port, self.mine, "job_list")[-1]["result"],
                         {"jobs": {}})
        refused = self.standin("call", *port, self.mine, "job_destroy", '{"job_id": "none"}',
                               status=1)[-1]
        self.assertEqual(refused["result"]["error_code_firmware"], 1)

    def test_a_reconnected_session_replays_and_refuses_stale_ids(self):
        appliance = certs.Identity.load(os.path.join(self.mine, "appliance.crt"),
                                        os.path.join(self.mine, "appliance.key"))
        context = client.tls_context(appliance.cert_path, appliance.key_path)
        first = client.Connection("127.0.0.1", self.port, context)
        self.assertTrue(commands.authenticate(first, appliance))
        registered = commands.reconnect_new(first, pid=7)
        session_id = registered.command["session_id"]
        created = first.call("job_create", {"type": "listing", "client_id": "standin"}, command_id="5")
        job_id = created.result["job_id"]
        first.close()

        second = client.Connection("127.0.0.1", self.port, context)
        self.assertTrue(commands.authenticate(second, appliance))
        attached = commands.reconnect_attach(second, session_id, pid=7)
        self.assertEqual(code(attached), 0)
        replayed = second.call("job_create", {"type": "listing", "client_id": "standin"},
                               command_id="5")
        self.assertEqual(replayed.result["job_id"], job_id)
        listed = second.call("job_list", command_id="6")
        self.assertEqual(list(listed.result["jobs"]), [job_id])
        stale = second.call("job_list", command_id="4", check=False)
        self.assertEqual(code(stale), 519)
        second.close()
