"""The appliance's jobs: backup, restore and listing of a directory tree
through the file-systems object, over as many authenticated connections as
streams, with the data kept in a Store.

A Peer makes authenticated connections (TLS with the pairing certificate,
a reconnect session each). Every driver returns a plain result object with
what it counted, so that tests and the program can judge it.
"""

import hashlib
import json
import os
import threading
import uuid

from . import certs, client, commands, frame, jobpath
from .store import Store, StoreError, hash_text

OUT_OF_SYNC = 516
INVALID_PARAM = 58
STATUS_NEEDS_ID = ("new", "dir_to_file", "file_to_dir")
# A reply carries the pieces the agent held back from its previous batch
# (data, end, remove, and the metadata of groups without data), then the
# pieces its new batch made ready. A stream's batches hand out ascending
# group ids, so once the held pieces of a batch have come, every group of that
# batch has been seen.
HELD_KINDS = ("data", "end", "remove")


def _held(piece):
    kind = piece["piece_type"]
    return kind in HELD_KINDS or (kind == "group_metadata" and piece.get("group_end") is True)


class Peer:
    """Where the agent is and who the appliance is."""

    def __init__(self, directory, host="127.0.0.1", port=5120, suite=client.DEFAULT_SUITE):
        self.directory = directory
        self.host = host
        self.port = port
        self.suite = suite

    def identity(self):
        qov = os.path.join(self.directory, "qov.crt")
        if os.path.exists(qov):
            return certs.Identity.load(qov, os.path.join(self.directory, "qov.key")), True
        return certs.Identity.load(os.path.join(self.directory, "appliance.crt"),
                                   os.path.join(self.directory, "appliance.key")), False

    def connect(self):
        identity, paired = self.identity()
        context = client.tls_context(identity.cert_path, identity.key_path, self.suite)
        conn = client.Connection(self.host, self.port, context)
        try:
            if not paired and not commands.authenticate(conn, identity):
                raise RuntimeError("the agent refused the appliance certificate")
            commands.reconnect_new(conn)
        except BaseException:
            conn.close()
            raise
        return conn

    def pair(self):
        identity, paired = self.identity()
        if paired:
            return
        conn = self.connect()
        try:
            commands.pair(conn, self.directory)
        finally:
            conn.close()


def _job(conn, params):
    reply = conn.call("job_create", params)
    return reply.result["job_id"], reply.result.get("session_time", 0)


def _object_id(conn, job):
    return conn.call("object_id_get", {
        "job_id": job, "path": {"components": [jobpath.component(*jobpath.FILE_SYSTEMS)]}
    }).result["object_id"]


def parse_metadata(text):
    """(metadata dict, path bytes, is_directory) of a metadata text."""
    metadata = json.loads(text)
    components = jobpath.parse_text(metadata["job_paths"][0])
    path, is_directory = jobpath.file_path(components)
    return metadata, path, is_directory


class _Group:
    __slots__ = ("group_id", "status", "database_id", "path", "is_directory", "metadata_text",
                 "metadata_hash", "pieces", "stream")

    def __init__(self, piece):
        self.group_id = piece["group_id"]
        self.status = piece["file_status"]
        self.database_id = piece["database_id"]
        self.metadata_text = piece["metadata"].encode("utf-8", "surrogateescape")
        self.metadata_hash = piece["hash"]
        _, self.path, self.is_directory = parse_metadata(piece["metadata"])
        self.pieces = []
        self.stream = None


def _abandon(conn, job, destroyed):
    """A job that failed half-way is destroyed, so that it holds no object."""
    if job is None or destroyed or conn.closed:
        return
    try:
        conn.call("job_destroy", {"job_id": job}, check=False, timeout=60)
    except (client.ConnectionClosed, TimeoutError):
        pass


