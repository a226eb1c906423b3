"""The main road end to end: the stand-in against the built host over TLS
on loopback, with its own store and checker.

APPLIANCE_AGENT_HOST names the built host Tollimer. Every test starts the
host in a private directory set and pairs with it.
"""

import hashlib
import json
import os
import shutil
import sqlite3
import stat
import subprocess
import time
import unittest
import warnings

import e2e_support
import e2e_trees
import support
from standin import check, drivers, jobpath
from standin.store import Store


STREAMS = 4
CLIENT = "e2e client"


def fs_bytes(path):
    return os.fsencode(path)


def source_entries(root):
    """{absolute path bytes: lstat} of root and everything below it."""
    root = fs_bytes(root)
    return {os.path.normpath(os.path.join(root, rel)): st
            for rel, st in check.walk(root).items()}


def agent_file_info(host):
    """{path bytes without a trailing "/": databaseId} of the agent's database."""
    found = {}
    for path in host.database_files():
        db = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
        db.text_factory = bytes
        try:
            for p, dbid in db.execute("SELECT path, databaseId FROM file_info"):
                found[p.rstrip(b"/") or b"/"] = dbid
        finally:
            db.close()
    return found


def agent_commits(host):
    rows = set()
    for path in host.database_files():
        db = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
        try:
            rows |= set(db.execute("SELECT backupSessionTime, streamId, commitId FROM commit_info"))
        finally:
            db.close()
    return rows


def file_digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


