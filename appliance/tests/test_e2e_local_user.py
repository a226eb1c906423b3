"""Backup and restore by the agent (as root) beside an unprivileged local
user who owns part of what is backed up and restored.

- A user (nobody) who owns a selected tree swaps its directories with links
  to a root-only directory, in a loop, while the stand-in backs the tree up
  over four streams and lists it: no byte of the root-only marker reaches
  the store, no record or listed name comes from outside the tree.
- Groups that fail (a bad first piece, a wrong end size, two pieces
  swapped, metadata that does not match its hash) over existing files
  leave those files as they were, leave no temporary file, and the groups
  after them restore.
- A sparse file comes back sparse; a file of real zeros keeps its size.
- A restore killed in the middle and run again converges on the source and
  leaves no temporary file.

APPLIANCE_AGENT_HOST names the built host Tollimer.
"""

import hashlib
import os
import signal
import subprocess
import sys
import threading
import time
import unittest
import warnings

import e2e_support
import e2e_trees
import support
from standin import check, client, drivers
from standin.store import Store, hash_text

NOBODY = 65534
AS_NOBODY = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"]
TEMPORARY_PREFIX = b".restore-part-"

# Exchanges each directory d<i> with the link l<i> (renameat2 with
# RENAME_EXCHANGE) in a loop until the stop file appears.
RACER = r"""
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
SYS_renameat2, AT_FDCWD, RENAME_EXCHANGE = 316, -100, 2
top, stop, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
pairs = [(os.path.join(top, "d%d" % i).encode(), os.path.join(top, "l%d" % i).encode())
         for i in range(count)]
swaps = 0
while not os.path.exists(stop):
    for a, b in pairs:
        if libc.syscall(SYS_renameat2, AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) == 0:
            swaps += 1
print(swaps)
"""


def chown_tree(top, uid, gid):
    for dirpath, dirnames, filenames in os.walk(top):
        os.lchown(dirpath, uid, gid)
        for name in dirnames + filenames:
            os.lchown(os.path.join(dirpath, name), uid, gid)


def temporaries(top):
    """Names below top that a restore uses while a file is not whole."""
    return [rel for rel in check.walk(top) if os.path.basename(rel).startswith(TEMPORARY_PREFIX)]


def state(path):
    st = os.lstat(path)
    with open(path, "rb") as f:
        data = f.read()
    return (hashlib.sha256(data).hexdigest(), st.st_uid, st.st_gid, st.st_mode, st.st_mtime_ns)


