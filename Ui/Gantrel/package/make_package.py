#!/usr/bin/python3
"""Builds the agent's setup package.

  make_package.py stage --bin DIR --ca FILE --resources DIR --version V
                        --build N --out BUNDLE
      Lays out the bundle "Tarvik Backup Agent.app" at BUNDLE: the programs
      and libraries of DIR without their debug sections, "ca.crt", the
      property list, the setup program's config.ini, the licence and the
      picture; then writes its install.ini (as "ini" does).
  make_package.py ini BUNDLE
      Writes BUNDLE's Contents/Resources/ConfigTemplates/install.ini from the
      files and directories the bundle holds.
  make_package.py pack --bundle BUNDLE --launcher FILE --out DIR
      Writes DIR/bundle.tar.gz (the bundle, owned by root, modes as they
      are) and DIR/tarvik-agent-setup: the launcher, the archive and the
      trailer the launcher reads.

install.ini uses only rule types that undo what they did, so a failure at
any rule leaves the machine as it was.
"""

import argparse
import gzip
import os
import plistlib
import shutil
import stat
import struct
import subprocess
import sys
import tarfile
import zlib

BUNDLE_NAME = "Tarvik Backup Agent.app"
PROGRAMS = ["Gantrel", "Tollimer"]
LIBRARIES = ["libZyn.so", "libOstrel.so", "libPellick.so", "libGui.so", "libCorvane.so",
             "libzovIzizod.so"]
TRAILER_MAGIC = b"TARVIK-SETUP-01\n"
CONFIG_TEMPLATES = "Contents/Resources/ConfigTemplates"
RESOURCES = "Contents/Resources/resource"


def bundle_entries(bundle):
    """The bundle's directories and files, relative, sorted, parents first."""
    directories, files = [], []
    for root, dirs, names in os.walk(bundle):
        dirs.sort()
        relative = os.path.relpath(root, bundle)
        if relative != ".":
            directories.append(relative)
        for name in sorted(names):
            path = os.path.join(root, name)
            if os.path.islink(path) or not os.path.isfile(path):
                raise SystemExit("make_package: not a plain file: " + path)
            files.append(os.path.normpath(os.path.join(relative, name)))
    if not files:
        raise SystemExit("make_package: the bundle is empty: " + bundle)
    for entry in directories + files:
        if any(c in entry for c in ",;#\n\r$") or entry != entry.strip():
            raise SystemExit("make_package: a name install.ini cannot hold: " + entry)
    return directories, files


def install_ini(bundle):
    directories, files = bundle_entries(bundle)
    # The installed bundle's own directory is made and removed like the
    # directories within it.
    all_directories = [""] + directories

    def target(relative):
        return "$pathTargetAppRoot$" + ("/" + relative if relative else "")

    def source(relative):
        return "$pathAppRoot$" + ("/" + relative if relative else "")

    lines = ["; Generated from the bundle's files by make_package.py: do not edit.", "",
             "[install]", "service=stop,$serviceName$"]
    lines += ["directory=create," + target(d) for d in all_directories]
    lines.append("directory=create,$pathTargetConfig$")
    for f in files:
        folder, name = os.path.split(f)
        lines.append("file=copy,%s,%s,%s" % (name, source(folder), target(folder)))
    lines += [
        "service=install,$serviceName$,$product$,root,$pathTargetBinRoot$/Tollimer",
        "profile=put,$pathTargetConfig$/config.ini,installControl,installedVersion,"
        "$verInfoWithoutBuild$",
        "profile=put,$pathTargetConfig$/config.ini,installControl,buildNumber,$buildNumber$",
        "service=start,$serviceName$",
        "",
        "[remove]",
        "service=remove,$serviceName$",
    ]
    for f in files:
        folder, name = os.path.split(f)
        lines.append("file=delete,%s,%s" % (name, target(folder)))
    # Finalize runs in list order: children before their parents.
    for d in sorted(all_directories, key=lambda d: (-d.count("/") if d else 1, d)):
        lines.append("directory=delete," + target(d))
    lines += ["profile=put,$pathTargetConfig$/config.ini,installControl,installedVersion,"
              "unknown", ""]
    return "\n".join(lines)


def write_ini(bundle):
    path = os.path.join(bundle, CONFIG_TEMPLATES, "install.ini")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    # The file is listed in itself: write a placeholder first.
    if not os.path.exists(path):
        with open(path, "w"):
            pass
    text = install_ini(bundle)
    with open(path, "w", encoding="ascii") as out:
        out.write(text)
    os.chmod(path, 0o644)


def png(width, height, pixel):
    """A PNG image (8-bit RGB) of pixel(x, y) -> (r, g, b)."""
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            rows.extend(pixel(x, y))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b""))


def picture():
    """The wizard's side picture: a shield over a blue fall of light."""
    width, height = 164, 314

    def pixel(x, y):
        top, bottom = (18, 52, 96), (64, 140, 196)
        t = y / (height - 1)
        r, g, b = (int(top[i] + (bottom[i] - top[i]) * t) for i in range(3))
        cx, cy = width / 2, height * 0.42
        dx, dy = abs(x - cx), y - (cy - 44)
        # The shield: a square top that narrows to a point.
        inside = 0 <= dy <= 100 and dx <= (38 if dy < 50 else 38 * (100 - dy) / 50)
        if inside:
            edge = dx > (34 if dy < 50 else 34 * (96 - dy) / 50) or dy < 4
            return (236, 240, 244) if edge else (230, 150, 40)
        return (r, g, b)

    return png(width, height, pixel)


