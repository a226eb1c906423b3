"""The frame of the command protocol, on bytes.

A frame is a 13-byte header (version 1, then three unsigned 32-bit
big-endian numbers: the length of everything after the first 5 bytes, the
length of the JSON text with its NUL, and the number of blobs), the compact
JSON text of the command and one NUL byte, then each blob as a 4-byte
big-endian size and its bytes. Nothing here touches a socket: blocking
sockets, asyncio streams and the misbehaving senders all use these
functions.
"""

import json
import re
import struct

VERSION = 1
HEADER_SIZE = 13
# The largest payload (everything after the header) a receiver accepts.
MAX_PAYLOAD = 0x40000000
BINARY_PREFIX = "BinaryIndex-"

# The codes of the receiver's refusals, as the agent's session reports them.
INVALID_PACKET = 142
JSON_DECODE_FAILURE = 164
INVALID_PARAM = 58

_HEADER = struct.Struct(">BIII")
_SIZE = struct.Struct(">I")
_U32 = 0xFFFFFFFF


class FrameError(Exception):
    """A frame that a receiver of the protocol refuses: code and text."""

    def __init__(self, code, text=""):
        super().__init__("%d %s" % (code, text))
        self.code = code
        self.text = text


_UNIT = re.compile(r"(\\+)u([0-9a-f]{4})")


def _agent_unit(match):
    slashes, digits = match.group(1), match.group(2)
    if len(slashes) % 2 == 0:
        return match.group(0)
    if digits == "007f":
        return slashes[:-1] + "\x7f"
    return slashes + "u" + digits.upper()


def encode_json(obj):
    """The compact JSON text of obj as the agent's writer makes it.

    Members in ascending order of their names, no blanks, ASCII only:
    other characters as \\u and four upper-case hexadecimal digits (a
    surrogate pair above U+FFFF), "/" as "\\/", DEL as itself.
    """
    text = json.dumps(obj, separators=(",", ":"), sort_keys=True)
    if "\\u" in text:
        text = _UNIT.sub(_agent_unit, text)
    if "/" in text:
        text = text.replace("/", "\\/")
    return text.encode("ascii")


def encode_header(length, json_length, blob_count, version=VERSION):
    """The 13 header bytes, unchecked (the misbehaving senders lie with it)."""
    return _HEADER.pack(version, length, json_length, blob_count)


def frame_parts(obj, blobs=()):
    """The pieces of the frame of obj with blobs, in the order they go out.

    obj is a dict (it is written as JSON) or bytes (taken as the JSON text
    itself, without its NUL). The blobs are not copied.
    """
    text = obj if isinstance(obj, (bytes, bytearray)) else encode_json(obj)
    json_length = len(text) + 1
    length = 8 + json_length + sum(4 + len(b) for b in blobs)
    if json_length > _U32 or len(blobs) > _U32 or length > _U32:
        raise FrameError(INVALID_PACKET, "frame does not fit the 32-bit header")
    parts = [encode_header(length, json_length, len(blobs)) + bytes(text) + b"\0"]
    for blob in blobs:
        parts.append(_SIZE.pack(len(blob)))
        parts.append(blob)
    return parts


def encode_frame(obj, blobs=()):
    """The bytes of the frame of obj with blobs."""
    return b"".join(frame_parts(obj, blobs))


def parse_header(header):
    """(version, length, json_length, blob_count) of 13 header bytes.

    Refuses what the agent's session refuses: another version, a payload
    above 1 GiB (a length below 8 among them) and a JSON length larger
    than the payload.
    """
    if len(header) < HEADER_SIZE:
        raise FrameError(INVALID_PARAM, "header shorter than 13 bytes")
    version, length, json_length, blob_count = _HEADER.unpack_from(header)
    if version != VERSION:
        raise FrameError(INVALID_PACKET, "Invalid version " + chr(version))
    payload = (length - 8) % (1 << 64)
    if payload > MAX_PAYLOAD:
        raise FrameError(INVALID_PACKET, "Packet size too large %d" % payload)
    if json_length > payload:
        raise FrameError(
            INVALID_PACKET, "JSON length was larger than the total length of the packet%d" % payload
        )
    return version, length, json_length, blob_count