class BackupResult:
    def __init__(self):
        self.lock = threading.Lock()
        self.job_id = None
        self.session_time = 0
        self.backup = None
        self.statuses = {}        # path -> file status of its group
        self.removed = []         # (group id, path, stream id) in order of arrival
        self.excluded = []
        self.errors = []          # (piece type, path, error)
        self.bytes_received = 0   # data piece bytes that came over the wire
        self.redundant_bytes = 0  # of them, bytes of pieces named in skip_hashes
        self.confirmed = {}       # path -> database id (None: removed) of committed groups
        self.pieces_skipped = 0   # data pieces named in skip_hashes
        self.hashes_verified = 0
        self.commits = 0
        self.rebuilt = False
        self.stats = None
        self.object_doc = None
        self.object_doc_sha1 = None
        self.warnings = []
        self.streams = []

    def count(self, status):
        return sum(1 for s in self.statuses.values() if s == status)


class _BackupStream:
    """One stream's pull loop on its own connection."""

    def __init__(self, backup, conn, stream_id):
        self.b = backup
        self.conn = conn
        self.stream_id = stream_id
        self.open = {}
        self.max_group = 0
        self.committed = 0
        self.requests = 0
        self.sent_skip = set()
        self.seen = 0        # every group up to this one has been seen
        self.last_ready = 0  # the highest group among the last reply's ready pieces
        self.applied = []  # (group id, path, database id or None for a removal), uncommitted

    def params(self, **more):
        p = {"job_id": self.b.job, "object_id": self.b.object_id, "stream_id": self.stream_id}
        p.update(more)
        return p

    def run(self):
        skip = []
        while True:
            self.sent_skip = set(skip)
            reply = self.conn.call("stream_pieces_get", self.params(skip_hashes=skip),
                                   timeout=self.b.timeout)
            self.requests += 1
            result = reply.result
            skip = []
            ids = []
            with self.b.result.lock:
                self.b.result.warnings.extend(result.get("warnings", []))
            held_max, ready_max, in_ready = 0, 0, False
            for piece in result.get("pieces", []):
                in_ready = in_ready or not _held(piece)
                if in_ready:
                    ready_max = max(ready_max, piece["group_id"])
                else:
                    held_max = max(held_max, piece["group_id"])
                self.piece(frame.resolve(piece, reply.blobs), skip, ids)
            self.seen = max(self.seen, self.last_ready, held_max)
            self.last_ready = ready_max
            if ids:
                self.conn.call("stream_set_database_ids", self.params(database_ids=ids),
                               timeout=self.b.timeout)
                for group in list(self.open.values()):
                    self.try_apply(group)
            if self.b.progress:
                self.b.progress(self.b)
            done = result.get("no_more_files") is True
            # A reply that asks for a commit or ends holds nothing back: every
            # group up to the highest is in the stand-in's hands. Between them
            # the stream commits what its previous batches made, now and then
            # (a group the agent still holds has no database id yet and must
            # not be committed).
            if result.get("commit_required") or done:
                self.commit(self.max_group)
            elif self.b.commit_every and self.requests % self.b.commit_every == 0:
                self.commit(self.seen)
            if done:
                if self.open:
                    raise StoreError("stream %s ended with open groups %r"
                                     % (self.stream_id, sorted(self.open)))
                return

    def piece(self, piece, skip, ids):
        kind = piece["piece_type"]
        group_id = piece["group_id"]
        self.max_group = max(self.max_group, group_id)
        result = self.b.result
        if kind == "group_metadata":
            group = _Group(piece)
            if self.b.verify and hash_text(group.metadata_text) != group.metadata_hash:
                raise StoreError("metadata of %r does not match its hash" % (group.path,))
            group_end = piece.get("group_end") is True
            group.stream = None if group_end else "open"
            if group.status in STATUS_NEEDS_ID:
                group.database_id = self.b.store.take_database_id(self.b.obj)
                ids.append({"group_id": group_id, "database_id": group.database_id})
            self.open[group_id] = group
            with result.lock:
                result.statuses[group.path] = group.status
            if group_end:
                self.try_apply(group)
        elif kind == "begin":
            group = self.open.get(group_id)
            if group is not None:
                group.pieces = []
        elif kind == "hash":
            group = self.open.get(group_id)
            digest = piece["hash"]
            if group is not None:
                group.pieces.append(digest)
            if self.b.store.has_data(digest):
                skip.append(digest)
                with result.lock:
                    result.pieces_skipped += 1
        elif kind == "data":
            data = piece["data"]
            if not isinstance(data, bytes):
                raise StoreError("data piece without its attachment")
            self.b.store.put_data(piece["hash"], data, verify=self.b.verify)
            with result.lock:
                result.bytes_received += len(data)
                if piece["hash"] in self.sent_skip:
                    result.redundant_bytes += len(data)
                if self.b.verify:
                    result.hashes_verified += 1
        elif kind == "end":
            group = self.open.get(group_id)
            if group is None:
                return
            missing = [h for h in group.pieces if not self.b.store.has_data(h)]
            if missing:
                raise StoreError("group %d ended without data %s" % (group_id, missing[0]))
            if self.b.verify:
                self.check_stream(group, piece)
            group.stream = (piece["hash"], piece["size"], list(group.pieces))
            if piece.get("group_end") is True:
                self.try_apply(group)
        elif kind == "remove":
            components = jobpath.parse_json(piece["path"])
            path, _ = jobpath.file_path(components)
            self.b.store.remove_entry(self.b.obj, piece["database_id"], path)
            self.applied.append((group_id, path, None))
            with result.lock:
                result.removed.append((group_id, path, self.stream_id))
        elif kind == "exclude":
            path, _ = jobpath.file_path(jobpath.parse_json(piece["path"]))
            with result.lock:
                result.excluded.append(path)
        elif kind in ("file_error", "enum_error"):
            path, _ = jobpath.file_path(jobpath.parse_json(piece["path"]))
            group = self.open.pop(group_id, None)
            with result.lock:
                result.errors.append((kind, path, piece.get("error")))

    def check_stream(self, group, end):
        size = 0
        md5, sha1 = hashlib.md5(), hashlib.sha1()
        for digest in group.pieces:
            data = self.b.store.get_data(digest)
            size += len(data)
            md5.update(data)
            sha1.update(data)
        if size != end["size"] or md5.hexdigest() + sha1.hexdigest() != end["hash"]:
            raise StoreError("stream of %r does not match its end piece" % (group.path,))

    def try_apply(self, group):
        if group.stream == "open" or not group.database_id:
            return
        stream = group.stream if isinstance(group.stream, tuple) else None
        self.b.store.apply_entry(self.b.obj, group.database_id, group.path, group.is_directory,
                                 self.b.result.session_time, group.metadata_text,
                                 group.metadata_hash, stream)
        self.applied.append((group.group_id, group.path, group.database_id))
        self.open.pop(group.group_id, None)

    def commit(self, limit):
        """Commits up to limit, or up to the group before the first
        incomplete one (a stream's group ids ascend): every group up to it is
        stored."""
        target = min(limit, min(self.open) - 1) if self.open else limit
        if target <= self.committed:
            return
        commit_id = str(uuid.uuid4())
        pending = self.conn.request("stream_database_commit",
                                    self.params(group_id=target, commit_id=commit_id))
        if self.b.commit_hook:
            self.b.commit_hook(self.b, commit_id)
        pending.wait(self.b.timeout)
        self.committed = target
        self.b.store.confirm_commit(self.b.obj, self.b.result.session_time, self.stream_id,
                                    commit_id)
        with self.b.result.lock:
            self.b.result.commits += 1
            for group_id, path, database_id in self.applied:
                if group_id <= target:
                    self.b.result.confirmed[path] = database_id
        self.applied = [a for a in self.applied if a[0] > target]