class EndToEnd(support.PrivateDirTest):
    def setUp(self):
        super().setUp()
        # The client's asyncio transports are closed with their loop.
        warnings.simplefilter("ignore", ResourceWarning)
        self.host = e2e_support.AgentHost(self.path("host"))
        self.addCleanup(self.stop_host)
        self.host.start()
        self.host.peer.pair()
        self.store = Store(self.path("store"))
        self.addCleanup(self.store.close)

    def stop_host(self):
        status = self.host.stop()
        errors = e2e_support.errors_of(self.host)
        self.assertNotIn("Sanitizer", errors, errors[-4000:])
        self.assertIn(status, (0, None), errors[-4000:])

    def backup(self, tree, **kwargs):
        return drivers.Backup(self.host.peer, self.store, CLIENT, tree, streams=STREAMS,
                              **kwargs).run()

    def restore(self, backup, target, **kwargs):
        result = drivers.Restore(self.host.peer, self.store, backup, target, streams=STREAMS,
                                 **kwargs).run()
        self.assertEqual(result.group_errors, [])
        return result

    def assert_restored(self, source, target):
        problems = check.compare(source, target)
        self.assertEqual(problems, [], "the checker found differences")
        done = subprocess.run(["diff", "-r", "--no-dereference"] + e2e_trees.diff_excludes()
                              + [source, target], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT)
        self.assertEqual((done.returncode, done.stdout.decode(errors="replace")), (0, ""))

    def within(self, result, tree):
        """The statuses of the tree's own entries (the selection's parents left out)."""
        root = fs_bytes(tree)
        return {p: s for p, s in result.statuses.items()
                if p == root or p.startswith(root + b"/")}

    def assert_agent_matches_store(self):
        files = {row[0]: row[4] for row in self.store.files(1)}
        self.assertEqual(agent_file_info(self.host), files)
        mine = {(r["backup_session_time"], r["stream_id"], r["commit_id"])
                for r in self.store.commits(1)}
        self.assertEqual(agent_commits(self.host), mine)

    def test_full_incremental_and_restores(self):
        tree = self.path("src")
        e2e_trees.make(tree)
        source = source_entries(tree)
        self.assertGreater(len(source), 1900)

        # The full backup.
        full = self.backup(tree)
        self.assertEqual(full.errors, [])
        self.assertEqual(full.redundant_bytes, 0)
        self.assertEqual(len(full.streams), STREAMS)
        statuses = self.within(full, tree)
        kept = {p: st for p, st in source.items() if not e2e_trees_special(st)}
        self.assertEqual(set(statuses), set(kept))
        self.assertEqual(set(statuses.values()), {"new"})
        entries = {e[0]: e for e in self.store.entries(full.backup)}
        self.assertEqual(set(entries), set(kept))
        data_bytes = 0
        for path, st in kept.items():
            entry = entries[path]
            meta = json.loads(entry[3])
            self.assertEqual((meta["mode"], meta["uid"], meta["gid"]),
                             (st.st_mode, st.st_uid, st.st_gid), path)
            if stat.S_ISREG(st.st_mode) and st.st_size == 0:
                self.assertIn(entry[6], (None, 0), path)
            elif stat.S_ISREG(st.st_mode):
                h = hashlib.sha256()
                for digest in entry[7]:
                    h.update(self.store.get_data(digest))
                self.assertEqual(h.hexdigest(), file_digest(path), path)
                self.assertEqual(entry[6], st.st_size, path)
                data_bytes += st.st_size
            else:
                self.assertIsNone(entry[5], path)
        self.assert_agent_matches_store()
        stats = full.stats
        self.assertEqual(stats["INCLUDE"], len(full.statuses))
        self.assertEqual(stats["total_size_sent"], full.bytes_received)
        self.assertEqual(stats["total_size"], data_bytes)
        self.assertEqual(stats["total_size_sent"] + stats["total_size_skipped"], data_bytes)
        self.assertEqual(stats["REMOVE"], 0)
        self.assertEqual(hashlib.sha1(full.object_doc.encode("utf-8", "surrogateescape"))
                         .hexdigest(), full.object_doc_sha1)
        self.assertGreater(full.commits, 0)

        # Its restore, while the source is as the backup saw it.
        self.restore(full.backup, self.path("restore1"))
        self.assert_restored(tree, self.path("restore1"))

        # The incremental: a table of edits, each with what must come.
        edits = Edits(tree)
        edits.apply()
        incremental = self.backup(tree)
        self.assertEqual(incremental.errors, [])
        self.assertEqual(incremental.redundant_bytes, 0)
        got = self.within(incremental, tree)
        for path, status in edits.expected.items():
            self.assertEqual(got.get(path), status, path)
        # Everything else is an unchanged entry, or a directory an edit touched.
        for path, status in got.items():
            if path not in edits.expected:
                self.assertEqual(status, "changed", path)
                self.assertIn(path, edits.touched_dirs, path)
        # Each stream receives the removals in the pass's order: files
        # before their directory, descending. (Across streams the order of
        # arrival is the streams' own.)
        for group in edits.removed_groups:
            for stream in incremental.streams:
                mine = [p for _, p, s in incremental.removed if s == stream and p in group]
                self.assertEqual(mine, [p for p in group if p in mine])
        removed = [p for _, p, _ in incremental.removed]
        self.assertEqual(sorted(p for p in removed if p.startswith(fs_bytes(tree) + b"/")),
                         sorted(edits.removed_all))
        stats = incremental.stats
        now = source_entries(tree)
        walked = len([p for p in now if not e2e_trees_special(now[p])]) + len(ancestors(tree))
        self.assertEqual(stats["unchanged_files"] + len(incremental.statuses), walked)
        self.assertEqual(stats["changed_files"], len(incremental.statuses))
        self.assertEqual(stats["total_size_sent"], edits.new_data)
        self.assertEqual(incremental.bytes_received, edits.new_data)
        self.assert_agent_matches_store()

        self.restore(incremental.backup, self.path("restore2"))
        self.assert_restored(tree, self.path("restore2"))
        # The first backup is still whole.
        self.restore(full.backup, self.path("restore1b"))
        self.assertEqual(check.compare(self.path("restore1"), self.path("restore1b")), [])

def ancestors(tree):
    """The directories above tree that a backup of it walks ("/" is not one)."""
    found = []
    p = os.path.dirname(fs_bytes(tree))
    while p != b"/":
        found.append(p)
        p = os.path.dirname(p)
    return found


def e2e_trees_special(st):
    return stat.S_ISFIFO(st.st_mode) or stat.S_ISSOCK(st.st_mode) or stat.S_ISCHR(
        st.st_mode) or stat.S_ISBLK(st.st_mode)


