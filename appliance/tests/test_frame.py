"""The frame codec and the error member, against the protocol's own examples."""

import struct
import unittest

import support  # noqa: F401  (puts the package on the path)
from standin import errors, frame


def header(version, length, json_length, count):
    return struct.pack(">BIII", version, length, json_length, count)


class FrameBytes(unittest.TestCase):
    def test_example_frames_are_byte_exact(self):
        self.assertEqual(
            frame.encode_frame({}),
            bytes.fromhex("01 0000000B 00000003 00000000") + b"{}\0")
        with_blob = frame.encode_frame({}, [b"12345"])
        self.assertEqual(len(with_blob), 25)
        self.assertEqual(
            with_blob,
            bytes.fromhex("01 00000014 00000003 00000001") + b"{}\0" + bytes.fromhex("00000005")
            + b"12345")

    def test_text_is_compact_with_members_in_name_order(self):
        reply = {"session_id": "s", "method": "a1", "flags": 0, "error": [],
                 "command_type": "reply", "command_id": "7"}
        self.assertEqual(
            frame.encode_json(reply),
            b'{"command_id":"7","command_type":"reply","error":[],"flags":0,"method":"a1",'
            b'"session_id":"s"}')
        # The agent's escapes: ASCII only, upper-case digits, "/" escaped,
        # DEL as itself; name order is the order of the UTF-8 bytes.
        cases = [
            ({"\u00e9": 1, "z": "\u20ac"}, b'{"z":"\\u20AC","\\u00E9":1}'),
            ({"p": "a/b\x7f\t\x01"}, b'{"p":"a\\/b\x7f\\t\\u0001"}'),
            ({"p": "\\u00e9\\\u00e9"}, b'{"p":"\\\\u00e9\\\\\\u00E9"}'),
            ({"p": "\U0001F600", "q": "\udc80"}, b'{"p":"\\uD83D\\uDE00","q":"\\uDC80"}'),
        ]
        for obj, text in cases:
            with self.subTest(obj=obj):
                self.assertEqual(frame.encode_json(obj), text)
                self.assertEqual(frame.parse_payload(text + b"\0", len(text) + 1, 0)[0], obj)

    def test_round_trip_with_attachments_of_every_size(self):
        params, blobs = frame.attach({"empty": b"", "big": b"b" * 300000, "name": "x",
                                      "list": [{"data": b"abc"}]})
        self.assertEqual(params["big"], "BinaryIndex-0")
        self.assertEqual(params["empty"], "BinaryIndex-1")
        self.assertEqual(params["list"][0]["data"], "BinaryIndex-2")
        data = frame.encode_frame({"params": params}, blobs)
        command, got, rest = frame.decode_frame(data + b"next")
        self.assertEqual(rest, b"next")
        self.assertEqual(frame.resolve(command["params"], got),
                         {"empty": b"", "big": b"b" * 300000, "name": "x",
                          "list": [{"data": b"abc"}]})

    def test_stream_decoder_takes_any_split(self):
        frames = [frame.encode_frame({"n": i}, [bytes([i]) * i]) for i in range(5)]
        stream = b"".join(frames)
        for step in (1, 3, 13, 14, 1000):
            decoder = frame.FrameDecoder()
            got = []
            for i in range(0, len(stream), step):
                got.extend(decoder.feed(stream[i:i + step]))
            self.assertEqual([c["n"] for c, _ in got], list(range(5)))
            self.assertEqual([b for _, b in got], [[bytes([i]) * i] for i in range(5)])
            self.assertEqual(decoder.pending(), 0)


