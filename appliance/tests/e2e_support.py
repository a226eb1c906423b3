"""The built host (Tollimer, named by APPLIANCE_AGENT_HOST) in a private
directory set with the stand-in's authority beside it, TLS on a free
loopback port, and the stand-in paired with it."""

import os
import shutil
import signal
import socket
import subprocess
import time

import support
from standin import certs, drivers


def host_program():
    path = os.environ.get("APPLIANCE_AGENT_HOST")
    if not path:
        raise RuntimeError("APPLIANCE_AGENT_HOST names the built host Tollimer")
    return path


def _place(source, target):
    try:
        os.link(source, target)
    except OSError:
        shutil.copy2(source, target)


class AgentHost:
    """The agent in work/agent with -config= -log= -database= and the rest
    under work; start() waits until it listens."""

    def __init__(self, work, port=None, config_lines=()):
        self.work = work
        self.agent = os.path.join(work, "agent")
        self.appliance = os.path.join(work, "appliance")
        os.makedirs(self.agent, exist_ok=True)
        os.makedirs(self.appliance, mode=0o700, exist_ok=True)
        if not os.path.exists(os.path.join(self.appliance, "ca.crt")):
            certs.make_standin_set(self.appliance)
        built = os.path.dirname(os.path.abspath(host_program()))
        for name in os.listdir(built):
            if (name == "Tollimer" or name.endswith(".so")) and not os.path.exists(
                    os.path.join(self.agent, name)):
                _place(os.path.join(built, name), os.path.join(self.agent, name))
        shutil.copy2(os.path.join(self.appliance, "ca.crt"), self.agent)
        self.dirs = {}
        for name in ("config", "log", "database", "temp", "resources", "parts"):
            self.dirs[name] = os.path.join(work, name)
            os.makedirs(self.dirs[name], mode=0o700, exist_ok=True)
        if port is None:
            probe = socket.socket()
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
            probe.close()
        self.port = port
        with open(os.path.join(self.dirs["config"], "config.ini"), "w") as f:
            f.write("[configuration]\nport=%d\ndebugOutput=CRITICAL\n" % port)
            for line in config_lines:
                f.write(line + "\n")
        self.process = None
        self.peer = drivers.Peer(self.appliance, port=port)

    def log(self):
        try:
            with open(os.path.join(self.dirs["log"], "kvtrace.txt"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def start(self, timeout=90):
        before = self.log().count("Listening on ")
        args = [os.path.join(self.agent, "Tollimer")]
        args += ["-%s=%s" % (name, path) for name, path in self.dirs.items()]
        with open(os.path.join(self.work, "host.err"), "ab") as err:
            self.process = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=err)
        deadline = time.monotonic() + timeout
        while self.log().count("Listening on ") <= before:
            if self.process.poll() is not None:
                raise RuntimeError("the agent ended early with %d" % self.process.returncode)
            if time.monotonic() > deadline:
                raise RuntimeError("the agent did not listen")
            time.sleep(0.05)
        return self

    def stop(self):
        """SIGTERM and wait; returns the exit status."""
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return None if self.process is None else self.process.returncode

    def kill(self):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def database_files(self):
        """The agent database files (SQLite) under the database directory."""
        found = []
        for dirpath, _, names in os.walk(self.dirs["database"]):
            for name in names:
                path = os.path.join(dirpath, name)
                with open(path, "rb") as f:
                    if f.read(16) == b"SQLite format 3\0":
                        found.append(path)
        return found


def errors_of(host):
    """The sanitizer reports the host wrote to its standard error."""
    try:
        with open(os.path.join(host.work, "host.err"), errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


__all__ = ["AgentHost", "errors_of", "support"]
