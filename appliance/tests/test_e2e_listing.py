"""Listing end to end: "job_listing_enumerate" pages with skip and limit,
joined, against os.scandir over bytes of every directory of a generated
tree, less the exclusions of the agent's kvfilter.ini.

APPLIANCE_AGENT_HOST names the built host Tollimer.
"""

import fnmatch
import os
import unittest
import warnings

import e2e_support
import e2e_trees
import support
from standin import drivers, jobpath


# (directory below the tree, glob on the names directly inside it)
EXCLUSIONS = [(b"d0001", b"f00*.bin"), (b"kinds/plain", b"s?id"), (b"", b"big*.bin"),
              (b"kinds", b"hl")]


def expected_children(directory, excluded):
    """The children the agent lists: none inside an excluded directory."""
    path = directory
    while path != b"/":
        parent, name = os.path.split(path)
        if any(fnmatch.fnmatchcase(name, glob) for glob in excluded.get(parent, [])):
            return []
        path = parent
    exclusions = excluded.get(directory, [])
    found = []
    with os.scandir(directory) as it:
        for entry in it:
            if any(fnmatch.fnmatchcase(entry.name, glob) for glob in exclusions):
                continue
            cls = jobpath.DIRECTORY if entry.is_dir(follow_symlinks=False) else jobpath.ENTRY
            found.append((entry.name, cls))
    return sorted(found)


class Listing(support.PrivateDirTest):
    def setUp(self):
        super().setUp()
        # The client's asyncio transports are closed with their loop.
        warnings.simplefilter("ignore", ResourceWarning)

    def test_pages_joined_equal_scandir_less_the_filters(self):
        tree = os.fsencode(self.path("src"))
        e2e_trees.make_bulk(tree, 450)
        e2e_trees.make_kinds(tree)
        host = e2e_support.AgentHost(self.path("host"))
        lines = ["[Mac Corvane.Os Filters]"]
        for number, (folder, glob) in enumerate(EXCLUSIONS):
            lines.append("filter%d=%s" % (number, os.path.join(tree, folder, glob).decode()))
        with open(os.path.join(host.dirs["config"], "kvfilter.ini"), "w") as f:
            f.write("\n".join(lines) + "\n")
        self.addCleanup(host.stop)
        host.start()
        host.peer.pair()
        excluded = {}
        for folder, glob in EXCLUSIONS:
            excluded.setdefault(os.path.normpath(os.path.join(tree, folder)), []).append(glob)
        directories = [tree]
        for top, dirs, _ in os.walk(tree):
            directories += [os.path.join(top, d) for d in dirs
                            if not os.path.islink(os.path.join(top, d))]
        self.assertGreater(len(directories), 10)
        for limit in (1, 7, 100):
            for directory in directories if limit == 7 else directories[:3]:
                got = drivers.listing(host.peer, directory, limit=limit)
                self.assertEqual(len(got), len(set(got)), directory)
                self.assertEqual(sorted(got), expected_children(directory, excluded),
                                 (directory, limit))
        self.assertEqual(host.stop(), 0, e2e_support.errors_of(host)[-4000:])


if __name__ == "__main__":
    unittest.main()