class Backup:
    """One backup job of root (bytes) for client_id."""

    def __init__(self, peer, store, client_id, root, streams=4, verify=True, commit_every=4,
                 timeout=600.0):
        self.peer = peer
        self.store = store
        self.client_id = client_id
        self.root = os.path.abspath(root) if isinstance(root, bytes) else os.fsencode(
            os.path.abspath(root))
        self.streams = streams
        self.verify = verify
        self.commit_every = commit_every
        self.timeout = timeout
        self.obj = store.object_id(client_id, jobpath.FILE_SYSTEMS[2])
        self.result = BackupResult()
        self.job = None
        self.object_id = None
        self.hook = None  # called with (stage, backup) at "open"
        self.progress = None  # called with the backup after each reply of a stream
        self.commit_hook = None  # called with (backup, commit id) before the commit's reply is read

    def rebuild(self, conn):
        """Rebuilds the agent's database of the object from the store."""
        base = {"job_id": self.job, "object_id": self.object_id}
        begun = conn.call("object_database_rebuild_begin",
                          dict(base, qov_commits=self.store.commits(self.obj)))
        if begun.result.get("rebuild_needed") is not True:
            return
        rows = []
        for path, isdir, stime, msize, dbid, mhash, _ in self.store.files(self.obj):
            # The agent keeps a directory's path with a "/" at its end.
            shown = path + b"/" if isdir and not path.endswith(b"/") else path
            rows.append({"path": jobpath.name_text(shown), "is_directory": bool(isdir),
                         "backup_session_time": stime, "metadata_size": msize,
                         "database_id": dbid, "metadata_hash": mhash})
            if len(rows) == 1000:
                conn.call("object_database_rebuild_data", dict(base, file_records=rows))
                rows = []
        if rows:
            conn.call("object_database_rebuild_data", dict(base, file_records=rows))
        conn.call("object_database_rebuild_end",
                  dict(base, commit_records=self.store.commits(self.obj)))
        self.result.rebuilt = True

    def begin(self, conn):
        """A new job, begun, and the reply to its object_open (rebuilding
        the agent's database first when it is out of step with the store)."""
        self.job, self.result.session_time = _job(conn, {
            "type": "backup", "client_id": self.client_id, "snapshot_type": "full"})
        self.result.job_id = self.job
        conn.call("job_selections_set", {"job_id": self.job,
                                         "selections": [jobpath.fs_path(self.root)]})
        conn.call("job_begin", {"job_id": self.job}, timeout=self.timeout)
        self.object_id = _object_id(conn, self.job)
        base = {"job_id": self.job, "object_id": self.object_id}
        opened = conn.call("object_open", dict(base, qov_commits=self.store.commits(self.obj)),
                           check=False, timeout=self.timeout)
        if opened.error.is_set and opened.error.ccode == OUT_OF_SYNC:
            self.rebuild(conn)
            opened = conn.call("object_open",
                               dict(base, qov_commits=self.store.commits(self.obj)),
                               check=False, timeout=self.timeout)
        return opened

    def run(self):
        conn = self.peer.connect()
        conns = []
        try:
            opened = self.begin(conn)
            if (opened.error.is_set and opened.error.ccode == INVALID_PARAM
                    and "a new job gets a later one" in opened.error.info):
                # The agent was started again within the second of its last
                # backup, and this job got that second: the next job gets a
                # later one.
                conn.call("job_destroy", {"job_id": self.job})
                opened = self.begin(conn)
            if opened.error.is_set:
                raise client.RemoteCallError(opened)
            base = {"job_id": self.job, "object_id": self.object_id}
            self.result.backup = self.store.begin_backup(self.obj, self.result.session_time,
                                                         self.root)
            if self.hook:
                self.hook("open", self)
            streams = []
            for _ in range(self.streams):
                c = self.peer.connect()
                conns.append(c)
                created = c.call("stream_create", dict(base, buffer_size=1 << 20,
                                                       max_hashes=100, max_files=50))
                streams.append(_BackupStream(self, c, created.result["stream_id"]))
            self.result.streams = [s.stream_id for s in streams]
            failures = []

            def pull(stream):
                try:
                    stream.run()
                except BaseException as e:  # handed to the caller below
                    failures.append(e)

            threads = [threading.Thread(target=pull, args=(s,)) for s in streams]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            if failures:
                raise failures[0]
            self.result.stats = conn.call("object_stats_get", base).result
            for s in streams:
                s.conn.call("stream_close", dict(base, stream_id=s.stream_id))
            closed = conn.call("object_close", dict(base, backup_succeeded=True),
                               timeout=self.timeout).result
            self.result.object_doc = closed.get("object_doc")
            self.result.object_doc_sha1 = closed.get("object_doc_sha1")
            conn.call("job_destroy", {"job_id": self.job})
            self.job_destroyed = True
            self.store.complete_backup(self.result.backup)
            return self.result
        finally:
            for c in conns:
                c.close()
            _abandon(conn, self.job, getattr(self, "job_destroyed", False))
            conn.close()


