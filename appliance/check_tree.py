#!/usr/bin/python3
"""check_tree.py SOURCE RESTORED: compares a restored tree with its source
(names as bytes, types, contents, link targets, owners, modes, times in
nanoseconds, extended attributes, ACLs, hard links) and prints every
difference; status 0 when there is none, 1 otherwise."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from standin import check  # noqa: E402


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    problems = check.compare(argv[1], argv[2])
    for line in problems:
        print(line)
    if problems:
        print("the restored tree differs from its source in %d ways" % len(problems))
        return 1
    print("the restored tree equals its source: %d entries" % check.count(argv[2]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
