"""A connection to the agent: TLS or plain TCP, requests in flight, replies by id.

One reader thread reads frames and hands each reply to the request with
its command id; a reply whose flags have bit 0 set is partial and the
request stays open for more. Requests the agent sends are queued in
`incoming`. Command ids are the caller's to choose: by default the next
number, or `ids.repeat()`, `ids.skip(n)`, `ids.back(n)` and `ids.set(n)`.
"""

import asyncio
import queue
import socket
import ssl
import struct
import threading

from . import frame
from .errors import command_error

# The agent's TLS suites by its cipher names.
SUITES = {
    "ECDHE_AES128": "ECDHE-ECDSA-AES128-GCM-SHA256",
    "ECDHE_AES256": "ECDHE-ECDSA-AES256-GCM-SHA384",
}
DEFAULT_SUITE = SUITES["ECDHE_AES128"]
PARTIAL = 1


class ConnectionClosed(Exception):
    """The connection ended before the reply came."""


class RemoteCallError(Exception):
    """A reply that carries an error."""

    def __init__(self, reply):
        super().__init__("%s failed: %r" % (reply.method, reply.error))
        self.reply = reply
        self.error = reply.error


def tls_context(cert=None, key=None, suite=DEFAULT_SUITE, cafile=None):
    """A TLS 1.2 client context pinned to one suite, with an optional client certificate.

    The agent's own certificate is not checked unless cafile is given: an
    appliance proves itself to the agent, not the other way round, and
    the stand-in reads the agent's certificate from the connection.
    """
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.maximum_version = ssl.TLSVersion.TLSv1_2
    context.set_ciphers(suite)
    context.check_hostname = False
    if cafile:
        context.load_verify_locations(cafile)
        context.verify_mode = ssl.CERT_REQUIRED
    else:
        context.verify_mode = ssl.CERT_NONE
    if cert:
        context.load_cert_chain(cert, key)
    return context


def open_socket(host, port, context=None, timeout=30.0):
    """A connected socket, wrapped in TLS when a context is given."""
    sock = socket.create_connection((host, port), timeout=timeout)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if context is not None:
        try:
            sock = context.wrap_socket(sock)
        except BaseException:
            sock.close()
            raise
    sock.settimeout(None)
    return sock


class CommandIds:
    """The command ids a connection gives its requests."""

    def __init__(self, first=0):
        self._next = first
        self._last = None
        self._lock = threading.Lock()

    def take(self):
        with self._lock:
            self._last = self._next
            self._next += 1
            return str(self._last)

    @property
    def last(self):
        return self._last

    def repeat(self):
        """The next request repeats the last id."""
        with self._lock:
            self._next = self._last

    def skip(self, count):
        """The next request skips count ids ahead."""
        with self._lock:
            self._next += count

    def back(self, count):
        """The next request goes count ids behind the one it would get."""
        with self._lock:
            self._next -= count

    def set(self, value):
        with self._lock:
            self._next = value


class Reply:
    """The final reply to a request, with the partial ones before it."""

    def __init__(self, command, blobs, partials=()):
        self.command = command
        self.blobs = blobs
        self.partials = list(partials)

    @property
    def method(self):
        return self.command.get("method")

    @property
    def command_id(self):
        return self.command.get("command_id")

    @property
    def error(self):
        return command_error(self.command)

    @property
    def result(self):
        result = self.command.get("result", {})
        return {} if result == [] else result

    def value(self, key):
        """A member of the result, attachments resolved to their bytes."""
        return frame.resolve(self.result[key], self.blobs)

    def as_json(self):
        """The reply as it came, attachments shown by size."""
        shown = dict(self.command)
        if self.blobs:
            shown["attachments"] = [len(b) for b in self.blobs]
        return shown


class Pending:
    """A request in flight."""

    def __init__(self, command_id, method):
        self.command_id = command_id
        self.method = method
        self._done = threading.Event()
        self._partials = []
        self._reply = None
        self._failure = None

    def _add(self, command, blobs):
        flags = command.get("flags", 0)
        if isinstance(flags, int) and flags & PARTIAL:
            self._partials.append(Reply(command, blobs))
            return False
        self._reply = Reply(command, blobs, self._partials)
        self._done.set()
        return True

    def _fail(self, failure):
        self._failure = failure
        self._done.set()

    def wait(self, timeout=60.0, check=True):
        """The final reply; raises RemoteCallError for an error when check is true."""
        if not self._done.wait(timeout):
            raise TimeoutError("no reply to %s (id %s)" % (self.method, self.command_id))
        if self._reply is None:
            raise self._failure
        if check and self._reply.error.is_set:
            raise RemoteCallError(self._reply)
        return self._reply


