"""Crash safety end to end: the host killed with SIGKILL during full
backups, at points drawn from a seed (written to the test's output), and
once right after its new commit row appears in commit_info and before the
stand-in reads the commit's reply.

After each kill the agent database passes "PRAGMA integrity_check" and
holds every entry of every commit the stand-in confirmed, with its id; the
host restarts on the same directories; the next backup opens (in step, or
after 516 and the stand-in's rebuild), finishes, transfers no data the
stand-in holds and sends as new or changed only entries the agent had not
recorded; the restore of its result passes the checker.

APPLIANCE_AGENT_HOST names the built host Tollimer.
"""

import os
import random
import signal
import sqlite3
import sys
import time
import unittest
import warnings

import e2e_support
import e2e_trees
import support
from standin import check, client, drivers
from standin.store import Store

ROUNDS = 5


class Killed(Exception):
    """The stand-in stops reading: the agent was killed."""


def database_path(host, client_id):
    return os.path.join(host.dirs["database"], "%s - File Systems.db" % client_id)


def read_database(host, client_id):
    """(integrity_check result, {path: databaseId}, commit ids) or None when absent."""
    path = database_path(host, client_id)
    if not os.path.exists(path):
        return None
    db = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
    db.text_factory = bytes
    try:
        integrity = db.execute("PRAGMA integrity_check").fetchone()[0]
        files = {p.rstrip(b"/"): i for p, i in db.execute("SELECT path, databaseId FROM file_info")}
        commits = {c.decode() for (c,) in db.execute("SELECT commitId FROM commit_info")}
        return integrity, files, commits
    finally:
        db.close()


def damage_root_page(path, name):
    """Overwrites the root page of the b-tree name (a table or index) with garbage."""
    db = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
    try:
        size = db.execute("PRAGMA page_size").fetchone()[0]
        page = db.execute("SELECT rootpage FROM sqlite_master WHERE name=?", (name,)).fetchone()[0]
    finally:
        db.close()
    with open(path, "r+b") as f:
        f.seek((page - 1) * size)
        f.write(bytes((i * 7 + 3) % 256 for i in range(size)))


