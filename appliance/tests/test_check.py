"""The checker finds every kind of difference a restore could make: a copy
of a tree of every kind, made with cp -a, is equal; each mutation in the
table makes exactly its entry differ."""

import os
import shutil
import subprocess
import unittest

import e2e_trees
import support
from standin import check


def replace_link(path, target):
    st = os.lstat(path)
    os.unlink(path)
    os.symlink(target, path)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns), follow_symlinks=False)


def keep_time(path, change):
    """Runs change(path) and puts the mtime back."""
    st = os.lstat(path)
    change(path)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns), follow_symlinks=False)


def split_hard_link(path):
    data = open(path, "rb").read()
    st = os.lstat(path)
    os.unlink(path)
    with open(path, "wb") as f:
        f.write(data)
    os.chown(path, st.st_uid, st.st_gid)
    os.chmod(path, st.st_mode & 0o7777)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))


def join_hard_link(path, other):
    os.unlink(path)
    os.link(other, path)


# (what changes, the relative path that must be named, the change)
MUTATIONS = [
    ("content, same size and time", b"kinds/plain/page",
     lambda p: keep_time(p, lambda q: open(q, "r+b").write(b"X"))),
    ("mtime by one nanosecond", b"kinds/plain/one",
     lambda p: os.utime(p, ns=(0, os.lstat(p).st_mtime_ns + 1))),
    ("a directory's mtime", b"kinds/sticky",
     lambda p: os.utime(p, ns=(0, os.lstat(p).st_mtime_ns + 1000))),
    ("a link's mtime", b"kinds/relative",
     lambda p: os.utime(p, ns=(0, 1), follow_symlinks=False)),
    ("the setuid bit", b"kinds/plain/suid", lambda p: keep_time(p, lambda q: os.chmod(q, 0o755))),
    ("the sticky bit", b"kinds/sticky", lambda p: keep_time(p, lambda q: os.chmod(q, 0o777))),
    ("owner", b"kinds/attrs", lambda p: keep_time(p, lambda q: os.chown(q, 4242, -1))),
    ("a link's group", b"kinds/dangling",
     lambda p: os.lchown(p, -1, 4343)),
    ("a link's target", b"kinds/absolute", lambda p: replace_link(p, b"/etc/passwd")),
    ("an extended attribute", b"kinds/attrs",
     lambda p: keep_time(p, lambda q: os.setxattr(q, b"user.binary", b"other"))),
    ("an ACL entry", b"kinds/attrs",
     lambda p: keep_time(p, lambda q: subprocess.run(["setfacl", "-m", "u:1000:r", q],
                                                     check=True))),
    ("a default ACL", b"kinds/private",
     lambda p: keep_time(p, lambda q: subprocess.run(["setfacl", "-k", q], check=True))),
    ("a hard link split", b"kinds/hl/x/b", split_hard_link),
    ("a missing name", b"kinds/plain/latin-\xe9\xff\xfe", os.unlink),
]


class Checker(support.PrivateDirTest):
    def make(self):
        source = os.fsencode(self.path("source"))
        os.mkdir(source)
        e2e_trees.make_kinds(source)
        return source

    def copy(self, source, name):
        target = os.fsencode(self.path(name))
        subprocess.run(["cp", "-a", source, target], check=True)
        # cp makes the special files again; a restore leaves them out.
        shutil.rmtree(os.path.join(target, b"kinds", b"special"))
        os.mkdir(os.path.join(target, b"kinds", b"special"))
        st = os.lstat(os.path.join(source, b"kinds", b"special"))
        os.utime(os.path.join(target, b"kinds", b"special"), ns=(st.st_atime_ns, st.st_mtime_ns))
        parent = os.lstat(os.path.join(source, b"kinds"))
        os.utime(os.path.join(target, b"kinds"), ns=(parent.st_atime_ns, parent.st_mtime_ns))
        return target

    def test_a_faithful_copy_is_equal_and_each_mutation_is_found(self):
        source = self.make()
        self.assertEqual(check.compare(source, self.copy(source, "equal")), [])
        for number, (what, rel, change) in enumerate(MUTATIONS):
            with self.subTest(what):
                target = self.copy(source, "m%d" % number)
                path = os.path.join(target, rel)
                # Only the entry changes: its directory keeps its time.
                keep_time(os.path.dirname(path), lambda _: change(path))
                problems = check.compare(source, target)
                self.assertTrue(problems, what)
                self.assertTrue(all(repr(rel)[2:-1] in p or repr(rel) in p or
                                    repr(os.path.basename(rel)) in p for p in problems),
                                (what, problems))

    def test_special_files_left_in_a_restore_are_found(self):
        source = self.make()
        target = self.copy(source, "special")
        keep_time(os.path.join(target, b"kinds", b"special"),
                  lambda d: os.mkfifo(os.path.join(d, b"fifo")))
        self.assertEqual(check.compare(source, target),
                         ["not in the source: %r" % b"kinds/special/fifo"])


if __name__ == "__main__":
    unittest.main()
