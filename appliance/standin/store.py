"""The appliance's store: data addressed by hash and the catalogue of what
each object backed up (the format is STORE.md's, shared with the load
client).

One Store is used by several stream threads at once: every method takes
the store's lock, and the catalogue is one SQLite connection.
"""

import hashlib
import os
import sqlite3
import threading

SCHEMA = """
CREATE TABLE IF NOT EXISTS objects (
  id INTEGER PRIMARY KEY,
  client_id TEXT NOT NULL,
  name TEXT NOT NULL,
  next_database_id INTEGER NOT NULL DEFAULT 1,
  UNIQUE (client_id, name));
CREATE TABLE IF NOT EXISTS files (
  object INTEGER NOT NULL,
  database_id INTEGER NOT NULL,
  path BLOB NOT NULL,
  is_directory INTEGER NOT NULL,
  backup_session_time INTEGER NOT NULL,
  metadata_size INTEGER NOT NULL,
  metadata_hash TEXT NOT NULL,
  data_hash TEXT,
  PRIMARY KEY (object, database_id),
  UNIQUE (object, path));
CREATE TABLE IF NOT EXISTS commits (
  object INTEGER NOT NULL,
  backup_session_time INTEGER NOT NULL,
  stream_id TEXT NOT NULL,
  commit_id TEXT NOT NULL,
  PRIMARY KEY (object, backup_session_time, stream_id));
CREATE TABLE IF NOT EXISTS metadata (
  hash TEXT PRIMARY KEY,
  text BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS streams (
  hash TEXT PRIMARY KEY,
  size INTEGER NOT NULL,
  pieces TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS backups (
  id INTEGER PRIMARY KEY,
  object INTEGER NOT NULL,
  session_time INTEGER NOT NULL,
  root BLOB NOT NULL,
  state TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS entries (
  backup INTEGER NOT NULL,
  path BLOB NOT NULL,
  database_id INTEGER NOT NULL,
  is_directory INTEGER NOT NULL,
  metadata_hash TEXT NOT NULL,
  data_hash TEXT,
  PRIMARY KEY (backup, path));
"""


def hash_text(data):
    """The agent's hash text of bytes: MD5 then SHA-1, 72 lower-case digits."""
    return hashlib.md5(data).hexdigest() + hashlib.sha1(data).hexdigest()


class StoreError(Exception):
    """Something the agent sent that the store cannot keep."""


