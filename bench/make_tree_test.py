#!/usr/bin/env python3
"""Checks bench/make_tree.py: the seed fixes names and sizes, a small tree has
the stated layout, sizes and distinct contents."""

import hashlib
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "make_tree.py")


def run(directory, *args):
    out = subprocess.run([sys.executable, SCRIPT, directory] + list(args), check=True,
                         capture_output=True, text=True).stdout
    return out


def listing(directory):
    found = {}
    for root, dirs, files in os.walk(directory):
        for name in files:
            path = os.path.join(root, name)
            found[os.path.relpath(path, directory)] = os.path.getsize(path)
    return found


class MakeTree(unittest.TestCase):
    def setUp(self):
        self.temp = tempfile.TemporaryDirectory()
        self.addCleanup(self.temp.cleanup)

    def tree(self, name, *args):
        directory = os.path.join(self.temp.name, name)
        out = run(directory, *args)
        return directory, out

    def test_the_seed_fixes_names_and_sizes(self):
        args = ("--small", "300", "--big", "0")
        a, _ = self.tree("a", *args)
        b, _ = self.tree("b", *args)
        c, _ = self.tree("c", *args, "--seed", "2")
        self.assertEqual(listing(a), listing(b))
        self.assertNotEqual(listing(a), listing(c))
        self.assertEqual(sorted(listing(a)), sorted(listing(c)))

    def test_a_small_tree_has_the_stated_layout(self):
        directory, out = self.tree("t", "--small", "250", "--big", "1",
                                   "--big-size", "1048577")
        files = listing(directory)
        expected = ["d%04d/f%03d.bin" % divmod(i, 100) for i in range(250)] + ["big0.bin"]
        self.assertEqual(sorted(files), sorted(expected))
        self.assertEqual(sorted(os.listdir(directory)),
                         ["big0.bin", "d0000", "d0001", "d0002"])
        self.assertEqual(files["big0.bin"], 1048577)
        for name, size in files.items():
            if name != "big0.bin":
                self.assertIn(size, (512, 2048, 8192, 32768))
        self.assertGreater(len({size for name, size in files.items()}), 2)
        total = sum(files.values())
        self.assertEqual(out.strip().splitlines()[-1], "251 files, %d bytes" % total)
        digests = set()
        for name in files:
            with open(os.path.join(directory, name), "rb") as f:
                data = f.read()
            digests.add(hashlib.sha1(data).hexdigest())
            # Random bytes: no long runs of one byte value.
            self.assertGreater(len(set(data)), min(200, len(data) // 8))
        self.assertEqual(len(digests), len(files))

    def test_sizes_and_a_tree_without_big_files(self):
        directory, out = self.tree("s", "--small", "5", "--sizes", "64", "--big", "0")
        self.assertEqual(listing(directory), {"d0000/f%03d.bin" % i: 64 for i in range(5)})
        self.assertEqual(out.strip(), "5 files, 320 bytes")

    def test_an_existing_file_is_never_written_through(self):
        directory, _ = self.tree("x", "--small", "1", "--big", "0")
        with self.assertRaises(subprocess.CalledProcessError):
            run(directory, "--small", "1", "--big", "0")


if __name__ == "__main__":
    unittest.main()