class Edits:
    """The edits between the two backups and what each must give."""

    def __init__(self, tree):
        self.root = fs_bytes(tree)
        self.expected = {}
        self.touched_dirs = set()
        self.removed_groups = []
        self.removed_all = []
        self.new_data = 0

    def p(self, *names):
        return os.path.join(self.root, *names)

    def touch_parent(self, path):
        self.touched_dirs.add(os.path.dirname(path))

    def apply(self):
        p = self.p
        # Added files: new, their bytes sent.
        for name, data in [(b"added.bin", os.urandom(70000)),
                           (b"added-\xe9\xff.bin", os.urandom(1234))]:
            path = p(b"d0000", name)
            with open(path, "xb") as f:
                f.write(data)
            self.expected[path] = "new"
            self.new_data += len(data)
            self.touch_parent(path)
        # Content rewritten: changed, the new bytes sent.
        path = p(b"d0001", b"f000.bin")
        size = os.path.getsize(path)
        with open(path, "r+b") as f:
            data = os.urandom(max(size, 10))
            f.write(data)
        self.expected[path] = "changed"
        self.new_data += len(data)
        # Metadata alone: changed, no data (the store holds the hashes).
        path = p(b"d0001", b"f001.bin")
        os.chmod(path, 0o600)
        self.expected[path] = "changed"
        path = p(b"d0001", b"f002.bin")
        os.chown(path, 1234, 4321)
        self.expected[path] = "changed"
        path = p(b"d0001", b"f003.bin")
        subprocess.run(["setfattr", "-n", "user.added", "-v", "yes", path], check=True)
        self.expected[path] = "changed"
        path = p(b"d0001", b"f004.bin")
        subprocess.run(["touch", "-m", "-d", "2001-02-03 04:05:06.789", path], check=True)
        self.expected[path] = "changed"
        # A removed file and a removed subtree: files before directories, descending.
        path = p(b"d0002", b"f000.bin")
        os.unlink(path)
        self.removed_groups.append([path])
        self.removed_all.append(path)
        self.touch_parent(path)
        sub = p(b"d0003")
        names = sorted(os.listdir(sub))
        files = [os.path.join(sub, n) for n in names]
        shutil.rmtree(sub)
        self.removed_groups.append(sorted(files, reverse=True) + [sub])
        self.removed_all += files + [sub]
        self.touch_parent(sub)
        # A directory replaced by a file, a file by a directory.
        old_dir = p(b"d0004")
        inside = [os.path.join(old_dir, n) for n in os.listdir(old_dir)]
        shutil.rmtree(old_dir)
        with open(old_dir, "xb") as f:
            f.write(b"now a file")
        self.new_data += len(b"now a file")
        self.expected[old_dir] = "dir_to_file"
        self.removed_all += inside + [old_dir]
        old_file = p(b"d0005", b"f000.bin")
        os.unlink(old_file)
        os.mkdir(old_file)
        child = os.path.join(old_file, b"child")
        with open(child, "xb") as f:
            f.write(b"inside the new directory")
        self.new_data += len(b"inside the new directory")
        self.expected[old_file] = "file_to_dir"
        self.expected[child] = "new"
        self.removed_all.append(old_file)
        self.touch_parent(old_file)
        # A new hard link: the file changed (its link count), the name new.
        target = p(b"d0006", b"f000.bin")
        link = p(b"d0006", b"linked.bin")
        os.link(target, link)
        self.expected[target] = "changed"
        self.expected[link] = "new"
        self.touch_parent(link)
        # A retargeted link.
        link = p(b"kinds", b"relative")
        times = os.lstat(link)
        os.unlink(link)
        os.symlink(b"plain/page", link)
        os.utime(link, ns=(times.st_atime_ns, times.st_mtime_ns), follow_symlinks=False)
        os.lchown(link, times.st_uid, times.st_gid)
        self.expected[link] = "changed"
        self.touch_parent(link)
        self.touched_dirs.add(self.root)


if __name__ == "__main__":
    unittest.main()
