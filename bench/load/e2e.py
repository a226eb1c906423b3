#!/usr/bin/env python3
"""The end-to-end performance run: the agent's full backup, unchanged re-run
and restore of a generated tree, driven over TLS on loopback by the load
client (e2e_load), beside rsync to and from a local rsync daemon and restic
with a local repository, all in one private directory on one disk.

  e2e.py --load E2E_LOAD --host TOLLIMER [--runs 5] [--streams 4]
         [--dir PARENT] [--tiny] [--tree-args "..."] [--tree DIR]
         [--full-only | --backups-only] [--no-single] [--profile DIR] [--perf]
         [--compare-host TOLLIMER [--compare-load E2E_LOAD]] [--agent-only]

--tree DIR backs up a kept tree (made once by make_tree.py, left in place)
instead of a new one. --full-only measures only the full backups (the
agent's, rsync's and restic's); --backups-only leaves out the restores;
--no-single leaves out the agent's one-stream series. --profile DIR records
the host during the first run's full backup with "perf record -g" (perf.data
and the top of its report, perf.txt) and samples the state of each of its
threads from /proc every 10 ms (threads.txt: per thread name, how many ran,
waited in the kernel on a futex, waited otherwise, or were in disk sleep, on
average); the load client of that backup runs under "perf record -g" too
(load.perf.data, load.txt). --perf counts the host's CPU time, context
switches, cycles and instructions in every agent step with "perf stat".
--compare-host runs a second build of the host (with its own load client if
given) in every run right after the first, its figures named "before ...":
the two builds alternate in one sitting, so the machine's load falls on both
alike. --agent-only leaves rsync and restic out, for a quick comparison of
two builds; the figures that count come from runs with them.

Every figure is the median of --runs runs with its minimum and maximum; the
page cache is warmed by reading the tree before each timed run, for every
tool alike. The agent runs in its host with private directories and its own
TLS certificate; the load client authenticates as an appliance of the
stand-in's authority. Restores end with the data on disk: the agent's with
its own syncfs (at object close), the tools' followed by "sync -f". Peak
memory: the host's VmHWM (reset before each run); for rsync (client and
daemon) and restic the VmHWM of each of their processes, summed. restic's password is
RESTIC_PASSWORD from the environment, or a random one made for the run.

Before the timed runs one backup with --check (every data piece and stream
hashed again by the load client) and its restore are compared with the tree
("diff -r --no-dereference"), so a load client that stores wrong data fails
the run. --tiny makes a tree of a few hundred small files and runs once: the
test suite's run, which measures nothing.
"""

import argparse
import json
import os
import secrets
import shutil
import signal
import socket
import stat
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
APPLIANCE = os.path.join(SOURCE, "appliance")

# The stand-in restores one backup from the load client's store; the
# checker judges the result against the tree.
STANDIN_RESTORE = r"""
import sys
sys.path.insert(0, sys.argv[1])
from standin import drivers, store
peer = drivers.Peer(sys.argv[2], port=int(sys.argv[3]))
kept = store.Store(sys.argv[4])
backup = [row[0] for row in kept.backups() if row[5] == "complete"][-1]
result = drivers.Restore(peer, kept, backup, sys.argv[5], streams=4).run()
kept.close()
if result.group_errors:
    sys.exit("group errors: %r" % (result.group_errors[:5],))
"""
MAKE_TREE = os.path.join(SOURCE, "bench", "make_tree.py")


def free_port():
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


def wait_port(port, limit=30):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError("nothing listens on port %d" % port)


def step(text):
    """Progress on the standard error."""
    sys.stderr.write("%s %s\n" % (time.strftime("%H:%M:%S"), text))
    sys.stderr.flush()


def hwm_kb(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def descendants(pid):
    found = [pid]
    at = 0
    while at < len(found):
        try:
            with open("/proc/%d/task/%d/children" % (found[at], found[at])) as f:
                found.extend(int(p) for p in f.read().split())
        except OSError:
            pass
        at += 1
    return found


class Peaks:
    """The peak resident size of processes and all their descendants: each
    process's VmHWM read every 20 ms while it runs, summed over processes.
    (The resident maximum that wait4 reports would include this program's
    own size at the fork.)"""

    def __init__(self):
        self.roots = []
        self.peaks = {}
        self.lock = threading.Lock()
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.poll, daemon=True)
        self.thread.start()

    def watch(self, pid):
        with self.lock:
            self.roots.append(pid)

    def sample(self):
        with self.lock:
            roots = list(self.roots)
        for root in roots:
            for pid in descendants(root):
                kb = hwm_kb(pid)
                if kb:
                    self.peaks[pid] = max(self.peaks.get(pid, 0), kb)

    def poll(self):
        while not self.stopped.wait(0.02):
            self.sample()

    def unwatch(self, pid):
        """Takes a last sample before pid is reaped."""
        self.sample()
        with self.lock:
            self.roots.remove(pid)

    def stop_mb(self):
        self.stopped.set()
        self.thread.join()
        return sum(self.peaks.values()) / 1024