class LocalUser(support.PrivateDirTest):
    def setUp(self):
        super().setUp()
        warnings.simplefilter("ignore", ResourceWarning)
        os.chmod(self.dir, 0o755)
        self.host = e2e_support.AgentHost(self.path("host"))
        self.addCleanup(self.host.stop)
        self.host.start()
        self.host.peer.pair()
        self.store = Store(self.path("store"))
        self.addCleanup(self.store.close)

    def racing(self, top, count):
        """Starts the racer as nobody; returns a function that stops it and
        gives its number of swaps."""
        stop = self.path("stop-racer")
        racer = subprocess.Popen(AS_NOBODY + [sys.executable, "-c", RACER, top, stop, str(count)],
                                 stdout=subprocess.PIPE)

        def finish():
            with open(stop, "w"):
                pass
            out, _ = racer.communicate(timeout=60)
            os.unlink(stop)
            return int(out.decode() or 0)
        self.addCleanup(lambda: racer.poll() is not None or racer.kill())
        return finish

    def test_a_user_swapping_directories_for_links_gets_nothing_of_root_stored_or_listed(self):
        marker = os.urandom(24).hex().encode()
        secret = self.path("secret")
        os.mkdir(secret, 0o700)
        os.mkdir(os.path.join(secret, "sub"), 0o700)
        for where in (secret, os.path.join(secret, "sub")):
            with open(os.path.join(where, "secret-marker"), "wb") as f:
                f.write(marker * 64)
        top = self.path("tree")
        count = 4
        os.mkdir(top)
        for i in range(count):
            d = os.path.join(top, "d%d" % i)
            os.makedirs(os.path.join(d, "sub"))
            for j in range(3):
                with open(os.path.join(d, "sub", "f%d" % j), "wb") as f:
                    f.write(b"mine %d %d\n" % (i, j))
            with open(os.path.join(d, "g"), "wb") as f:
                f.write(b"mine too\n")
            os.symlink(secret, os.path.join(top, "l%d" % i))
        chown_tree(top, NOBODY, NOBODY)
        names = {b"d%d" % i for i in range(count)} | {b"l%d" % i for i in range(count)} | {
            b"sub", b"g", b"f0", b"f1", b"f2"}

        finish = self.racing(top, count)
        listed = []
        backups = []
        try:
            for round_number in range(4):
                backups.append(drivers.Backup(self.host.peer, self.store, "race",
                                              top, streams=4).run())
                for i in range(count):
                    for _ in range(5):
                        listed.extend(drivers.listing(
                            self.host.peer, os.fsencode(os.path.join(top, "d%d" % i, "sub"))))
        finally:
            swaps = finish()
        self.assertGreater(swaps, 0)

        for dirpath, _, filenames in os.walk(self.store.data_dir):
            for name in filenames:
                with open(os.path.join(dirpath, name), "rb") as f:
                    self.assertNotIn(marker, f.read(), "root's marker stored")
        root = os.fsencode(top)
        for backup in backups:
            for entry in self.store.entries(backup.backup):
                path = entry[0]
                self.assertTrue(path == root or path.startswith(root + b"/"), path)
                self.assertIn(os.path.basename(path) if path != root else b"d0", names, path)
            # A swapped entry is an error of that entry, never a failed job.
            for kind, path, error in backup.errors:
                self.assertTrue(path is None or path == root or path.startswith(root + b"/"),
                                path)
        for name, _ in listed:
            self.assertIn(name, names)
        self.assertEqual(self.host.stop(), 0, e2e_support.errors_of(self.host)[-4000:])

    def backed_up(self, make):
        source = self.path("source")
        os.mkdir(source)
        make(source)
        backup = drivers.Backup(self.host.peer, self.store, "groups", source, streams=2).run()
        self.assertEqual(backup.errors, [])
        return source, backup, {e[0]: e for e in self.store.entries(backup.backup)}

    def test_failed_groups_leave_the_file_they_were_to_replace(self):
        def make(source):
            with open(os.path.join(source, "big"), "wb") as f:
                f.write(os.urandom(3 << 20))
            for name in ("bad-first", "end-size", "metadata", "later"):
                with open(os.path.join(source, name), "wb") as f:
                    f.write(os.urandom(100))
        source, backup, entries = self.backed_up(make)
        src = os.fsencode(source)
        big = entries[src + b"/big"]
        self.assertGreaterEqual(len(big[7]), 3)

        def changed(entry, **fields):
            path, dbid, isdir, mtext, mhash, dhash, dsize, pieces = entry
            values = dict(mhash=mhash, dsize=dsize, pieces=pieces)
            values.update(fields)
            return (path, dbid, isdir, mtext, values["mhash"], dhash, values["dsize"],
                    values["pieces"])

        # A piece whose bytes are not the ones its hash names.
        wrong = b"not the first piece"
        fake = hash_text(b"another first piece")
        self.store.put_data(fake, wrong, verify=False)
        first = entries[src + b"/bad-first"]
        other_hash = hash_text(b"other metadata")
        pieces = list(big[7])
        pieces[0], pieces[1] = pieces[1], pieces[0]
        hostile = [
            ("bad-first", changed(first, pieces=[fake] + first[7][1:])),
            ("end-size", changed(entries[src + b"/end-size"],
                                 dsize=entries[src + b"/end-size"][6] + 1)),
            ("big", changed(big, pieces=pieces)),
            ("metadata", changed(entries[src + b"/metadata"], mhash=other_hash)),
        ]

        root = self.path("root")
        os.mkdir(root)
        old = {}
        for number, (name, _) in enumerate(hostile):
            path = os.path.join(root, name)
            with open(path, "wb") as f:
                f.write(b"what stood here %d\n" % number * (1 + number * 20000))
            os.chown(path, 1000 + number, 2000 + number)
            os.chmod(path, 0o640)
            os.utime(path, ns=(1234567890123456789, 1234567890123456789 + number))
            old[name] = state(path)

        ordinary = [entries[src], entries[src + b"/later"]]
        result = drivers.Restore(self.host.peer, self.store, backup.backup, root, streams=1,
                                 entries=ordinary[:1] + [e for _, e in hostile] +
                                 ordinary[1:]).run()
        self.assertEqual(len(result.group_errors), len(hostile), result.group_errors)
        for error in result.group_errors:
            self.assertEqual(error["error"]["ccode"], 32, error)
        for name, _ in hostile:
            self.assertEqual(state(os.path.join(root, name)), old[name], name)
        self.assertEqual(temporaries(root), [])
        with open(os.path.join(root, "later"), "rb") as f, \
                open(os.path.join(source, "later"), "rb") as g:
            self.assertEqual(f.read(), g.read())
        self.assertEqual(self.host.stop(), 0, e2e_support.errors_of(self.host)[-4000:])

    def test_sparse_files_come_back_sparse_and_zeros_keep_their_size(self):
        def make(source):
            with open(os.path.join(source, "sparse"), "wb") as f:
                f.truncate(64 << 20)
                f.seek(40 << 20)
                f.write(b"in the middle")
            with open(os.path.join(source, "sparse-end"), "wb") as f:
                f.write(b"at the start")
                f.truncate((64 << 20) + 5)
            with open(os.path.join(source, "zeros"), "wb") as f:
                f.write(bytes(3 << 20))
        source, backup, _ = self.backed_up(make)
        root = self.path("root")
        result = drivers.Restore(self.host.peer, self.store, backup.backup, root).run()
        self.assertEqual(result.group_errors, [])
        self.assertEqual(check.compare(source, root), [])
        for name in ("sparse", "sparse-end"):
            a = os.stat(os.path.join(source, name))
            b = os.stat(os.path.join(root, name))
            self.assertEqual(b.st_size, a.st_size)
            self.assertLessEqual(b.st_blocks, a.st_blocks + 64, name)
        self.assertEqual(os.stat(os.path.join(root, "zeros")).st_size, 3 << 20)
        self.assertEqual(self.host.stop(), 0, e2e_support.errors_of(self.host)[-4000:])

    def test_a_restore_killed_midway_converges_when_run_again(self):
        source = self.path("source")
        e2e_trees.make_bulk(source, 200)
        backup = drivers.Backup(self.host.peer, self.store, "killed", source).run()
        self.assertEqual(backup.errors, [])
        root = self.path("root")
        entries = self.store.entries(backup.backup)
        restore = drivers.Restore(self.host.peer, self.store, backup.backup, root)
        failures = []

        def run():
            try:
                restore.run()
            except BaseException as e:  # the host is killed under it
                failures.append(e)
        thread = threading.Thread(target=run)
        thread.start()
        deadline = time.monotonic() + 120
        while restore.result.groups < len(entries) // 2 and time.monotonic() < deadline \
                and thread.is_alive():
            time.sleep(0.005)
        self.host.kill()
        thread.join(timeout=120)
        self.assertFalse(thread.is_alive())

        self.host.start()
        again = drivers.Restore(self.host.peer, self.store, backup.backup, root).run()
        self.assertEqual(again.group_errors, [])
        self.assertEqual(temporaries(root), [])
        self.assertEqual(check.compare(source, root), [])
        self.assertEqual(self.host.stop(), 0, e2e_support.errors_of(self.host)[-4000:])


if __name__ == "__main__":
    unittest.main()