class FrameRefusals(unittest.TestCase):
    def test_header_checks(self):
        cases = [
            (header(1, 11, 3, 0), None, ""),
            (header(1, 8 + 0x40000000, 3, 0), None, ""),
            (header(1, 9 + 0x40000000, 3, 0), 142, "Packet size too large 1073741825"),
            (header(1, 7, 0, 0), 142, "Packet size too large 18446744073709551615"),
            (header(2, 11, 3, 0), 142, "Invalid version \x02"),
            (header(1, 11, 4, 0), 142,
             "JSON length was larger than the total length of the packet3"),
            (header(1, 11, 3, 0)[:12], 58, None),
        ]
        for data, code, text in cases:
            with self.subTest(data=data.hex()):
                if code is None:
                    frame.parse_header(data)
                    continue
                with self.assertRaises(frame.FrameError) as caught:
                    frame.parse_header(data)
                self.assertEqual(caught.exception.code, code)
                if text is not None:
                    self.assertEqual(caught.exception.text, text)

    def test_payload_checks(self):
        size = struct.pack(">I", 3)
        cases = [
            # (payload, json length, blob count, code or the command and blobs)
            (b"{}\0", 3, 0, ({}, [])),
            (b'{}\0{"a":1}\0', 11, 0, ({}, [])),            # an early NUL ends the text
            (b"{}x", 3, 0, 164),                             # no NUL at J - 1
            (b"", 0, 0, 58),                                 # JSON length 0
            (b"{}\0" + size + b"abc", 3, 2, 58),             # no room for the second size
            (b"{}\0" + size + b"abc" + size + b"a", 3, 2, 164),  # second blob cut short
            (b"{}\0" + b"\xff\xff\xff\xfe" + b"abc", 3, 1, 164),  # size near 2^32
            (b"{}\0" + size + b"abcEXTRA", 3, 1, ({}, [b"abc"])),  # trailing bytes dropped
            (b"{}\0\0\0\0\0", 3, 1, ({}, [b""])),            # a blob of size 0
            (b"[1]\0", 4, 0, 58),                            # not an object
            (b"{x\0", 3, 0, 164),                            # not JSON
        ]
        for payload, json_length, count, expected in cases:
            with self.subTest(payload=payload):
                if isinstance(expected, tuple):
                    self.assertEqual(frame.parse_payload(payload, json_length, count),
                                     (expected[0], expected[1]))
                    continue
                with self.assertRaises(frame.FrameError) as caught:
                    frame.parse_payload(payload, json_length, count)
                self.assertEqual(caught.exception.code, expected)


class ErrorMember(unittest.TestCase):
    def test_readings(self):
        cases = [
            ([], False, {}),
            ([1, 2], False, {}),
            (None, False, {}),
            ({}, False, {}),
            ({"ccode": 0, "name": "X"}, False, {}),
            ({"ccode": 59}, True, {"original_ccode": 59, "log_type": 5, "type": 0,
                                   "line_number": 0, "name": "", "description": "",
                                   "info": "", "file": "", "function": "",
                                   "stack_trace": ""}),
            ({"ccode": "59"}, True, {"ccode": 59, "original_ccode": 59}),
            ({"ccode": " 0x3B "}, True, {"ccode": 59}),
            ({"ccode": True}, True, {"ccode": 1}),
            ({"ccode": 3, "name": 7, "log_type": "abc"}, True, {"name": "", "log_type": 5}),
            ({"ccode": 9999, "name": "BKPERR_NOT_KNOWN_HERE", "original_ccode": 2,
              "type": 1, "info": "why"}, True,
             {"name": "BKPERR_NOT_KNOWN_HERE", "original_ccode": 2, "type": 1, "info": "why"}),
        ]
        for value, is_set, fields in cases:
            with self.subTest(value=value):
                error = errors.parse_error(value)
                self.assertEqual(error.is_set, is_set)
                for key, expected in fields.items():
                    self.assertEqual(getattr(error, key), expected, key)

    def test_unreadable_members(self):
        for value in ("oops", 5, True, {"ccode": 1 << 32}, {"ccode": []}, {"ccode": "x1"}):
            with self.subTest(value=value):
                with self.assertRaises(errors.ErrorFormatError):
                    errors.parse_error(value)
                self.assertFalse(errors.command_error({"error": value}).is_set)

    def test_written_object_reads_back_with_its_name(self):
        sent = errors.RemoteError(ccode=517, name="BKPERR_AGENT_AUTH_REQUIRED", log_type=510,
                                  description="Client must authenticate itself to the agent.")
        written = sent.as_json()
        self.assertEqual(list(written), sorted(written))
        self.assertEqual(len(written), 11)
        self.assertEqual(errors.parse_error(written), sent)


if __name__ == "__main__":
    unittest.main()