class RestoreResult:
    def __init__(self):
        self.group_errors = []
        self.groups = 0
        self.bytes_sent = 0
        self.warnings = []
        self.object_doc = None


class _RestoreStream:
    def __init__(self, restore, conn, stream_id):
        self.r = restore
        self.conn = conn
        self.stream_id = stream_id
        self.sequence = 0
        self.group = 0
        self.batch = []
        self.blobs_size = 0

    def send(self, pieces):
        reply = self.conn.call("stream_pieces_send", {
            "job_id": self.r.job, "object_id": self.r.object_id, "stream_id": self.stream_id,
            "pieces": pieces}, timeout=self.r.timeout)
        with self.r.lock:
            self.r.result.group_errors.extend(reply.result.get("group_errors", []))
            self.r.result.warnings.extend(reply.result.get("warnings", []))

    def flush(self):
        if self.batch:
            self.send(self.batch)
            self.batch = []
            self.blobs_size = 0

    def piece(self, kind, subgroup, **fields):
        self.sequence += 1
        p = {"piece_type": kind, "sequence_id": self.sequence, "group_id": self.group,
             "subgroup_id": subgroup}
        p.update(fields)
        self.batch.append(p)
        if len(self.batch) >= 256 or self.blobs_size >= (4 << 20):
            self.flush()

    def entry(self, entry):
        path, dbid, isdir, mtext, mhash, dhash, dsize, pieces = entry
        self.group += 1
        has_stream = dhash is not None
        self.piece("group_metadata", 1, database_id=dbid, metadata=mtext.decode("ascii"),
                   hash=mhash, file_status="new", group_end=not has_stream,
                   source_tag="appliance")
        if has_stream:
            self.piece("begin", 2, data_type=5, stream_type=0, stream_name="", stream_size=0)
            for digest in pieces:
                data = self.r.store.get_data(digest)
                self.blobs_size += len(data)
                with self.r.lock:
                    self.r.result.bytes_sent += len(data)
                self.piece("data", 2, data_type=5, stream_type=0, hash=digest, data=data)
            self.piece("end", 2, data_type=5, stream_type=0, hash=dhash, size=dsize,
                       group_end=True)
        with self.r.lock:
            self.r.result.groups += 1

    def collect(self):
        """Sends what is batched and waits for the last batch's group errors."""
        self.flush()
        self.send([])


