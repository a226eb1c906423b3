"""The trees of the end-to-end tests: the backup benchmark's generator
(bench/make_tree.py) for bulk, and every kind of entry a restore must keep
or leave out."""

import os
import socket
import stat
import subprocess
import sys

import support

MAKE_TREE = os.path.join(os.path.dirname(support.APPLIANCE_DIR), "bench", "make_tree.py")

# Special files: never backed up, never restored.
SPECIAL_NAMES = (b"fifo", b"socket", b"chardev")


def p(root, *names):
    return os.path.join(root, *names)


def mkfile(path, data, mode=0o644, uid=0, gid=0):
    with open(path, "xb") as f:
        f.write(data)
    os.chown(path, uid, gid)
    os.chmod(path, mode)


def mkdir(path, mode=0o755, uid=0, gid=0):
    os.mkdir(path)
    os.chown(path, uid, gid)
    os.chmod(path, mode)


def make_bulk(root, files, seed=7):
    """make_tree.py's layout: files in folders of 100, sizes 0 B to 40 KiB."""
    subprocess.run([sys.executable, MAKE_TREE, root, "--small", str(files),
                    "--sizes", "0,100,512,4096,40000", "--big", "1", "--big-size",
                    str(3 * (1 << 20) + 5), "--seed", str(seed)],
                   check=True, stdout=subprocess.DEVNULL)


def make_kinds(root):
    """Every kind of entry below root/kinds (root exists)."""
    root = p(os.fsencode(root), b"kinds")
    mkdir(root)
    mkdir(p(root, b"plain"), 0o755, 1000, 1000)
    for name, size in [(b"empty", 0), (b"one", 1), (b"page", 4097), (b"mib", 1 << 20)]:
        mkfile(p(root, b"plain", name), os.urandom(size), 0o640, 1000, 1002)
    mkfile(p(root, b"plain", b"latin-\xe9\xff\xfe"), b"not utf-8", 0o600, 1001, 1001)
    mkfile(p(root, b"plain", b"new\nline"), b"newline", 0o644)
    mkfile(p(root, b"plain", b"back\\slash"), b"backslash", 0o644)
    mkfile(p(root, b"plain", b"per%cent,comma"), b"escapes", 0o644)
    mkfile(p(root, b"plain", b"n" * 255), b"long name", 0o644)
    mkfile(p(root, b"plain", b"suid"), b"setuid", 0o4755, 1001, 1001)
    mkfile(p(root, b"plain", b"sgid"), b"setgid", 0o2755, 0, 1002)
    mkfile(p(root, b"plain", b"sparse"), b"", 0o644)
    with open(p(root, b"plain", b"sparse"), "r+b") as f:
        f.seek(5 << 20)
        f.write(b"end")
    mkdir(p(root, b"private"), 0o700, 1000, 1000)
    mkdir(p(root, b"sticky"), 0o1777)
    mkdir(p(root, b"closed"), 0o755)
    mkfile(p(root, b"closed", b"inside"), b"in a closed directory")
    mkdir(p(root, b"n" * 255), 0o755)
    mkfile(p(root, b"n" * 255, b"\xff"), b"deep")
    os.symlink(b"/etc/hostname", p(root, b"absolute"))
    os.symlink(b"plain/one", p(root, b"relative"))
    os.symlink(b"nowhere/at/\xffall", p(root, b"dangling"))
    os.symlink(b"../plain", p(root, b"private", b"up"))
    os.lchown(p(root, b"relative"), 1000, 1000)
    os.lchown(p(root, b"dangling"), 1001, 1002)
    mkdir(p(root, b"hl"))
    mkdir(p(root, b"hl", b"x"))
    mkfile(p(root, b"hl", b"a"), os.urandom(5000), 0o644, 1000, 1000)
    os.link(p(root, b"hl", b"a"), p(root, b"hl", b"x", b"b"))
    mkfile(p(root, b"hl", b"c3a"), b"three names", 0o600, 1001, 1002)
    os.link(p(root, b"hl", b"c3a"), p(root, b"plain", b"c3b"))
    os.link(p(root, b"hl", b"c3a"), p(root, b"private", b"c3c"))
    mkfile(p(root, b"attrs"), b"attributes", 0o644)
    os.setxattr(p(root, b"attrs"), b"user.binary", bytes(range(256)))
    os.setxattr(p(root, b"attrs"), b"user.empty", b"")
    os.setxattr(p(root, b"attrs"), b"user.big", os.urandom(2048))
    os.setxattr(p(root, b"attrs"), b"trusted.mark", b"trusted value")
    os.setxattr(p(root, b"hl"), b"user.directory", b"on a directory")
    subprocess.run(["setfacl", "-m", "u:1000:rw,g:1002:r", p(root, b"attrs")], check=True)
    subprocess.run(["setfacl", "-m", "u:1001:rx", "-d", "-m", "g:1000:rwx",
                    p(root, b"private")], check=True)
    # The special files.
    mkdir(p(root, b"special"))
    os.mkfifo(p(root, b"special", b"fifo"))
    server = socket.socket(socket.AF_UNIX)
    server.bind(p(root, b"special", b"socket"))
    server.close()
    os.mknod(p(root, b"special", b"chardev"), 0o600 | stat.S_IFCHR, os.makedev(1, 3))
    # Times last, deepest first, each its own; two far from now.
    entries = []
    for top, dirs, files in os.walk(root):
        for name in dirs + files:
            entries.append(os.path.join(top, name))
    entries.sort(key=lambda e: -e.count(b"/"))
    for index, entry in enumerate(entries + [root]):
        ns = 1500000000 * 10**9 + index * 1000003 + 7
        if entry == p(root, b"plain", b"one"):
            ns = -315619200 * 10**9 - 123456789
        if entry == p(root, b"private"):
            ns = 4102444800 * 10**9 + 987654321
        os.utime(entry, ns=(ns, ns), follow_symlinks=False)
    os.chmod(p(root, b"closed"), 0)


def make(root, files=1900):
    """The 2,000-entry tree: the bulk layout and every kind."""
    make_bulk(root, files)
    make_kinds(root)


def diff_excludes():
    """diff's arguments that leave out the special files."""
    args = []
    for name in SPECIAL_NAMES:
        args += ["-x", name.decode()]
    return args