def timed(argv, env=None, peaks=None):
    """(seconds, stdout) of argv, its exit checked; its peak goes to peaks."""
    start = time.monotonic()
    child = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    if peaks:
        peaks.watch(child.pid)
    # Read both pipes without blocking the child, then reap it with wait4.
    chunks = {1: [], 2: []}

    def drain(pipe, key):
        chunks[key].append(pipe.read())

    readers = [threading.Thread(target=drain, args=(child.stdout, 1)),
               threading.Thread(target=drain, args=(child.stderr, 2))]
    for r in readers:
        r.start()
    _, status = os.waitpid(child.pid, 0)
    if peaks:
        peaks.unwatch(child.pid)
    seconds = time.monotonic() - start
    for r in readers:
        r.join()
    child.returncode = os.waitstatus_to_exitcode(status)
    out, err = b"".join(chunks[1]), b"".join(chunks[2])
    if child.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (os.path.basename(argv[0]), child.returncode,
                                                   err.decode(errors="replace")[-2000:]))
    return seconds, out


def warm(tree):
    """Reads every file of the tree once (the page cache is warm after)."""
    for top, _, names in os.walk(tree):
        for name in names:
            with open(os.path.join(top, name), "rb", buffering=0) as f:
                while f.read(1 << 20):
                    pass


def sync_fs(path):
    subprocess.run(["sync", "-f", path], check=True)


