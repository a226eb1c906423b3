"""A hostile restore over the wire: groups whose job paths would lead out of
the restore root, sent by the stand-in through a restore job of the built
host, come back as group errors; a sentinel tree outside is unchanged and
every ordinary group is restored.

APPLIANCE_AGENT_HOST names the built host Tollimer.
"""

import json
import os
import unittest
import warnings

import e2e_support
import support
from standin import check, drivers, frame
from standin.store import Store


def snapshot(top):
    """Names, types, modes, times and bytes of everything below top."""
    found = {}
    for rel, st in check.walk(top).items():
        path = os.path.join(os.fsencode(top), rel)
        data = None
        if os.path.isfile(path) and not os.path.islink(path):
            with open(path, "rb") as f:
                data = f.read()
        found[rel] = (st.st_mode, st.st_mtime_ns, st.st_ino, data)
    return found


def renamed(entry, old, new):
    """The entry with one component of its job path replaced (its name in
    the job path's text form)."""
    path, dbid, isdir, text, mhash, dhash, dsize, pieces = entry
    metadata = json.loads(text)
    job_path = metadata["job_paths"][0]
    needle = ",0,%s/" % old
    assert needle in job_path, job_path
    metadata["job_paths"] = [job_path.replace(needle, ",0,%s/" % new, 1)]
    return (path, dbid, isdir, frame.encode_json(metadata), mhash, dhash, dsize, pieces)


class HostileRestore(support.PrivateDirTest):
    def test_hostile_groups_never_lead_out_of_the_root(self):
        warnings.simplefilter("ignore", ResourceWarning)
        source = self.path("source")
        outside = self.path("outside")
        root = self.path("root")
        for d in (source, source + "/X", outside, outside + "/X"):
            os.mkdir(d)
        for name, data in [("X/f", b"hostile"), ("f", b"replaces the link"),
                           ("ordinary", b"ordinary")]:
            with open(os.path.join(source, name), "wb") as f:
                f.write(data)
        os.symlink(outside, os.path.join(source, "ln"))
        for name, data in [("f", b"sentinel"), ("X/f", b"x")]:
            with open(os.path.join(outside, name), "wb") as f:
                f.write(data)

        host = e2e_support.AgentHost(self.path("host"))
        self.addCleanup(host.stop)
        host.start()
        host.peer.pair()
        store = Store(self.path("store"))
        self.addCleanup(store.close)
        backup = drivers.Backup(host.peer, store, "hostile", source, streams=2).run()
        entries = {e[0]: e for e in store.entries(backup.backup)}
        src = os.fsencode(source)
        hostile_file = entries[src + b"/X/f"]
        # (what the group does, its entry)
        hostile = [(fragment, renamed(hostile_file, "X", fragment))
                   for fragment in ("..", ".", "", "a%2Fb", "a%00b")]
        hostile.append(("a file beneath a link to the outside",
                        renamed(hostile_file, "X", "ln")))
        ordinary = [entries[src], entries[src + b"/X"], entries[src + b"/ln"],
                    entries[src + b"/ordinary"], entries[src + b"/f"], hostile_file]
        sequence = ordinary[:3] + [e for _, e in hostile] + ordinary[3:]

        # A link planted where a restored name goes is replaced, not followed.
        os.mkdir(root)
        os.symlink(os.path.join(outside, "f"), os.path.join(root, "f"))
        before = snapshot(outside)
        around = sorted(os.listdir(self.dir))

        result = drivers.Restore(host.peer, store, backup.backup, root, streams=1,
                                 entries=sequence)
        done = result.run()
        self.assertEqual(len(done.group_errors), len(hostile), done.group_errors)
        for error in done.group_errors:
            self.assertIsInstance(error["error"], dict)
        self.assertEqual(snapshot(outside), before)
        self.assertEqual(sorted(os.listdir(self.dir)), around)
        with open(os.path.join(root, "ordinary"), "rb") as f:
            self.assertEqual(f.read(), b"ordinary")
        self.assertFalse(os.path.islink(os.path.join(root, "f")))
        with open(os.path.join(root, "f"), "rb") as f:
            self.assertEqual(f.read(), b"replaces the link")
        self.assertEqual(os.readlink(os.path.join(root, "ln")), outside)
        with open(os.path.join(root, "X", "f"), "rb") as f:
            self.assertEqual(f.read(), b"hostile")
        self.assertEqual(host.stop(), 0, e2e_support.errors_of(host)[-4000:])


if __name__ == "__main__":
    unittest.main()
