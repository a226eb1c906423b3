"""Shared by the stand-in's tests: the package on the path, private
directories, openssl runs and the echo peer built on the library's
session layer (its path comes in APPLIANCE_ECHO_PEER)."""

import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

APPLIANCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if APPLIANCE_DIR not in sys.path:
    sys.path.insert(0, APPLIANCE_DIR)

from standin import certs  # noqa: E402


class PrivateDirTest(unittest.TestCase):
    """A test with a private directory of its own, removed afterwards."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="standin.")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, name):
        return os.path.join(self.dir, name)


def run(argv, data=None, check=True):
    """Runs a program from an argument vector; returns its standard output (bytes)."""
    done = subprocess.run(argv, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=60)
    if check and done.returncode != 0:
        raise AssertionError("%s exited with %d: %s" % (argv, done.returncode,
                                                        done.stderr.decode(errors="replace")))
    return done.stdout


def openssl(*args, data=None, check=True):
    return run(["openssl"] + list(args), data, check)


def echo_peer_program():
    path = os.environ.get("APPLIANCE_ECHO_PEER")
    if not path or not os.access(path, os.X_OK):
        raise unittest.SkipTest("APPLIANCE_ECHO_PEER does not name the echo peer program")
    return path


class EchoPeer:
    """The echo peer program: started with its arguments, stopped by ending its input.

    Its "OPEN k" and "CLOSED k" lines are collected as they come.
    """

    def __init__(self, *args):
        self.process = subprocess.Popen([echo_peer_program()] + list(args),
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.events = queue.Queue()
        self.port = None
        line = self.process.stdout.readline().decode().strip()
        if not line.startswith("PORT "):
            self.stop()
            raise AssertionError("the echo peer did not start: %r" % line)
        self.port = int(line[5:])
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.seen = []

    def _read(self):
        for raw in self.process.stdout:
            self.events.put(raw.decode().strip())
        self.events.put(None)

    def wait_for(self, line, timeout=30):
        """Waits until the peer printed line; true when it did."""
        if line in self.seen:
            return True
        while True:
            try:
                got = self.events.get(timeout=timeout)
            except queue.Empty:
                return False
            if got is None:
                return False
            self.seen.append(got)
            if got == line:
                return True

    def stop(self):
        """Ends the peer; returns its exit status (sanitizer reports make it non-zero)."""
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()
        return self.process.returncode


def start_echo_peer(test, *args):
    """The echo peer for a test, which fails unless the peer ends cleanly."""
    peer = EchoPeer(*args)
    test.addCleanup(lambda: test.assertEqual(peer.stop(), 0, "the echo peer's exit status"))
    return peer


class PeerCertificates:
    """An authority, a P-521 server certificate for the echo peer (the curve of
    the agent's keys, which its TLS exchange then uses too) and an RSA client one."""

    def __init__(self, directory):
        self.authority = certs.make_authority(directory)
        self.server = certs.make_certificate(self.authority, directory, "server", cn="echo",
                                             key_kind="ec521")
        self.client = certs.make_certificate(self.authority, directory, "appliance")

    def peer_args(self, suite):
        return ["tls", self.server.cert_path, self.server.key_path, self.authority.cert_path,
                suite]
