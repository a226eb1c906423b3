"""Job paths as the appliance builds and reads them.

A file-system path (bytes) below the file-systems object becomes one
component per name: class 1538 for a directory, 1539 for any other entry.
Names travel in JSON as text; a name that is not UTF-8 is carried with
Python's "surrogateescape" (the agent writes and reads the same form).
The text form ("/384,0,/1814,7,File Systems/1538,0,tmp/...") is the one a
metadata record's "job_paths" holds: components after "/", fields after
",", and "%", "/", ",", control bytes and DEL as "%" and two hexadecimal
digits.
"""

FILE_SYSTEMS = (1814, 7, "File Systems")
DIRECTORY = 1538
ENTRY = 1539


def name_text(name):
    """A name (bytes) as JSON text."""
    return name.decode("utf-8", "surrogateescape")


def name_bytes(text):
    return text.encode("utf-8", "surrogateescape")


def component(class_id, subclass_id, name, display_name=None):
    item = {"class_id": class_id, "subclass_id": subclass_id,
            "name": name_text(name) if isinstance(name, bytes) else name}
    if display_name:
        item["display_name"] = display_name
    return item


def split(path):
    """The names of an absolute path (bytes), without empty ones."""
    return [n for n in path.split(b"/") if n]


def fs_path(path, leaf_is_directory=True):
    """The job path {"components": [...]} of a file-system path (bytes)."""
    names = split(path)
    made = [component(*FILE_SYSTEMS)]
    for i, name in enumerate(names):
        directory = leaf_is_directory or i + 1 < len(names)
        made.append(component(DIRECTORY if directory else ENTRY, 0, name))
    return {"components": made}


def _unescape(field):
    out = bytearray()
    raw = field.encode("utf-8", "surrogateescape")
    i = 0
    while i < len(raw):
        if raw[i] == 0x25 and i + 3 <= len(raw):
            out.append(int(raw[i + 1:i + 3], 16))
            i += 3
        else:
            out.append(raw[i])
            i += 1
    return bytes(out)


def parse_text(text):
    """[(class_id, subclass_id, name bytes)] of a job path's text form."""
    if not text:
        return []
    if not text.startswith("/"):
        raise ValueError("job path text without a leading /: %r" % (text,))
    components = []
    for part in text[1:].split("/"):
        fields = part.split(",")
        if len(fields) < 3:
            raise ValueError("job path component with fewer than three fields: %r" % (part,))
        components.append((int(fields[0]), int(fields[1]), _unescape(fields[2])))
    return components


def parse_json(path):
    """[(class_id, subclass_id, name bytes)] of a job path's JSON form."""
    return [(c["class_id"], c["subclass_id"], name_bytes(c["name"]))
            for c in path.get("components", [])]


def file_path(components):
    """(path bytes, is_directory) of the file-system components of a job path."""
    names = [name for cls, _, name in components if cls in (DIRECTORY, ENTRY)]
    leaf = components[-1][0] if components else None
    return b"/" + b"/".join(names), leaf == DIRECTORY
