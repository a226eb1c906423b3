"""Several jobs at once end to end: a backup job of four streams, listing
jobs and "agent_ping" on a connection of its own, answered within a second
each time (three in a sanitizer build, whose host a loaded machine slows
past one: a ping kept behind a job waits for the job's whole run). A job of another client id on the same object is refused with
311 while the backup holds the object, and runs once it is released; then a
restore job of four streams runs beside listing jobs.

APPLIANCE_AGENT_HOST names the built host Tollimer.
"""

import os
import sqlite3
import threading
import time
import unittest
import warnings

import e2e_support
import e2e_trees
import support
from standin import check, client, drivers, jobpath
from standin.store import Store

STREAMS = 4


def file_info(host, client):
    path = os.path.join(host.dirs["database"], "%s - File Systems.db" % client)
    db = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
    db.text_factory = bytes
    try:
        return {p.rstrip(b"/"): dbid for p, dbid in
                db.execute("SELECT path, databaseId FROM file_info")}
    finally:
        db.close()


class SeveralJobs(support.PrivateDirTest):
    def test_backup_restore_and_listings_beside_each_other(self):
        warnings.simplefilter("ignore", ResourceWarning)
        trees = {name: self.path(name) for name in ("a", "b", "c")}
        for number, tree in enumerate(trees.values()):
            e2e_trees.make_bulk(tree, 300 + number, seed=number + 11)
        e2e_trees.make_kinds(trees["c"])
        host = e2e_support.AgentHost(self.path("host"))
        self.addCleanup(host.stop)
        host.start()
        host.peer.pair()
        store = Store(self.path("store"))
        self.addCleanup(store.close)
        earlier = drivers.Backup(host.peer, store, "client c", trees["c"], streams=STREAMS).run()

        results = {}
        failures = []
        done = threading.Event()

        def job(name, run):
            try:
                results[name] = run()
            except BaseException as e:  # reported below
                failures.append((name, e))

        def listing():
            found = {}
            for top, dirs, _ in os.walk(trees["a"]):
                top = os.fsencode(top)
                found[top] = drivers.listing(host.peer, top, limit=25)
            return found

        refused = []

        def second_job(stage, backup):
            # The file-systems object is reserved by the running backup.
            if stage == "open":
                try:
                    drivers.Backup(host.peer, store, "client b", trees["b"]).run()
                except client.RemoteCallError as e:
                    refused.append(e.error.ccode)

        def backup_a():
            b = drivers.Backup(host.peer, store, "client a", trees["a"], streams=STREAMS)
            b.hook = second_job
            return b.run()

        pings = []
        ping_conn = host.peer.connect()
        self.addCleanup(ping_conn.close)

        def ping():
            n = 0
            while not done.is_set():
                n += 1
                start = time.monotonic()
                reply = ping_conn.call("agent_ping", {"challenge": n}, timeout=30)
                pings.append((time.monotonic() - start, reply.result.get("response") == n + 1))
                time.sleep(0.1)

        pinger = threading.Thread(target=ping)
        pinger.start()
        for phase in ({"backup a": backup_a, "listing a": listing},
                      {"restore c": lambda: drivers.Restore(
                          host.peer, store, earlier.backup, self.path("restored"),
                          streams=STREAMS).run(), "listing a again": listing},
                      {"backup b": lambda: drivers.Backup(host.peer, store, "client b",
                                                          trees["b"], streams=STREAMS).run()}):
            threads = [threading.Thread(target=job, args=item) for item in phase.items()]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        done.set()
        pinger.join()
        self.assertEqual(failures, [])
        self.assertEqual(refused, [311])
        self.assertEqual(results["listing a"], results["listing a again"])

        for name, client_id in (("a", "client a"), ("b", "client b")):
            result = results["backup " + name]
            self.assertEqual(result.errors, [])
            root = os.fsencode(trees[name])
            mine = {p for p in result.statuses if p == root or p.startswith(root + b"/")}
            self.assertEqual(mine, set(os.path.normpath(os.path.join(root, rel))
                                       for rel in check.walk(root)))
            obj = store.object_id(client_id, jobpath.FILE_SYSTEMS[2])
            self.assertEqual(file_info(host, client_id), {r[0]: r[4] for r in store.files(obj)})
        self.assertEqual(results["restore c"].group_errors, [])
        self.assertEqual(check.compare(trees["c"], self.path("restored")), [])
        for directory, children in results["listing a"].items():
            with os.scandir(directory) as it:
                expected = sorted((e.name, jobpath.DIRECTORY if e.is_dir(follow_symlinks=False)
                                   else jobpath.ENTRY) for e in it)
            self.assertEqual(sorted(children), expected, directory)

        self.assertGreater(len(pings), 3)
        self.assertTrue(all(ok for _, ok in pings))
        bound = 3.0 if os.environ.get("APPLIANCE_HOST_SANITIZED") else 1.0
        self.assertLess(max(seconds for seconds, _ in pings), bound, sorted(pings)[-5:])
        self.assertEqual(host.stop(), 0, e2e_support.errors_of(host)[-4000:])


if __name__ == "__main__":
    unittest.main()