class Crash(support.PrivateDirTest):
    def setUp(self):
        super().setUp()
        warnings.simplefilter("ignore", ResourceWarning)
        self.tree = self.path("src")
        e2e_trees.make_bulk(self.tree, 350)
        e2e_trees.make_kinds(self.tree)
        self.entries = len(check.walk(self.tree))
        self.host = e2e_support.AgentHost(self.path("host"))
        self.addCleanup(self.host.stop)
        self.host.start()
        self.host.peer.pair()
        self.store = Store(self.path("store"))
        self.addCleanup(self.store.close)

    def kill(self):
        self.host.process.send_signal(signal.SIGKILL)
        self.host.process.wait()

    def interrupted(self, client_id, setup):
        """A backup that setup(backup) arranges to kill the host; then the checks."""
        backup = drivers.Backup(self.host.peer, self.store, client_id, self.tree)
        setup(backup)
        with self.assertRaises((Killed, client.ConnectionClosed, client.RemoteCallError,
                                TimeoutError)):
            backup.run()
        if self.host.process.poll() is None:
            self.kill()
        found = read_database(self.host, client_id)
        confirmed = backup.result.confirmed
        if found is None:
            self.assertEqual(confirmed, {})
            recorded = {}
        else:
            integrity, recorded, _ = found
            self.assertEqual(integrity, b"ok")
            for path, database_id in confirmed.items():
                if database_id is None:
                    self.assertNotIn(path, recorded)
                else:
                    self.assertEqual(recorded.get(path), database_id, path)
        return recorded

    def resumed(self, client_id, recorded):
        """The next backup after a restart, and the restore of its result."""
        self.host.start()
        backup = drivers.Backup(self.host.peer, self.store, client_id, self.tree).run()
        self.assertEqual(backup.errors, [])
        self.assertEqual(backup.redundant_bytes, 0)
        root = os.fsencode(self.tree)
        sent = {p for p, s in backup.statuses.items()
                if s in ("new", "changed") and (p == root or p.startswith(root + b"/"))}
        self.assertEqual(sent & set(recorded), set())
        target = self.path("restored-%s" % client_id.replace(" ", "-"))
        restored = drivers.Restore(self.host.peer, self.store, backup.backup, target).run()
        self.assertEqual(restored.group_errors, [])
        self.assertEqual(check.compare(self.tree, target), [])
        return backup

    def test_killed_at_random_points(self):
        seed = int(os.environ.get("E2E_CRASH_SEED", random.randrange(1 << 30)))
        print("crash seed %d" % seed, file=sys.stderr, flush=True)
        chooser = random.Random(seed)
        for round_number in range(ROUNDS):
            client_id = "crash %d" % round_number
            at = chooser.randrange(1, self.entries)

            def setup(backup, at=at):
                def progress(b):
                    if len(b.result.statuses) >= at and self.host.process.poll() is None:
                        self.kill()
                        raise Killed()
                backup.progress = progress

            recorded = self.interrupted(client_id, setup)
            rebuilt = self.resumed(client_id, recorded).rebuilt
            print("round %d: killed after %d groups, %d records kept, %s" % (
                round_number, at, len(recorded), "rebuilt" if rebuilt else "in step"),
                file=sys.stderr, flush=True)
        self.assertEqual(self.host.stop(), 0, e2e_support.errors_of(self.host)[-4000:])

    def test_killed_after_a_commit_row_before_its_reply(self):
        client_id = "crash commit"
        db_path = database_path(self.host, client_id)

        def setup(backup):
            def commit_hook(b, commit_id):
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline:
                    found = read_database(self.host, client_id) if os.path.exists(
                        db_path) else None
                    if found is not None and commit_id in found[2]:
                        self.kill()
                        raise Killed()
                    time.sleep(0.005)
                self.fail("the commit row did not appear")
            backup.commit_hook = commit_hook

        recorded = self.interrupted(client_id, setup)
        after = self.resumed(client_id, recorded)
        self.assertTrue(after.rebuilt, "the agent was one commit ahead: 516 and a rebuild")
        self.assertEqual(self.host.stop(), 0, e2e_support.errors_of(self.host)[-4000:])

    def test_index_page_damaged_between_two_backups(self):
        client_id = "damaged index"
        path = database_path(self.host, client_id)
        first = drivers.Backup(self.host.peer, self.store, client_id, self.tree).run()
        self.assertEqual(first.errors, [])
        # The job is gone and with it the database's connections: the file
        # holds every page (no write-ahead log left to replay over the damage).
        deadline = time.monotonic() + 60
        while os.path.exists(path + "-wal"):
            self.assertLess(time.monotonic(), deadline, "the agent database stayed open")
            time.sleep(0.05)
        root = os.fsencode(self.tree)

        def in_tree(files):
            return {p: i for p, i in files.items() if p == root or p.startswith(root + b"/")}

        recorded = in_tree(read_database(self.host, client_id)[1])
        self.assertGreater(len(recorded), 300)
        damage_root_page(path, "sqlite_autoindex_file_info_1")
        with open(path, "rb") as f:
            damaged = f.read()

        second = drivers.Backup(self.host.peer, self.store, client_id, self.tree).run()
        self.assertTrue(second.rebuilt, "the damaged database answers 516 and is rebuilt")
        self.assertEqual(second.errors, [])
        self.assertEqual(second.redundant_bytes, 0)
        self.assertEqual(second.bytes_received, 0)
        sent = {p for p, s in second.statuses.items()
                if s in ("new", "changed") and (p == root or p.startswith(root + b"/"))}
        self.assertEqual(sent, set())
        self.assertIn("Corrupt agent database detected", self.host.log())
        with open(path + ".corrupt", "rb") as f:
            self.assertEqual(f.read(), damaged)
        integrity, rebuilt, _ = read_database(self.host, client_id)
        self.assertEqual(integrity, b"ok")
        self.assertEqual(in_tree(rebuilt), recorded)

        target = self.path("restored-damaged")
        restored = drivers.Restore(self.host.peer, self.store, second.backup, target).run()
        self.assertEqual(restored.group_errors, [])
        self.assertEqual(check.compare(self.tree, target), [])
        self.assertEqual(self.host.stop(), 0, e2e_support.errors_of(self.host)[-4000:])


if __name__ == "__main__":
    unittest.main()