class Store:
    def __init__(self, directory):
        self.directory = directory
        self.data_dir = os.path.join(directory, "data")
        os.makedirs(self.data_dir, mode=0o700, exist_ok=True)
        self._lock = threading.RLock()
        self.db = sqlite3.connect(os.path.join(directory, "catalogue.sqlite"),
                                  check_same_thread=False, isolation_level=None)
        self.db.execute("PRAGMA journal_mode=WAL")
        self.db.executescript(SCHEMA)
        self._tmp = 0

    def close(self):
        with self._lock:
            self.db.close()

    # Data.
    def data_path(self, digest):
        if len(digest) != 72 or any(c not in "0123456789abcdef" for c in digest):
            raise StoreError("not a hash text: %r" % (digest,))
        return os.path.join(self.data_dir, digest[:2], digest)

    def has_data(self, digest):
        return os.path.exists(self.data_path(digest))

    def put_data(self, digest, data, verify=True):
        """Keeps the bytes of one data piece under its hash text."""
        if verify and hash_text(data) != digest:
            raise StoreError("data piece does not match its hash %s" % digest)
        path = self.data_path(digest)
        if os.path.exists(path):
            return False
        os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
        with self._lock:
            self._tmp += 1
            tmp = os.path.join(os.path.dirname(path), ".tmp-%d-%d" % (os.getpid(), self._tmp))
        with open(tmp, "wb") as f:
            f.write(data)
        os.rename(tmp, path)
        return True

    def get_data(self, digest):
        with open(self.data_path(digest), "rb") as f:
            return f.read()

    # Objects.
    def object_id(self, client_id, name):
        with self._lock:
            self.db.execute("INSERT OR IGNORE INTO objects (client_id, name) VALUES (?, ?)",
                            (client_id, name))
            return self.db.execute("SELECT id FROM objects WHERE client_id = ? AND name = ?",
                                   (client_id, name)).fetchone()[0]

    def take_database_id(self, obj):
        with self._lock:
            self.db.execute("BEGIN IMMEDIATE")
            (value,) = self.db.execute("SELECT next_database_id FROM objects WHERE id = ?",
                                       (obj,)).fetchone()
            self.db.execute("UPDATE objects SET next_database_id = ? WHERE id = ?",
                            (value + 1, obj))
            self.db.execute("COMMIT")
            return value

    def commits(self, obj):
        """The confirmed commit records as the agent's JSON form."""
        with self._lock:
            rows = self.db.execute(
                "SELECT backup_session_time, stream_id, commit_id FROM commits WHERE object = ?"
                " ORDER BY backup_session_time, stream_id", (obj,)).fetchall()
        return [{"backup_session_time": t, "stream_id": s, "commit_id": c} for t, s, c in rows]

    def confirm_commit(self, obj, session_time, stream_id, commit_id):
        """A commit's reply arrived: its record replaces the stream's, and the
        records of other sessions go (the agent keeps the newest session's)."""
        with self._lock:
            self.db.execute("BEGIN IMMEDIATE")
            self.db.execute("DELETE FROM commits WHERE object = ? AND backup_session_time != ?",
                            (obj, session_time))
            self.db.execute("INSERT OR REPLACE INTO commits VALUES (?, ?, ?, ?)",
                            (obj, session_time, stream_id, commit_id))
            self.db.execute("COMMIT")

    def set_commits(self, obj, records):
        with self._lock:
            self.db.execute("BEGIN IMMEDIATE")
            self.db.execute("DELETE FROM commits WHERE object = ?", (obj,))
            for r in records:
                self.db.execute("INSERT OR REPLACE INTO commits VALUES (?, ?, ?, ?)",
                                (obj, r["backup_session_time"], r["stream_id"], r["commit_id"]))
            self.db.execute("COMMIT")

    # Groups.
    def apply_entry(self, obj, database_id, path, is_directory, session_time, metadata_text,
                    metadata_hash, stream):
        """One group's entry: its metadata, its data stream (hash, size, piece
        hashes) when it has one, and its files row, in one transaction."""
        with self._lock:
            self.db.execute("BEGIN IMMEDIATE")
            try:
                self.db.execute("INSERT OR IGNORE INTO metadata VALUES (?, ?)",
                                (metadata_hash, metadata_text))
                data_hash = None
                if stream is not None:
                    data_hash, size, pieces = stream
                    self.db.execute("INSERT OR IGNORE INTO streams VALUES (?, ?, ?)",
                                    (data_hash, size, " ".join(pieces)))
                self.db.execute(
                    "DELETE FROM files WHERE object = ? AND (path = ? OR database_id = ?)",
                    (obj, path, database_id))
                self.db.execute("INSERT INTO files VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                                (obj, database_id, path, int(is_directory), session_time,
                                 len(metadata_text), metadata_hash, data_hash))
                self.db.execute("COMMIT")
            except BaseException:
                self.db.execute("ROLLBACK")
                raise

    def remove_entry(self, obj, database_id, path):
        with self._lock:
            if database_id:
                self.db.execute("DELETE FROM files WHERE object = ? AND database_id = ?",
                                (obj, database_id))
            else:
                self.db.execute("DELETE FROM files WHERE object = ? AND path = ?", (obj, path))

    def files(self, obj):
        """The object's file records: (path, is_directory, session time,
        metadata size, database id, metadata hash, data hash)."""
        with self._lock:
            return self.db.execute(
                "SELECT path, is_directory, backup_session_time, metadata_size, database_id,"
                " metadata_hash, data_hash FROM files WHERE object = ? ORDER BY path",
                (obj,)).fetchall()

    # Backups.
    def begin_backup(self, obj, session_time, root):
        with self._lock:
            cursor = self.db.execute(
                "INSERT INTO backups (object, session_time, root, state)"
                " VALUES (?, ?, ?, 'running')", (obj, session_time, root))
            return cursor.lastrowid

    def complete_backup(self, backup):
        """The backup's entries: the object's files below its root, now."""
        with self._lock:
            self.db.execute("BEGIN IMMEDIATE")
            obj, root = self.db.execute("SELECT object, root FROM backups WHERE id = ?",
                                        (backup,)).fetchone()
            prefix = root.rstrip(b"/") + b"/"
            rows = self.db.execute(
                "SELECT path, database_id, is_directory, metadata_hash, data_hash FROM files"
                " WHERE object = ?", (obj,)).fetchall()
            for path, dbid, isdir, mhash, dhash in rows:
                if path == root or path.startswith(prefix):
                    self.db.execute("INSERT OR REPLACE INTO entries VALUES (?, ?, ?, ?, ?, ?)",
                                    (backup, path, dbid, isdir, mhash, dhash))
            self.db.execute("UPDATE backups SET state = 'complete' WHERE id = ?", (backup,))
            self.db.execute("COMMIT")

    def backups(self):
        with self._lock:
            return self.db.execute(
                "SELECT b.id, o.client_id, o.name, b.session_time, b.root, b.state"
                " FROM backups b JOIN objects o ON o.id = b.object ORDER BY b.id").fetchall()

    def backup_row(self, backup):
        with self._lock:
            return self.db.execute(
                "SELECT b.id, o.client_id, o.name, b.session_time, b.root, b.state, b.object"
                " FROM backups b JOIN objects o ON o.id = b.object WHERE b.id = ?",
                (backup,)).fetchone()

    def entries(self, backup):
        """(path, database id, is_directory, metadata text, metadata hash,
        data hash, data size, data piece hashes) of each entry of a backup."""
        with self._lock:
            rows = self.db.execute(
                "SELECT e.path, e.database_id, e.is_directory, m.text, e.metadata_hash,"
                " e.data_hash, s.size, s.pieces FROM entries e"
                " JOIN metadata m ON m.hash = e.metadata_hash"
                " LEFT JOIN streams s ON s.hash = e.data_hash"
                " WHERE e.backup = ? ORDER BY e.path", (backup,)).fetchall()
        return [(p, d, bool(i), t, mh, dh, s, pieces.split() if pieces else [])
                for p, d, i, t, mh, dh, s, pieces in rows]