LICENCE = """<html>
<head><meta charset="utf-8"><title>Licence</title></head>
<body>
<h2>Tarvik Backup Agent: licence</h2>
<p>This program is provided for backing up and restoring the files of this machine
under the direction of the backup appliance it is paired with.</p>
<p>You may install and run it on machines that you administer. It is provided
as it is, without warranty of any kind; to the extent the law allows, its
authors are not liable for any loss that comes from its use.</p>
<p>By ticking the box below you accept these terms.</p>
</body>
</html>
"""

SETUP_CONFIG = """; The setup program's own settings.
[configuration]
consoleOutput=false
debugOutput=
"""


def copy_stripped(source, destination, mode):
    subprocess.run(["objcopy", "--strip-debug", source, destination], check=True)
    os.chmod(destination, mode)


def stage(args):
    bundle = args.out
    if os.path.basename(os.path.normpath(bundle)) != BUNDLE_NAME:
        raise SystemExit("make_package: the bundle must be named " + BUNDLE_NAME)
    if os.path.exists(bundle):
        shutil.rmtree(bundle)
    macos = os.path.join(bundle, "Contents", "MacOS")
    templates = os.path.join(bundle, CONFIG_TEMPLATES)
    resources = os.path.join(bundle, RESOURCES)
    for d in (macos, templates, resources):
        os.makedirs(d, mode=0o755)
    for d, _, _ in os.walk(bundle):
        os.chmod(d, 0o755)
    for name in PROGRAMS:
        copy_stripped(os.path.join(args.bin, name), os.path.join(macos, name), 0o755)
    for name in LIBRARIES:
        copy_stripped(os.path.join(args.bin, name), os.path.join(macos, name), 0o644)
    shutil.copyfile(args.ca, os.path.join(macos, "ca.crt"))
    os.chmod(os.path.join(macos, "ca.crt"), 0o644)
    with open(os.path.join(bundle, "Contents", "Info.plist"), "wb") as out:
        plistlib.dump({"CFBundleName": "Tarvik Backup Agent",
                       "CFBundleIdentifier": "com.tarvik.backup.agent",
                       "CFBundleExecutable": "Gantrel",
                       "CFBundleShortVersionString": args.version,
                       "CFBundleVersion": args.build}, out)
    files = {
        os.path.join(templates, "config.ini"): SETUP_CONFIG.encode(),
        os.path.join(resources, "license_eng.htm"): LICENCE.encode(),
        os.path.join(resources, "install.png"): picture(),
    }
    for path, data in files.items():
        with open(path, "wb") as out:
            out.write(data)
    for path in list(files) + [os.path.join(bundle, "Contents", "Info.plist")]:
        os.chmod(path, 0o644)
    write_ini(bundle)
    return 0


def root_owned(info):
    info.uid = info.gid = 0
    info.uname = info.gname = "root"
    return info


def pack(args):
    bundle = os.path.normpath(args.bundle)
    if os.path.basename(bundle) != BUNDLE_NAME:
        raise SystemExit("make_package: the bundle must be named " + BUNDLE_NAME)
    bundle_entries(bundle)
    os.makedirs(args.out, exist_ok=True)
    archive = os.path.join(args.out, "bundle.tar.gz")
    single = os.path.join(args.out, "tarvik-agent-setup")
    with open(archive + ".part", "wb") as raw:
        # A fixed time in the gzip header, so one bundle gives one archive.
        with gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=0,
                           compresslevel=6) as compressed:
            with tarfile.open(fileobj=compressed, mode="w", format=tarfile.GNU_FORMAT) as tar:
                tar.add(bundle, arcname=BUNDLE_NAME, recursive=False, filter=root_owned)
                directories, files = bundle_entries(bundle)
                for entry in sorted(directories + files):
                    tar.add(os.path.join(bundle, entry),
                            arcname=BUNDLE_NAME + "/" + entry, recursive=False,
                            filter=root_owned)
    os.replace(archive + ".part", archive)
    with open(args.launcher, "rb") as launcher:
        head = launcher.read()
    with open(archive, "rb") as data:
        body = data.read()
    with open(single + ".part", "wb") as out:
        out.write(head)
        out.write(body)
        out.write(TRAILER_MAGIC + struct.pack("<QQ", len(head), len(body)))
    os.chmod(single + ".part", 0o755)
    os.replace(single + ".part", single)
    return 0


def main():
    parser = argparse.ArgumentParser(description="Builds the agent's setup package.")
    commands = parser.add_subparsers(dest="command", required=True)
    p = commands.add_parser("stage")
    for option in ("--bin", "--ca", "--version", "--build", "--out"):
        p.add_argument(option, required=True)
    p = commands.add_parser("ini")
    p.add_argument("bundle")
    p = commands.add_parser("pack")
    for option in ("--bundle", "--launcher", "--out"):
        p.add_argument(option, required=True)
    args = parser.parse_args()
    if args.command == "stage":
        return stage(args)
    if args.command == "ini":
        write_ini(args.bundle)
        return 0
    return pack(args)


if __name__ == "__main__":
    sys.exit(main())