class Connection:
    """One connection to the agent (or to any peer speaking the protocol).

    The socket, and with it the TLS state, belongs to one asyncio loop on a
    thread of its own; the caller's threads hand it frames to write and
    wait for replies, so several requests can be in flight from several
    threads at once.
    """

    def __init__(self, host="127.0.0.1", port=5120, context=None, timeout=30.0, sock=None):
        self.ids = CommandIds()
        self.session_id = None
        self.incoming = queue.Queue()
        self._pending = {}
        self._lock = threading.Lock()
        self._closed = None
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)
        self._thread.start()
        try:
            self._reader, self._writer = self._run(
                self._open(host, port, context, sock), timeout)
        except BaseException:
            self._stop_loop()
            raise
        self._read_task = asyncio.run_coroutine_threadsafe(self._read_loop(), self._loop)

    async def _open(self, host, port, context, sock):
        if sock is not None:
            reader, writer = await asyncio.open_connection(
                sock=sock, ssl=context, server_hostname="" if context else None,
                limit=1 << 20)
        else:
            reader, writer = await asyncio.open_connection(
                host, port, ssl=context, server_hostname="" if context else None,
                limit=1 << 20)
        raw = writer.get_extra_info("socket")
        if raw is not None and raw.family in (socket.AF_INET, socket.AF_INET6):
            raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return reader, writer

    def _run(self, coroutine, timeout=None):
        return asyncio.run_coroutine_threadsafe(coroutine, self._loop).result(timeout)

    def _stop_loop(self):
        if self._loop.is_running():
            self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)
        if not self._loop.is_running():
            self._loop.close()

    # Sending.
    async def _write(self, parts):
        for part in parts:
            self._writer.write(part)
        await self._writer.drain()

    def send_parts(self, parts, timeout=120.0):
        """Writes the pieces in order, none of them mixed with another send."""
        if self._closed is not None:
            raise ConnectionClosed(str(self._closed))
        try:
            self._run(self._write(parts), timeout)
        except (OSError, RuntimeError) as e:
            raise ConnectionClosed(repr(e)) from e

    def send_raw(self, data):
        """Writes bytes as they are (whole frames, parts of one, garbage)."""
        self.send_parts([data])

    def send_command(self, command, blobs=()):
        self.send_parts(frame.frame_parts(command, blobs))

    def request(self, method, params=None, command_id=None, session_id=None, blobs=None):
        """Sends a request and returns its Pending.

        Bytes inside params become attachments; blobs, when given, are sent
        as they are and params must already name them.
        """
        command = {"command_type": "request", "method": method}
        out = []
        if params is not None:
            if blobs is None:
                params, out = frame.attach(params)
            else:
                out = list(blobs)
            command["params"] = params
        command_id = self.ids.take() if command_id is None else str(command_id)
        command["command_id"] = command_id
        if session_id is not None:
            command["session_id"] = session_id
        pending = Pending(command_id, method)
        with self._lock:
            if self._closed is not None:
                raise ConnectionClosed(str(self._closed))
            self._pending.setdefault(command_id, []).append(pending)
        try:
            self.send_command(command, out)
        except ConnectionClosed:
            self._forget(command_id, pending)
            raise
        return pending

    def call(self, method, params=None, timeout=60.0, check=True, **kwargs):
        """Sends a request and waits for its final reply."""
        return self.request(method, params, **kwargs).wait(timeout, check)

    def cancel(self, pending, error=None):
        """Withdraws a request in flight."""
        command = {"command_type": "cancel", "command_id": pending.command_id,
                   "method": pending.method}
        if error is not None:
            command["error"] = error
        self.send_command(command)

    def reply(self, request, result=None, error=None, blobs=()):
        """Answers a request the peer sent."""
        command = {"command_type": "reply", "command_id": request["command_id"],
                   "method": request["method"], "flags": 0, "error": error or []}
        if "session_id" in request:
            command["session_id"] = request["session_id"]
        if result is not None:
            command["result"] = result
        self.send_command(command, blobs)

    # Receiving.
    def _forget(self, command_id, pending):
        with self._lock:
            waiting = self._pending.get(command_id, [])
            if pending in waiting:
                waiting.remove(pending)
            if not waiting:
                self._pending.pop(command_id, None)

    async def _read_loop(self):
        failure = None
        try:
            while True:
                command, blobs = await frame.read_frame(self._reader)
                kind = command.get("command_type")
                if kind == "reply":
                    self._deliver(command, blobs)
                elif kind == "request":
                    self.incoming.put((command, blobs))
                else:
                    raise frame.FrameError(frame.INVALID_PARAM,
                                           "unexpected command type %r" % (kind,))
        except asyncio.IncompleteReadError:
            failure = ConnectionClosed("the peer closed the connection")
        except (OSError, ValueError, frame.FrameError) as e:
            failure = ConnectionClosed(repr(e))
        except asyncio.CancelledError:
            failure = ConnectionClosed("closed")
        with self._lock:
            self._closed = failure
            waiting = [p for ps in self._pending.values() for p in ps]
            self._pending.clear()
        for pending in waiting:
            pending._fail(failure)
        self.incoming.put(None)

    def _deliver(self, command, blobs):
        if isinstance(command.get("session_id"), str):
            self.session_id = command["session_id"]
        command_id = command.get("command_id")
        with self._lock:
            waiting = self._pending.get(command_id)
            pending = waiting[0] if waiting else None
        if pending is None:
            raise frame.FrameError(frame.INVALID_PARAM, "reply to no request: %r" % (command_id,))
        if pending._add(command, blobs):
            self._forget(command_id, pending)

    @property
    def closed(self):
        return self._closed is not None

    def wait_closed(self, timeout=30.0):
        """Waits until the peer ends the connection; true when it did."""
        try:
            self._read_task.result(timeout)
        except Exception:
            pass
        return self._read_task.done()

    def peer_certificate(self):
        """The PEM text of the peer's TLS certificate, or None on plain TCP."""
        tls = self._writer.get_extra_info("ssl_object")
        if tls is None:
            return None
        der = tls.getpeercert(binary_form=True)
        return ssl.DER_cert_to_PEM_cert(der).encode() if der else None

    async def _close(self, abort):
        if abort:
            raw = self._writer.get_extra_info("socket")
            if raw is not None:
                raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self._writer.transport.abort()
        else:
            self._writer.close()
        self._read_task.cancel()

    def close(self, abort=False):
        if self._loop.is_closed():
            return
        try:
            self._run(self._close(abort), 10)
        except Exception:
            pass
        try:
            self._read_task.result(10)
        except BaseException:
            pass
        self._stop_loop()

    def abort(self):
        """Drops the connection at once with a reset."""
        self.close(abort=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
