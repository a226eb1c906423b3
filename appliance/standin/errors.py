"""The "error" member of a command: reading it as the agent writes it.

A reply carries "error": [] when it succeeded, or an object with eleven
members when it failed. An array of any length, an object without
"ccode" and a "ccode" of 0 all mean no error; a name the reader does not
know is kept as sent.
"""

import re

SESSION_LOG_TYPE = 5
_U32 = 0xFFFFFFFF
_TEXT_MEMBERS = ("description", "file", "function", "info", "stack_trace")


class ErrorFormatError(ValueError):
    """An "error" member that cannot be read: the agent would read no error."""


def to_uint32(value):
    """A JSON value as an unsigned 32-bit number, as the agent converts it.

    Numbers up to 4294967295, texts holding one (blanks around it ignored,
    "0x" for hexadecimal) and booleans; anything else raises
    ErrorFormatError.
    """
    if isinstance(value, bool):
        return int(value)
    if isinstance(value, int):
        if 0 <= value <= _U32:
            return value
        raise ErrorFormatError("number outside 32 bits: %r" % (value,))
    if isinstance(value, str):
        text = value.strip()
        if re.fullmatch(r"0[xX][0-9a-fA-F]+", text):
            number = int(text, 16)
        elif re.fullmatch(r"[0-9]+", text):
            number = int(text)
        else:
            raise ErrorFormatError("not a number: %r" % (value,))
        if number > _U32:
            raise ErrorFormatError("number outside 32 bits: %r" % (value,))
        return number
    raise ErrorFormatError("Unable to convert uint32_t")


class RemoteError:
    """An error as a peer sent it; ccode 0 is no error."""

    def __init__(self, ccode=0, original_ccode=None, type=0, log_type=SESSION_LOG_TYPE,
                 line_number=0, name="", description="", info="", file="", function="",
                 stack_trace=""):
        self.ccode = ccode
        self.original_ccode = ccode if original_ccode is None else original_ccode
        self.type = type
        self.log_type = log_type
        self.line_number = line_number
        self.name = name
        self.description = description
        self.info = info
        self.file = file
        self.function = function
        self.stack_trace = stack_trace

    @property
    def is_set(self):
        return self.ccode != 0

    def as_json(self):
        """The eleven-member object a sender writes."""
        return {
            "ccode": self.ccode,
            "description": self.description,
            "file": self.file,
            "function": self.function,
            "info": self.info,
            "line_number": self.line_number,
            "log_type": self.log_type,
            "name": self.name,
            "original_ccode": self.original_ccode,
            "stack_trace": self.stack_trace,
            "type": self.type,
        }

    def __eq__(self, other):
        return isinstance(other, RemoteError) and self.as_json() == other.as_json()

    def __repr__(self):
        if not self.is_set:
            return "RemoteError(none)"
        return "RemoteError(%d %s: %s %s)" % (self.ccode, self.name, self.description, self.info)


NO_ERROR = RemoteError()


def parse_error(value):
    """The RemoteError of an "error" member value (None for an absent member).

    Raises ErrorFormatError when the value is neither an array nor an
    object, or when its "ccode" cannot be read; every other member of the
    wrong type takes its default.
    """
    if value is None or isinstance(value, list):
        return NO_ERROR
    if not isinstance(value, dict):
        raise ErrorFormatError("Unable to cast ")
    if "ccode" not in value:
        return NO_ERROR
    ccode = to_uint32(value["ccode"])

    def number(key, default):
        try:
            return to_uint32(value[key]) if key in value else default
        except ErrorFormatError:
            return default

    texts = {}
    for key in _TEXT_MEMBERS:
        texts[key] = value[key] if isinstance(value.get(key), str) else ""
    return RemoteError(
        ccode=ccode,
        original_ccode=number("original_ccode", ccode),
        log_type=number("log_type", SESSION_LOG_TYPE),
        type=number("type", 0),
        line_number=number("line_number", 0),
        name=value["name"] if isinstance(value.get("name"), str) else "",
        **texts
    )


def command_error(command):
    """The error of a command as the agent's reader gives it: unreadable is none."""
    try:
        return parse_error(command.get("error"))
    except ErrorFormatError:
        return NO_ERROR
