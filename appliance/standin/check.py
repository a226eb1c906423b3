"""The independent checker: is a restored tree the tree that was backed up?

It compares a source tree with a restored one, never following links:
every name as bytes, the type, a regular file's bytes, a link's target,
owner and group, the mode with its setuid, setgid and sticky bits, the
modification time in nanoseconds (directories and links too), the
extended attributes (not a link's own), the POSIX ACLs as getfacl shows
them, and hard links (the names of one source inode share one restored
inode, which has no other name). FIFOs, sockets and devices are not backed
up: they must be absent from the restored tree.

It shares nothing with the agent: the standard library and getfacl only.
"""

import hashlib
import os
import stat
import subprocess

SPECIAL = (stat.S_ISFIFO, stat.S_ISSOCK, stat.S_ISCHR, stat.S_ISBLK)


def _is_special(mode):
    return any(test(mode) for test in SPECIAL)


def walk(top):
    """{relative path bytes: lstat} of every entry below top, top as b"."."""
    top = os.fsencode(top)
    found = {b".": os.lstat(top)}
    pending = [b""]
    while pending:
        rel = pending.pop()
        with os.scandir(os.path.join(top, rel) if rel else top) as it:
            for entry in it:
                name = os.path.join(rel, entry.name) if rel else entry.name
                st = entry.stat(follow_symlinks=False)
                found[name] = st
                if stat.S_ISDIR(st.st_mode):
                    pending.append(name)
    return found


def _digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            chunk = f.read(1 << 20)
            if not chunk:
                return h.hexdigest()
            h.update(chunk)


def _xattrs(path):
    try:
        names = os.listxattr(path, follow_symlinks=False)
    except OSError:
        return {}
    return {n: os.getxattr(path, n, follow_symlinks=False) for n in sorted(names)}


def acls(top):
    """{relative path bytes: getfacl's lines} of every entry below top (links skipped)."""
    done = subprocess.run(["getfacl", "-R", "-P", "-n", "."], cwd=os.fsencode(top),
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    found = {}
    for block in done.stdout.split(b"\n\n"):
        lines = block.strip(b"\n").split(b"\n")
        if not lines or not lines[0].startswith(b"# file: "):
            continue
        name = _unquote(lines[0][len(b"# file: "):])
        rel = b"." if name == b"." else os.path.relpath(name, b".")
        found[rel] = [line for line in lines[1:] if not line.startswith(b"# ")]
    return found


def _unquote(text):
    """getfacl writes unusual bytes of names as a backslash and three octal digits."""
    out = bytearray()
    i = 0
    while i < len(text):
        if text[i] == 0x5C and i + 4 <= len(text) and text[i + 1:i + 4].isdigit():
            out.append(int(text[i + 1:i + 4], 8))
            i += 4
        else:
            out.append(text[i])
            i += 1
    return bytes(out)


def compare(source, restored, check_acls=True):
    """The differences between two trees, one text each; empty when they agree."""
    source, restored = os.fsencode(source), os.fsencode(restored)
    a, b = walk(source), walk(restored)
    problems = []
    expected = {n: s for n, s in a.items() if not _is_special(s.st_mode)}
    for name in sorted(set(expected) - set(b)):
        problems.append("missing: %r" % name)
    for name in sorted(set(b) - set(expected)):
        problems.append("not in the source: %r" % name)
    inodes_a, inodes_b = {}, {}
    for name in sorted(set(expected) & set(b)):
        sa, sb = expected[name], b[name]
        pa, pb = os.path.join(source, name), os.path.join(restored, name)
        if stat.S_IFMT(sa.st_mode) != stat.S_IFMT(sb.st_mode):
            problems.append("%r type %o != %o" % (name, stat.S_IFMT(sa.st_mode),
                                                  stat.S_IFMT(sb.st_mode)))
            continue
        link = stat.S_ISLNK(sa.st_mode)
        fields = ["st_uid", "st_gid", "st_mtime_ns"]
        if not link:
            fields.append("st_mode")
        for field in fields:
            if getattr(sa, field) != getattr(sb, field):
                problems.append("%r %s %r != %r" % (name, field, getattr(sa, field),
                                                    getattr(sb, field)))
        if stat.S_ISREG(sa.st_mode):
            if sa.st_size != sb.st_size or _digest(pa) != _digest(pb):
                problems.append("%r content differs" % name)
            if sa.st_nlink > 1:
                inodes_a.setdefault((sa.st_dev, sa.st_ino), []).append(name)
            inodes_b.setdefault((sb.st_dev, sb.st_ino), []).append(name)
        if link and os.readlink(pa) != os.readlink(pb):
            problems.append("%r link target %r != %r" % (name, os.readlink(pa), os.readlink(pb)))
        if not link:
            xa, xb = _xattrs(pa), _xattrs(pb)
            if xa != xb:
                problems.append("%r extended attributes %r != %r" % (name, sorted(xa),
                                                                     sorted(xb)))
    restored_inode = {}
    for key, names in inodes_b.items():
        for name in names:
            restored_inode[name] = key
    for names in inodes_a.values():
        targets = {restored_inode.get(n) for n in names}
        if len(targets) != 1:
            problems.append("hard links split: %r" % sorted(names))
            continue
        key = targets.pop()
        if key is not None and sorted(inodes_b[key]) != sorted(names):
            problems.append("hard links %r joined with %r" % (sorted(names), sorted(inodes_b[key])))
    linked = {n for names in inodes_a.values() for n in names}
    for key, names in inodes_b.items():
        if len(names) > 1 and not set(names) <= linked:
            problems.append("restored names share an inode: %r" % sorted(names))
    if check_acls:
        fa, fb = acls(source), acls(restored)
        for name in sorted(set(expected) & set(b)):
            if stat.S_ISLNK(expected[name].st_mode):
                continue
            if fa.get(name) != fb.get(name):
                problems.append("%r ACL %r != %r" % (name, fa.get(name), fb.get(name)))
    return problems


def count(tree):
    return len(walk(tree))
