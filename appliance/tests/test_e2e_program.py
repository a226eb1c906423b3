"""standin.py's backup, restore, list and check commands against the built
host, as the quick start runs them.

APPLIANCE_AGENT_HOST names the built host Tollimer.
"""

import json
import os
import subprocess
import sys
import unittest

import e2e_support
import e2e_trees
import support

PROGRAM = os.path.join(support.APPLIANCE_DIR, "standin.py")


class Program(support.PrivateDirTest):
    def run_standin(self, *args, status=0):
        done = subprocess.run([sys.executable, "-B", PROGRAM] + list(args), cwd="/",
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=240)
        self.assertEqual(done.returncode, status, done.stderr.decode(errors="replace"))
        return done.stdout.decode(errors="replace").splitlines()

    def test_backup_change_backup_restore_list_and_check(self):
        tree = self.path("tree")
        e2e_trees.make_bulk(tree, 120)
        host = e2e_support.AgentHost(self.path("host"))
        self.addCleanup(host.stop)
        host.start()
        port = ["--port", str(host.port)]
        store = self.path("store")
        first = json.loads(self.run_standin("backup", *port, host.appliance, store, tree)[-1])
        self.assertEqual(first["errors"], 0)
        self.assertEqual(first["backup"], 1)
        self.assertTrue(os.path.exists(os.path.join(host.appliance, "qov.crt")))
        with open(os.path.join(tree, "d0000", "added.bin"), "wb") as f:
            f.write(os.urandom(3000))
        os.chmod(os.path.join(tree, "d0001", "f001.bin"), 0o600)
        second = json.loads(self.run_standin("backup", *port, host.appliance, store, tree)[-1])
        self.assertEqual(second["statuses"].get("new"), 1)
        self.assertEqual(second["bytes_received"], 3000)
        restored = self.path("restored")
        done = json.loads(self.run_standin("restore", *port, host.appliance, store, "last",
                                           restored)[-1])
        self.assertEqual((done["backup"], done["group_errors"]), (2, []))
        self.assertEqual(self.run_standin("check", tree, restored)[-1],
                         "the restored tree equals its source: %d entries" % 125)
        os.utime(os.path.join(restored, "d0000"), ns=(0, 0))
        self.assertIn("b'd0000' st_mtime_ns",
                      self.run_standin("check", tree, restored, status=1)[0])
        listed = self.run_standin("list", *port, "--limit", "3", host.appliance, tree)
        self.assertEqual(sorted(listed), sorted(["1538 d0000", "1538 d0001", "1539 big0.bin"]))
        self.assertEqual(host.stop(), 0, e2e_support.errors_of(host)[-4000:])


if __name__ == "__main__":
    unittest.main()