class Restore:
    """The entries of one backup restored below target, over several streams."""

    def __init__(self, peer, store, backup, target, streams=4, client_id=None, timeout=600.0,
                 entries=None):
        self.peer = peer
        self.store = store
        self.backup = backup
        self.target = os.fsencode(os.path.abspath(target)) if not isinstance(target, bytes) \
            else target
        self.streams = streams
        self.timeout = timeout
        row = store.backup_row(backup)
        self.client_id = client_id or row[1]
        self.root = row[4]
        self.entries = entries
        self.result = RestoreResult()
        self.lock = threading.Lock()
        self.job = None
        self.object_id = None

    def run(self):
        entries = self.entries if self.entries is not None else self.store.entries(self.backup)
        conn = self.peer.connect()
        conns = []
        try:
            self.job, _ = _job(conn, {"type": "restore", "client_id": self.client_id})
            conn.call("job_selections_set", {"job_id": self.job, "selections": [
                {"components": [jobpath.component(*jobpath.FILE_SYSTEMS)]}]})
            conn.call("job_begin", {"job_id": self.job}, timeout=self.timeout)
            self.object_id = _object_id(conn, self.job)
            base = {"job_id": self.job, "object_id": self.object_id}
            conn.call("object_options_set", dict(base, rename_paths=[{
                "source_is_folder": True, "source": jobpath.name_text(self.root),
                "target": jobpath.name_text(self.target)}]))
            conn.call("object_open", base, timeout=self.timeout)
            streams = []
            for _ in range(self.streams):
                c = self.peer.connect()
                conns.append(c)
                created = c.call("stream_create", dict(base, buffer_size=1 << 20,
                                                       max_hashes=100, max_files=50))
                streams.append(_RestoreStream(self, c, created.result["stream_id"]))
            # Directories first, parents before children (a path sorts
            # before every path below it), on the first stream; then the
            # other entries spread over all streams, the names of one inode
            # together.
            dirs = [e for e in entries if e[2]]
            others = [e for e in entries if not e[2]]
            for e in dirs:
                streams[0].entry(e)
            streams[0].collect()
            buckets = [[] for _ in streams]
            loads = [0] * len(streams)
            by_inode = {}
            for e in others:
                meta = json.loads(e[3])
                key = (meta.get("file_system"), meta.get("inode")) if meta.get("file_system") \
                    else None
                if key is not None and key in by_inode:
                    i = by_inode[key]
                else:
                    i = loads.index(min(loads))
                    if key is not None:
                        by_inode[key] = i
                buckets[i].append(e)
                loads[i] += (e[6] or 0) + 512
            failures = []

            def push(stream, items):
                try:
                    for e in items:
                        stream.entry(e)
                    stream.collect()
                except BaseException as e:
                    failures.append(e)

            threads = [threading.Thread(target=push, args=(s, b)) for s, b in zip(streams, buckets)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            if failures:
                raise failures[0]
            for s in streams:
                s.conn.call("stream_close", dict(base, stream_id=s.stream_id))
            closed = conn.call("object_close", base, timeout=self.timeout).result
            self.result.object_doc = closed.get("object_doc")
            conn.call("job_destroy", {"job_id": self.job})
            self.job_destroyed = True
            return self.result
        finally:
            for c in conns:
                c.close()
            _abandon(conn, self.job, getattr(self, "job_destroyed", False))
            conn.close()


def listing(peer, directory, limit=100, client_id="appliance listing"):
    """Every child of directory (bytes) through "job_listing_enumerate" pages
    of limit: [(name bytes, class_id)]."""
    conn = peer.connect()
    try:
        job, _ = _job(conn, {"type": "listing", "client_id": client_id})
        conn.call("job_begin", {"job_id": job})
        path = jobpath.fs_path(directory)
        children = []
        skip = 0
        while True:
            page = conn.call("job_listing_enumerate",
                             {"job_id": job, "path": path, "skip": skip, "limit": limit})
            got = page.result.get("children", [])
            children.extend((jobpath.name_bytes(c["name"]), c["class_id"]) for c in got)
            skip += len(got)
            if len(got) < limit:
                break
        conn.call("job_destroy", {"job_id": job})
        return children
    finally:
        conn.close()
