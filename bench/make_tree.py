#!/usr/bin/env python3
"""Makes the tree the backup benchmarks and performance goals are stated on.

By default: 20,000 small files in folders of 100 (d0000/f000.bin to
d0199/f099.bin), each of a size drawn from --sizes, and six files of 150 MiB
(big0.bin to big5.bin) at the top: 20,006 files, about 1.16 GB. Names and
sizes follow from the seed; the content is random (incompressible, never
repeated). Prints the file count and the total bytes at the end.

  make_tree.py DIR [--small N] [--sizes 512,2048,8192,32768] [--big N]
               [--big-size BYTES] [--seed S]

"--small 1000000 --sizes 64 --big 0" makes the memory tree (10,000 folders).
Standard library only.
"""

import argparse
import os
import random
import sys

FILES_PER_FOLDER = 100
CHUNK = 8 << 20


def sizes_argument(text):
    try:
        sizes = [int(part) for part in text.split(",")]
    except ValueError:
        raise argparse.ArgumentTypeError("sizes are whole numbers separated by commas")
    if not sizes or any(size < 0 for size in sizes):
        raise argparse.ArgumentTypeError("sizes are whole numbers of 0 or more")
    return sizes


def count_argument(text):
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError("a count of 0 or more")
    return value


def plan(small, sizes, big, big_size, seed):
    """The (relative path, size) of every file, in the order they are made."""
    chooser = random.Random(seed)
    folders = (small + FILES_PER_FOLDER - 1) // FILES_PER_FOLDER
    width = max(4, len(str(max(folders - 1, 0))))
    files = []
    for index in range(small):
        folder, number = divmod(index, FILES_PER_FOLDER)
        name = os.path.join("d%0*d" % (width, folder), "f%03d.bin" % number)
        files.append((name, chooser.choice(sizes)))
    for index in range(big):
        files.append(("big%d.bin" % index, big_size))
    return files


def write_file(path, size):
    # O_EXCL: a file that is already there (or a link planted in its place)
    # is never written through.
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o644)
    with os.fdopen(descriptor, "wb") as out:
        left = size
        while left > 0:
            piece = os.urandom(min(left, CHUNK))
            out.write(piece)
            left -= len(piece)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("dir")
    parser.add_argument("--small", type=count_argument, default=20000)
    parser.add_argument("--sizes", type=sizes_argument, default=[512, 2048, 8192, 32768])
    parser.add_argument("--big", type=count_argument, default=6)
    parser.add_argument("--big-size", type=count_argument, default=150 << 20)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args(argv)

    files = plan(args.small, args.sizes, args.big, args.big_size, args.seed)
    os.makedirs(args.dir, exist_ok=True)
    made = set()
    total = 0
    for name, size in files:
        folder = os.path.dirname(name)
        if folder and folder not in made:
            os.mkdir(os.path.join(args.dir, folder))
            made.add(folder)
        write_file(os.path.join(args.dir, name), size)
        total += size
    print("%d files, %d bytes" % (len(files), total))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