class Host:
    """The agent's host Tollimer with its libraries in a private directory set,
    beside the stand-in's authority, in a mount namespace of its own with a
    tmpfs over /var/lib."""

    def __init__(self, program, base, ca, standin):
        self.dir = tempfile.mkdtemp(prefix="host.", dir=base)
        agent = os.path.join(self.dir, "agent")
        os.mkdir(agent, 0o700)
        built = os.path.dirname(program)
        for name in os.listdir(built):
            if name == "Tollimer" or name.endswith(".so"):
                shutil.copy2(os.path.join(built, name), agent)
        shutil.copy2(os.path.join(ca, "ca.crt"), agent)
        # The appliance's directory for this agent: its certificate, then
        # the pairing made below.
        self.appliance = os.path.join(self.dir, "appliance")
        os.mkdir(self.appliance, 0o700)
        for name in ("appliance.crt", "appliance.key"):
            shutil.copy2(os.path.join(ca, name), self.appliance)
        args = ["unshare", "-m", "--propagation", "private", "--", "sh", "-c",
                'mount -t tmpfs -o size=1g,mode=0755 tmpfs /var/lib && exec "$0" "$@"',
                os.path.join(agent, "Tollimer")]
        for name in ("config", "log", "database", "temp", "resources", "parts"):
            os.mkdir(os.path.join(self.dir, name), 0o700)
            args.append("-%s=%s" % (name, os.path.join(self.dir, name)))
        self.port = free_port()
        with open(os.path.join(self.dir, "config", "config.ini"), "w") as f:
            f.write("[configuration]\nport=%d\ndebugOutput=CRITICAL\n" % self.port)
        self.process = subprocess.Popen(args, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while "Listening on " not in self.log():
            if self.process.poll() is not None:
                raise RuntimeError("the agent ended early")
            if time.monotonic() > deadline:
                raise RuntimeError("the agent did not listen")
            time.sleep(0.02)
        subprocess.run([sys.executable, "-B", standin, "pair",
                        "--port", str(self.port), self.appliance], check=True,
                       stdout=subprocess.DEVNULL, cwd="/")
        wait_port(self.port)

    def log(self):
        try:
            with open(os.path.join(self.dir, "log", "kvtrace.txt"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def reset_peak(self):
        with open("/proc/%d/clear_refs" % self.process.pid, "w") as f:
            f.write("5")

    def peak_kb(self):
        with open("/proc/%d/status" % self.process.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class RsyncDaemon:
    """A local rsync daemon on loopback serving one module (a directory),
    started afresh for each measured transfer so that its peak is its own."""

    def __init__(self, base, module_dir, peaks):
        self.peaks = peaks
        self.conf = os.path.join(base, "rsyncd.conf")
        self.port = free_port()
        with open(self.conf, "w") as f:
            f.write("use chroot = no\nuid = root\ngid = root\n"
                    "[bench]\npath = %s\nread only = no\n" % module_dir)
        self.process = subprocess.Popen(
            ["rsync", "--daemon", "--no-detach", "--address=127.0.0.1",
             "--port=%d" % self.port, "--config=" + self.conf],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        peaks.watch(self.process.pid)
        wait_port(self.port)

    def url(self):
        return "rsync://127.0.0.1:%d/bench/" % self.port

    def stop(self):
        """Stops the daemon; returns the peak (MB) of the run's processes."""
        self.peaks.unwatch(self.process.pid)
        self.process.send_signal(signal.SIGTERM)
        self.process.wait()
        return self.peaks.stop_mb()


class Figures:
    def __init__(self):
        self.values = {}

    def add(self, name, value):
        self.values.setdefault(name, []).append(value)

    def median(self, name):
        return statistics.median(self.values[name])

    def line(self, name, unit):
        v = self.values.get(name)
        if not v:
            return None
        return "%-34s %10.3f %10.3f %10.3f %s" % (name, statistics.median(v), min(v), max(v), unit)


def openssl_rate(algorithm):
    """Bytes per second of one core for algorithm (16 KiB blocks)."""
    out = subprocess.run(["openssl", "speed", "-seconds", "1", "-bytes", "16384", "-evp",
                          algorithm], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         check=True).stdout.decode()
    for line in out.splitlines():
        fields = line.split()
        if fields and fields[0] == algorithm and fields[-1].endswith("k"):
            return float(fields[-1][:-1]) * 1000
    raise RuntimeError("openssl speed printed no rate for " + algorithm)


def verify_store(store, tree):
    """Checks a store the load client wrote without hashing: every data file
    holds the bytes its name says, every stream its pieces, and the
    catalogue one file record per entry of the tree (and of the root's
    ancestors, which the agent records as well)."""
    import hashlib
    import sqlite3
    data = os.path.join(store, "data")
    for sub in os.listdir(data):
        for name in os.listdir(os.path.join(data, sub)):
            if name.startswith(".tmp-"):
                raise RuntimeError("a temporary file is left in the store: " + name)
            with open(os.path.join(data, sub, name), "rb") as f:
                body = f.read()
            if hashlib.md5(body).hexdigest() + hashlib.sha1(body).hexdigest() != name:
                raise RuntimeError("data file %s holds other bytes" % name)
    db = sqlite3.connect(os.path.join(store, "catalogue.sqlite"))
    try:
        for digest, size, pieces in db.execute("SELECT hash, size, pieces FROM streams"):
            md5, sha1, total = hashlib.md5(), hashlib.sha1(), 0
            for piece in pieces.split():
                with open(os.path.join(data, piece[:2], piece), "rb") as f:
                    body = f.read()
                md5.update(body)
                sha1.update(body)
                total += len(body)
            if total != size or md5.hexdigest() + sha1.hexdigest() != digest:
                raise RuntimeError("stream %s does not match its pieces" % digest)
        records = {bytes(path) for (path,) in db.execute("SELECT path FROM files")}
    finally:
        db.close()
    root = os.fsencode(tree)
    entries = {root}
    for top, dirs, names in os.walk(root):
        entries.update(os.path.join(top, name) for name in dirs + names)
    ancestors = set()
    parent = os.path.dirname(root)
    while parent not in ancestors:
        ancestors.add(parent)
        parent = os.path.dirname(parent)
    if entries - records or records - entries - ancestors:
        raise RuntimeError("the catalogue's file records differ from the tree: %d missing, %d"
                           " more" % (len(entries - records), len(records - entries - ancestors)))


class Strace:
    """strace -c -f attached to a running process and all its threads;
    stop() returns the summary table. strace leaves out of that table the
    calls it has no name for (listxattrat, say, in strace 6.1), so
    perf counts every system call but futex and epoll_wait beside it
    (all_calls, None where perf cannot)."""

    # x86-64 numbers of futex and epoll_wait.
    LEFT_OUT = "id != 202 && id != 232"

    def __init__(self, pid, base):
        self.out = tempfile.mktemp(prefix="strace.", dir=base)
        self.counted = tempfile.mktemp(prefix="syscalls.", dir=base)
        self.all_calls = None
        self.counter = subprocess.Popen(["perf", "stat", "-x", ",", "-o", self.counted, "-e",
                                         "raw_syscalls:sys_enter", "--filter", self.LEFT_OUT,
                                         "-p", str(pid)],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.process = subprocess.Popen(["strace", "-c", "-f", "-o", self.out, "-p", str(pid)],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # "Process N attached with K threads" once every thread is traced.
        while True:
            line = self.process.stderr.readline()
            if not line or b"attached" in line:
                break

    def stop(self):
        self.process.send_signal(signal.SIGINT)
        self.process.wait()
        self.counter.send_signal(signal.SIGINT)
        self.counter.wait()
        try:
            with open(self.counted) as f:
                for line in f:
                    fields = line.split(",")
                    if len(fields) > 2 and "raw_syscalls:sys_enter" in fields[2]:
                        self.all_calls = int(fields[0])
        except (OSError, ValueError):
            self.all_calls = None
        with open(self.out) as f:
            return f.read()


def strace_calls(table, leave_out=("futex", "epoll_wait")):
    """The total of calls in a strace -c table, without those named."""
    total = 0
    for line in table.splitlines():
        fields = line.split()
        if len(fields) < 5 or not fields[3].isdigit() or fields[-1] in ("total",) + leave_out:
            continue
        total += int(fields[3])
    return total


class ThreadStates:
    """Samples the state of every thread of a process from /proc every 10 ms:
    running (R), waiting on a futex, waiting otherwise, disk sleep (D)."""

    def __init__(self, pid):
        self.pid = pid
        self.counts = {}
        self.samples = 0
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.poll, daemon=True)
        self.thread.start()

    def sample(self):
        seen = {}
        task = "/proc/%d/task" % self.pid
        try:
            tids = os.listdir(task)
        except OSError:
            return
        for tid in tids:
            try:
                with open("%s/%s/stat" % (task, tid)) as f:
                    stat = f.read()
                with open("%s/%s/wchan" % (task, tid)) as f:
                    wchan = f.read().strip()
            except OSError:
                continue
            name = stat[stat.index("(") + 1:stat.rindex(")")]
            state = stat[stat.rindex(")") + 2]
            if state == "R":
                kind = "running"
            elif state == "D":
                kind = "disk"
            elif "futex" in wchan:
                kind = "futex"
            else:
                kind = "other wait"
            counts = seen.setdefault(name, {})
            counts[kind] = counts.get(kind, 0) + 1
        for name, counts in seen.items():
            total = self.counts.setdefault(name, {})
            for kind, n in counts.items():
                total[kind] = total.get(kind, 0) + n
        self.samples += 1

    def poll(self):
        while not self.stopped.wait(0.01):
            self.sample()

    def stop(self):
        """The summary: per thread name, the average number of its threads
        in each state."""
        self.stopped.set()
        self.thread.join()
        kinds = ("running", "futex", "other wait", "disk")
        lines = ["%d samples of process %d, average threads per state" % (self.samples,
                                                                          self.pid),
                 "%-20s %8s %8s %10s %8s" % (("thread",) + kinds)]
        n = max(self.samples, 1)
        for name in sorted(self.counts):
            c = self.counts[name]
            lines.append("%-20s %8.2f %8.2f %10.2f %8.2f" % ((name,) + tuple(
                c.get(k, 0) / n for k in kinds)))
        return "\n".join(lines) + "\n"


class PerfRecord:
    """perf record -g of a running process into DIR/perf.data."""

    def __init__(self, pid, directory):
        self.directory = directory
        self.data = os.path.join(directory, "perf.data")
        self.process = subprocess.Popen(["perf", "record", "-g", "-F", "499", "-p", str(pid),
                                         "-o", self.data], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        time.sleep(0.5)

    def stop(self):
        """Writes the top of the report (self time by symbol) to perf.txt."""
        self.process.send_signal(signal.SIGINT)
        self.process.wait()
        return perf_report(self.data, os.path.join(self.directory, "perf.txt"))


def perf_report(data, path):
    """The top of perf.data's report (self time by symbol), written to path."""
    report = subprocess.run(["perf", "report", "-i", data, "--stdio", "--no-children",
                             "--sort", "dso,symbol", "-g", "none", "--percent-limit", "0.3"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    text = "\n".join(" ".join(line.split()) for line in
                     report.decode(errors="replace").splitlines()) + "\n"
    with open(path, "w") as f:
        f.write(text)
    return text


class PerfStat:
    """perf stat of a running process: CPU seconds, context switches, cycles
    and instructions."""

    EVENTS = ("task-clock", "context-switches", "cycles", "instructions")

    def __init__(self, pid, base):
        self.out = tempfile.mktemp(prefix="perfstat.", dir=base)
        self.process = subprocess.Popen(["perf", "stat", "-x", ",", "-e", ",".join(self.EVENTS),
                                         "-p", str(pid), "-o", self.out],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.2)

    def stop(self):
        self.process.send_signal(signal.SIGINT)
        self.process.wait()
        values = {}
        with open(self.out) as f:
            for line in f:
                fields = line.strip().split(",")
                if len(fields) > 2 and fields[2] in self.EVENTS:
                    try:
                        values[fields[2]] = float(fields[0])
                    except ValueError:
                        pass
        os.unlink(self.out)
        return values


def tree_size(tree):
    """The tree's files, their bytes, and how many of them have more than one
    link (a tree copied with cp -al shares its inodes with the copy)."""
    files, total, linked = 0, 0, 0
    for top, _, names in os.walk(tree):
        for name in names:
            files += 1
            status = os.lstat(os.path.join(top, name))
            total += status.st_size
            if stat.S_ISREG(status.st_mode) and status.st_nlink > 1:
                linked += 1
    return files, total, linked


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--load", required=True, help="the load client e2e_load")
    parser.add_argument("--host", required=True, help="the built host Tollimer")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--streams", type=int, default=4)
    parser.add_argument("--dir", default=None, help="where the private directory is made")
    parser.add_argument("--tiny", action="store_true", help="a tiny tree, one run")
    parser.add_argument("--tree-args", default="", help="make_tree.py's options")
    parser.add_argument("--appliance", default=APPLIANCE, help="the stand-in's directory")
    parser.add_argument("--tree", default=None, help="a kept tree to back up")
    parser.add_argument("--full-only", action="store_true", help="only the full backups")
    parser.add_argument("--backups-only", action="store_true", help="no restores")
    parser.add_argument("--no-single", action="store_true", help="no one-stream series")
    parser.add_argument("--agent-only", action="store_true",
                        help="no rsync and no restic: for comparing two builds with"
                             " --compare-host quickly; the ratios need the references")
    parser.add_argument("--profile", default=None,
                        help="perf record -g and thread states of the first full backup here"
                        " (and of its unchanged re-run in unchanged/)")
    parser.add_argument("--perf", action="store_true",
                        help="perf stat of the host in every agent step")
    parser.add_argument("--compare-host", default=None,
                        help="a second host build, alternated with --host in every run")
    parser.add_argument("--compare-load", default=None,
                        help="the load client of the second build (default --load)")
    parser.add_argument("--strace", action="store_true",
                        help="count the system calls of the first run's unchanged re-run (the"
                        " host's) and of its rsync -an and rsync -anX (the client's) with"
                        " strace -c -f")
    args = parser.parse_args()
    if args.tiny:
        args.runs = 1
    tree_args = args.tree_args.split() if args.tree_args else (
        ["--small", "300", "--big", "1", "--big-size", str(3 << 20)] if args.tiny else [])

    base = tempfile.mkdtemp(prefix="zyn-e2e.", dir=args.dir)
    os.chmod(base, 0o700)
    env = dict(os.environ)
    env.setdefault("RESTIC_PASSWORD", secrets.token_hex(16))
    hosts = []
    try:
        if args.tree:
            tree = os.path.abspath(args.tree)
        else:
            tree = os.path.join(base, "tree")
            step("tree")
            subprocess.run([sys.executable, "-B", MAKE_TREE, tree] + tree_args, check=True,
                           stdout=subprocess.DEVNULL)
        files, total, linked = tree_size(tree)
        if linked:
            # The agent looks up the file system's identity of every file
            # with hard links: such a tree measures that path as well.
            step("note: %d of the tree's %d files have more than one link" % (linked, files))
        if args.profile:
            os.makedirs(args.profile, exist_ok=True)
        ca = os.path.join(base, "ca")
        standin = os.path.join(args.appliance, "standin.py")
        subprocess.run([sys.executable, "-B", standin, "make-ca", ca], check=True,
                       stdout=subprocess.DEVNULL, cwd="/")

        # Each full backup starts with no agent database: a host of its own
        # (with --tiny one host for every run, each series under a client id
        # of its own, which gives it a database of its own).
        series = [0]

        def host(program=None):
            series[0] += 1
            if args.tiny and hosts:
                return hosts[0]
            h = Host(program or args.host, base, ca, standin)
            hosts.append(h)
            return h

        def client():
            return ["--client-id", "load %d" % series[0]]

        perf_figures = []

        def load(h, mode, store, streams, *more, client_program=None, watch=None,
                 profile=None):
            argv = [client_program or args.load, mode, "--port", str(h.port), "--appliance",
                    h.appliance, "--store", store, "--streams", str(streams)] + list(more)
            if profile:
                # The load client recorded as well, from its start.
                argv = ["perf", "record", "-g", "-F", "499", "-q", "-o",
                        os.path.join(profile, "load.perf.data"), "--"] + argv
            step("agent %s, %d streams" % (mode, streams))
            h.reset_peak()
            stat = PerfStat(h.process.pid, base) if args.perf and watch else None
            seconds, out = timed(argv)
            if stat:
                values = stat.stop()
                name = watch
                perf_figures.append(name)
                f.add(name + " cpu", values.get("task-clock", 0) / 1000)
                f.add(name + " context switches k", values.get("context-switches", 0) / 1000)
                f.add(name + " Ginstructions", values.get("instructions", 0) / 1e9)
                f.add(name + " Gcycles", values.get("cycles", 0) / 1e9)
            return seconds, h.peak_kb(), json.loads(out.decode().strip().splitlines()[-1])

        def waited(out):
            """How long the load client's streams waited for the agent, each."""
            return sum(v for k, v in out.get("waited_us", {}).items()
                       if not k.startswith("(")) / 1e6 / out["streams"]

        def add_waits(out, before, after):
            """That wait split by command, as figures named before + command
            + after."""
            for method, us in sorted(out.get("waited_us", {}).items()):
                if not method.startswith("("):
                    f.add(before + method + after, us / 1e6 / out["streams"])

        def add_phases(out, before, after):
            """Where the load client's time went: before its streams ran, in
            them, after them."""
            for phase in ("setup", "streams", "teardown"):
                f.add(before + phase + after, float(out.get(phase + "_s", "nan")))

        def fresh(name):
            path = os.path.join(base, name)
            shutil.rmtree(path, ignore_errors=True)
            return path

        def standin_restore(h, store, tree):
            drivers = os.path.join(args.appliance, "standin", "drivers.py")
            checker = os.path.join(args.appliance, "check_tree.py")
            if not (os.path.exists(drivers) and os.path.exists(checker)):
                step("no stand-in drivers and checker in %s: its restore is left out"
                     % args.appliance)
                return
            step("the stand-in's restore from the load client's store")
            target = fresh("restore.standin")
            subprocess.run([sys.executable, "-B", "-c", STANDIN_RESTORE, args.appliance,
                            h.appliance, str(h.port), store, target], check=True, cwd="/")
            checked = subprocess.run([sys.executable, "-B", checker, tree, target],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd="/")
            verdict = checked.stdout.decode(errors="replace").strip().splitlines()
            if checked.returncode != 0:
                raise RuntimeError("the checker refused the stand-in's restore:\n" +
                                   "\n".join(verdict[-20:]))
            print("stand-in restore from the load client's store: " + verdict[-1])
            shutil.rmtree(target)

        def drop(h):
            if not args.tiny:
                h.stop()
                hosts.remove(h)

        # The check: a backup that hashes everything again, its restore
        # compared with the tree.
        h = host()
        store = fresh("store.check")
        _, _, checked = load(h, "backup", store, args.streams, "--root", tree, "--check",
                              *client())
        target = fresh("restore.check")
        load(h, "restore", store, args.streams, "--target", target)
        diff = subprocess.run(["diff", "-r", "--no-dereference", tree, target],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if diff.returncode != 0:
            raise RuntimeError("the restore differs from the tree:\n" +
                               diff.stdout.decode(errors="replace")[-3000:])
        if checked["bytes"] != total:
            raise RuntimeError("the check backup received %d bytes of %d" % (checked["bytes"],
                                                                              total))
        drop(h)
        shutil.rmtree(store)
        shutil.rmtree(target)

        md5 = openssl_rate("md5")
        sha1 = openssl_rate("sha1")
        core_rate = 1 / (1 / md5 + 1 / sha1)

        f = Figures()
        traced = {}
        verified = False
        builds = [("", args.host, args.load)]
        if args.compare_host:
            builds.append(("before ", args.compare_host, args.compare_load or args.load))
        series_list = [(args.streams, "")] if args.no_single else [(args.streams, ""),
                                                                   (1, " 1 stream")]
        def report_run(run_number):
            """One line with every figure of the run just ended."""
            step("run %d: %s" % (run_number + 1, ", ".join(
                "%s %.3f" % (name, values[-1]) for name, values in f.values.items())))

        for run_number in range(args.runs):
            # The builds alternate; which goes first alternates too.
            order = builds if run_number % 2 == 0 else list(reversed(builds))
            for streams, tag, prefix, program, client_program in [
                    (streams, tag) + build for streams, tag in series_list for build in order]:
                h = host(program)
                store = fresh("store")
                warm(tree)
                profiled = None
                if args.profile and run_number == 0 and not tag and not prefix:
                    profiled = (PerfRecord(h.process.pid, args.profile),
                                ThreadStates(h.process.pid))
                seconds, peak, out = load(h, "backup", store, streams, "--root", tree, *client(),
                                          client_program=client_program,
                                          watch=prefix + "agent full" + tag,
                                          profile=args.profile if profiled else None)
                if profiled:
                    report = profiled[0].stop()
                    states = profiled[1].stop()
                    with open(os.path.join(args.profile, "threads.txt"), "w") as out_file:
                        out_file.write(states)
                    perf_report(os.path.join(args.profile, "load.perf.data"),
                                os.path.join(args.profile, "load.txt"))
                    step("profile in %s:\n%s%s" % (args.profile, states,
                                                    "\n".join(report.splitlines()[:60])))
                f.add(prefix + "agent full" + tag, seconds)
                f.add(prefix + "agent full peak MB" + tag, peak / 1024)
                f.add(prefix + "load client full cpu" + tag, float(out["cpu_s"]))
                f.add(prefix + "load client full wall" + tag, float(out["wall_s"]))
                # How long a stream waited for the agent's replies.
                f.add(prefix + "load client full waited per stream" + tag, waited(out))
                # How long a stream waited for its store writer: above a few
                # tenths of a second the load client limits the run.
                f.add(prefix + "load client full writer wait per stream" + tag,
                      out.get("waited_us", {}).get("(store writer)", 0) / 1e6 / streams)
                # The wait for the agent split by command.
                add_waits(out, prefix + "  waited for ", tag)
                if not args.full_only:
                    warm(tree)
                    tracer = None
                    if args.strace and run_number == 0 and not tag and not prefix:
                        tracer = Strace(h.process.pid, base)
                    profiled = None
                    if args.profile and run_number == 0 and not tag and not prefix:
                        unchanged_dir = os.path.join(args.profile, "unchanged")
                        os.makedirs(unchanged_dir, exist_ok=True)
                        profiled = (PerfRecord(h.process.pid, unchanged_dir),
                                    ThreadStates(h.process.pid))
                    seconds, peak, out = load(h, "backup", store, streams, "--root", tree,
                                              *client(), client_program=client_program,
                                              watch=prefix + "agent unchanged" + tag)
                    if tracer:
                        traced["agent"] = tracer.stop()
                        traced["agent all"] = tracer.all_calls
                    if profiled:
                        report = profiled[0].stop()
                        states = profiled[1].stop()
                        with open(os.path.join(unchanged_dir, "threads.txt"), "w") as out_file:
                            out_file.write(states)
                        step("unchanged re-run's profile in %s:\n%s%s"
                             % (unchanged_dir, states, "\n".join(report.splitlines()[:60])))
                    if out["bytes"] != 0:
                        raise RuntimeError("the unchanged re-run received %d bytes"
                                           % out["bytes"])
                    f.add(prefix + "agent unchanged" + tag, seconds)
                    f.add(prefix + "agent unchanged peak MB" + tag, peak / 1024)
                    f.add(prefix + "load client unchanged cpu" + tag, float(out["cpu_s"]))
                    add_phases(out, prefix + "load client unchanged ", tag)
                    f.add(prefix + "load client unchanged requests per stream" + tag,
                          out.get("requests", 0) / streams)
                    f.add(prefix + "load client unchanged waited per stream" + tag, waited(out))
                    add_waits(out, prefix + "  unchanged waited for ", tag)
                target = fresh("restore")
                if not (args.full_only or args.backups_only):
                    seconds, peak, out = load(h, "restore", store, streams, "--target", target,
                                              client_program=client_program,
                                              watch=prefix + "agent restore" + tag)
                    f.add(prefix + "agent restore" + tag, seconds)
                    f.add(prefix + "agent restore peak MB" + tag, peak / 1024)
                    f.add(prefix + "load client restore cpu" + tag, float(out["cpu_s"]))
                    add_phases(out, prefix + "load client restore ", tag)
                    add_waits(out, prefix + "  restore waited for ", tag)
                if not verified:
                    step("verifying the store")
                    verify_store(store, tree)
                    if not (args.full_only or args.backups_only):
                        standin_restore(h, store, tree)
                    verified = True
                drop(h)
                shutil.rmtree(target, ignore_errors=True)
                shutil.rmtree(store)

            if args.agent_only:
                report_run(run_number)
                continue

            # rsync: the full copy to the daemon, the unchanged dry run, the
            # copy back into a fresh directory.
            step("rsync")
            module = fresh("rsync.module")
            os.mkdir(module, 0o700)
            warm(tree)
            daemon = RsyncDaemon(base, module, Peaks())
            seconds, _ = timed(["rsync", "-a", "--whole-file", tree + "/", daemon.url()],
                               peaks=daemon.peaks)
            f.add("rsync full", seconds)
            f.add("rsync full peak MB", daemon.stop())
            if args.full_only:
                shutil.rmtree(module)
                module = None
            else:
                warm(tree)
                daemon = RsyncDaemon(base, module, Peaks())
            if module:
                seconds, _ = timed(["rsync", "-an", tree + "/", daemon.url()],
                                   peaks=daemon.peaks)
                if args.strace and run_number == 0:
                    # -X: the same walk reading each entry's extended
                    # attributes, which the agent's metadata holds.
                    for who, options in (("rsync", "-an"), ("rsync -X", "-anX")):
                        out = tempfile.mktemp(prefix="strace.", dir=base)
                        subprocess.run(["strace", "-c", "-f", "-o", out, "rsync", options,
                                        tree + "/", daemon.url()], check=True,
                                       stdout=subprocess.DEVNULL)
                        with open(out) as table:
                            traced[who] = table.read()
                f.add("rsync -an unchanged", seconds)
                f.add("rsync unchanged peak MB", daemon.stop())
            if module and not args.backups_only:
                target = fresh("rsync.restore")
                daemon = RsyncDaemon(base, module, Peaks())
                start = time.monotonic()
                timed(["rsync", "-a", "--whole-file", daemon.url(), target + "/"],
                      peaks=daemon.peaks)
                sync_fs(target)
                f.add("rsync restore", time.monotonic() - start)
                f.add("rsync restore peak MB", daemon.stop())
                shutil.rmtree(target)
            if module:
                shutil.rmtree(module)

            # restic: a new repository, two backups, a restore.
            step("restic")
            repo = fresh("restic.repo")
            subprocess.run(["restic", "init", "--repo", repo], env=env, check=True,
                           stdout=subprocess.DEVNULL)
            warm(tree)
            peaks = Peaks()
            seconds, _ = timed(["restic", "backup", "--repo", repo, "--quiet", tree], env=env,
                               peaks=peaks)
            f.add("restic full", seconds)
            f.add("restic full peak MB", peaks.stop_mb())
            if not args.full_only:
                warm(tree)
                peaks = Peaks()
                seconds, _ = timed(["restic", "backup", "--repo", repo, "--quiet", tree],
                                   env=env, peaks=peaks)
                f.add("restic unchanged", seconds)
                f.add("restic unchanged peak MB", peaks.stop_mb())
            if not (args.full_only or args.backups_only):
                target = fresh("restic.restore")
                peaks = Peaks()
                start = time.monotonic()
                timed(["restic", "restore", "--repo", repo, "latest", "--target", target,
                       "--quiet"], env=env, peaks=peaks)
                sync_fs(target)
                f.add("restic restore", time.monotonic() - start)
                f.add("restic restore peak MB", peaks.stop_mb())
                shutil.rmtree(target)
            report_run(run_number)
            shutil.rmtree(repo)

        print("tree: %d files, %d bytes; %d runs; %d streams (and 1); load average %s"
              % (files, total, args.runs, args.streams, os.getloadavg()))
        print("one core MD5 %.0f MB/s, SHA-1 %.0f MB/s, both %.0f MB/s: %.2f s for the tree"
              % (md5 / 1e6, sha1 / 1e6, core_rate / 1e6, total / core_rate))
        if traced and "rsync" in traced:
            entries = files + sum(len(d) for _, d, _ in os.walk(tree)) + 1
            for who in ("agent", "rsync", "rsync -X"):
                print("strace -c -f, %s, unchanged re-run:\n%s" % (who, traced[who]))
            agent_calls, rsync_calls = strace_calls(traced["agent"]), strace_calls(traced["rsync"])
            # The calls strace could not name count too.
            if traced.get("agent all"):
                agent_calls = max(agent_calls, traced["agent all"])
            print("system calls per entry without futex and epoll_wait (%d entries): agent %.2f,"
                  " rsync -an client %.2f, ratio %.2f (<= 2.0)"
                  % (entries, agent_calls / entries, rsync_calls / entries,
                     agent_calls / max(rsync_calls, 1)))
            xattr_calls = strace_calls(traced["rsync -X"])
            print("  rsync -anX client (extended attributes read too) %.2f, agent / it %.2f"
                  % (xattr_calls / entries, agent_calls / max(xattr_calls, 1)))
        print("%-34s %10s %10s %10s" % ("figure", "median", "min", "max"))
        for name in f.values:
            unit = "MB" if "peak" in name else ("" if name in perf_figures or " k" in name or
                                                "requests" in name or
                                                " G" in name else "s")
            print(f.line(name, unit))

        def ratio(a, b):
            if a not in f.values or b not in f.values:
                return float("nan")
            return f.median(a) / f.median(b)

        print("ratios (medians; aims in brackets):")
        for prefix, _, _ in builds:
            name = (prefix or "this build ").strip()
            full = f.median(prefix + "agent full")
            rate = total / full
            print("  %s full: agent / rsync %.2f (< 1.0); agent / restic %.2f; agent rate %.0f"
                  " MB/s = %.2f x one core MD5+SHA-1 (>= 0.8); 1 stream: agent / rsync %.2f"
                  % (name, ratio(prefix + "agent full", "rsync full"),
                     ratio(prefix + "agent full", "restic full"), rate / 1e6, rate / core_rate,
                     ratio(prefix + "agent full 1 stream", "rsync full")))
            if not args.full_only:
                print("  %s unchanged: agent / restic %.2f (< 1.0); agent / rsync -an %.2f"
                      " (<= 2.0); 1 stream: agent / restic %.2f"
                      % (name, ratio(prefix + "agent unchanged", "restic unchanged"),
                         ratio(prefix + "agent unchanged", "rsync -an unchanged"),
                         ratio(prefix + "agent unchanged 1 stream", "restic unchanged")))
            if not (args.full_only or args.backups_only):
                print("  %s restore: agent / rsync %.2f (< 1.0); agent / restic %.2f; 1 stream:"
                      " agent / rsync %.2f"
                      % (name, ratio(prefix + "agent restore", "rsync restore"),
                         ratio(prefix + "agent restore", "restic restore"),
                         ratio(prefix + "agent restore 1 stream", "rsync restore")))
        if args.compare_host:
            for what in ("full", "unchanged", "restore"):
                if "before agent " + what in f.values:
                    print("  this build / before, %s: %.3f (paired: median of per-run ratios"
                          " %.3f)" % (what, ratio("agent " + what, "before agent " + what),
                                      statistics.median(
                                          a / b for a, b in zip(f.values["agent " + what],
                                                                f.values["before agent " +
                                                                         what]))))
        print("  load client: full cpu %.2f s of %.2f s wall"
              % (f.median("load client full cpu"), f.median("load client full wall")))
        return 0
    finally:
        for h in hosts:
            h.stop()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