def parse_payload(payload, json_length, blob_count):
    """(command, blobs) of a payload: the bytes after the header.

    The JSON text ends at its first NUL; bytes after the last blob are
    ignored, as the agent's session ignores them.
    """
    view = memoryview(payload)
    if json_length == 0 or json_length > len(view):
        raise FrameError(INVALID_PARAM, "JSON length outside the payload")
    if view[json_length - 1] != 0:
        raise FrameError(JSON_DECODE_FAILURE, "JSON data missing null terminator")
    text = bytes(view[:json_length])
    text = text[: text.index(b"\0")]
    try:
        command = json.loads(text.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as e:
        raise FrameError(JSON_DECODE_FAILURE, str(e)) from None
    if not isinstance(command, dict):
        raise FrameError(INVALID_PARAM, "Unable to cast ")
    blobs = []
    pos = json_length
    end = len(view)
    for _ in range(blob_count):
        if end - pos < 4:
            raise FrameError(INVALID_PARAM, "no room for a blob size")
        (size,) = _SIZE.unpack_from(view, pos)
        pos += 4
        if size > end - pos:
            raise FrameError(JSON_DECODE_FAILURE, "blob runs past the payload")
        blobs.append(bytes(view[pos : pos + size]))
        pos += size
    return command, blobs


def decode_frame(data):
    """(command, blobs, rest) of the frame at the start of data."""
    _, length, json_length, blob_count = parse_header(data[:HEADER_SIZE])
    end = 5 + length
    if len(data) < end:
        raise FrameError(INVALID_PARAM, "frame cut short")
    command, blobs = parse_payload(memoryview(data)[HEADER_SIZE:end], json_length, blob_count)
    return command, blobs, bytes(data[end:])


class FrameDecoder:
    """Frames out of a stream fed in pieces of any size."""

    def __init__(self):
        self._buffer = bytearray()
        self._header = None

    def feed(self, data):
        """Adds bytes; returns the (command, blobs) of every frame now complete."""
        self._buffer += data
        frames = []
        while True:
            if self._header is None:
                if len(self._buffer) < HEADER_SIZE:
                    break
                self._header = parse_header(self._buffer[:HEADER_SIZE])
            need = 5 + self._header[1]
            if len(self._buffer) < need:
                break
            payload = bytes(self._buffer[HEADER_SIZE:need])
            del self._buffer[:need]
            _, _, json_length, blob_count = self._header
            self._header = None
            frames.append(parse_payload(payload, json_length, blob_count))
        return frames

    def pending(self):
        """The number of bytes held back waiting for the rest of their frame."""
        return len(self._buffer)


def read_frame_from(read_exactly):
    """(command, blobs) of the next frame; read_exactly(n) returns n bytes."""
    _, length, json_length, blob_count = parse_header(read_exactly(HEADER_SIZE))
    return parse_payload(read_exactly(length - 8), json_length, blob_count)


async def read_frame(reader):
    """(command, blobs) of the next frame of an asyncio stream reader."""
    _, length, json_length, blob_count = parse_header(await reader.readexactly(HEADER_SIZE))
    return parse_payload(await reader.readexactly(length - 8), json_length, blob_count)


def binary_index(value):
    """The attachment index that a "BinaryIndex-" value names, else None."""
    if isinstance(value, str) and value.startswith(BINARY_PREFIX):
        digits = value[len(BINARY_PREFIX) :]
        if digits.isdigit():
            return int(digits)
    return None


def attach(obj):
    """(JSON value, blobs): obj with every bytes value replaced by its reference.

    Bytes anywhere inside dicts and lists become "BinaryIndex-" and their
    index, numbered in the order they are met (members in name order).
    """
    blobs = []

    def walk(value):
        if isinstance(value, (bytes, bytearray, memoryview)):
            blobs.append(value)
            return BINARY_PREFIX + str(len(blobs) - 1)
        if isinstance(value, dict):
            return {k: walk(value[k]) for k in sorted(value)}
        if isinstance(value, (list, tuple)):
            return [walk(v) for v in value]
        return value

    return walk(obj), blobs


def resolve(value, blobs):
    """value with every "BinaryIndex-" reference replaced by its blob's bytes."""
    if isinstance(value, dict):
        return {k: resolve(v, blobs) for k, v in value.items()}
    if isinstance(value, list):
        return [resolve(v, blobs) for v in value]
    index = binary_index(value)
    if index is not None and index < len(blobs):
        return blobs[index]
    return value
