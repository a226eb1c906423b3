/*
 * Keeps backup data as files named by their hash and everything about them in an SQLite catalogue.
 * A backup writes data pieces first, then applies the file records that refer to them, and at its
 * end copies the current records under its root into a list of its own, which a restore reads back
 * later. The catalogue has one connection, so the methods that use it after construction take the
 * store's mutex, while data files are handled without it. Failures are raised as exceptions; a
 * failed group of changes is rolled back as a whole.
 */
#include "LoadStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/YError.h"

namespace Load
{
namespace
{
const unsigned int kLogType = 15;

// The line is the caller's __LINE__, so the error points at the check that failed and not at this
// helper.
[[noreturn]] void Fail(unsigned int code, unsigned int line, const std::string& text)
{
    throw Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, kLogType, code, line,
                                     "bench/load/LoadStore", "Store", text);
}

// For failed system calls. The caller hands over the error number, because any cleanup it does
// first may overwrite errno.
[[noreturn]] void FailErrno(int error, unsigned int line, const std::string& text)
{
    throw Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_ERRNO, kLogType, error, line,
                                     "bench/load/LoadStore", "Store", text);
}

// The files table holds the current state of an object, with both the database id and the path
// unique within it. The entries table holds a copy per backup, so later changes to files leave
// recorded backups as they were. Metadata and streams are keyed by hash and shared: files and
// entries name them by that key.
const char kSchema[] = R"SQL(
CREATE TABLE IF NOT EXISTS objects (
  id INTEGER PRIMARY KEY, client_id TEXT NOT NULL, name TEXT NOT NULL,
  next_database_id INTEGER NOT NULL DEFAULT 1, UNIQUE (client_id, name));
CREATE TABLE IF NOT EXISTS files (
  object INTEGER NOT NULL, database_id INTEGER NOT NULL, path BLOB NOT NULL,
  is_directory INTEGER NOT NULL, backup_session_time INTEGER NOT NULL,
  metadata_size INTEGER NOT NULL, metadata_hash TEXT NOT NULL, data_hash TEXT,
  PRIMARY KEY (object, database_id), UNIQUE (object, path));
CREATE TABLE IF NOT EXISTS commits (
  object INTEGER NOT NULL, backup_session_time INTEGER NOT NULL, stream_id TEXT NOT NULL,
  commit_id TEXT NOT NULL, PRIMARY KEY (object, backup_session_time, stream_id));
CREATE TABLE IF NOT EXISTS metadata (hash TEXT PRIMARY KEY, text BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS streams (
  hash TEXT PRIMARY KEY, size INTEGER NOT NULL, pieces TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS backups (
  id INTEGER PRIMARY KEY, object INTEGER NOT NULL, session_time INTEGER NOT NULL,
  root BLOB NOT NULL, state TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS entries (
  backup INTEGER NOT NULL, path BLOB NOT NULL, database_id INTEGER NOT NULL,
  is_directory INTEGER NOT NULL, metadata_hash TEXT NOT NULL, data_hash TEXT,
  PRIMARY KEY (backup, path));
)SQL";

// A prepared statement finalised on every way out.
class Statement
{
public:
    explicit Statement(sqlite3_stmt* statement)
        : m_statement(statement)
    {
    }
    ~Statement() { sqlite3_finalize(m_statement); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    sqlite3_stmt* operator*() const { return m_statement; }

    void Text(int index, const std::string& text)
    {
        // SQLITE_TRANSIENT makes SQLite take its own copy at once, so the caller's string may
        // change or go before the statement runs.
        sqlite3_bind_text(m_statement, index, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT);
    }
    void Blob(int index, const std::string& bytes)
    {
        // An empty string still binds a blob of length zero and not NULL, since its data pointer
        // is not null; the blob columns are declared NOT NULL.
        sqlite3_bind_blob(m_statement, index, bytes.data(), static_cast<int>(bytes.size()),
                          SQLITE_TRANSIENT);
    }
    void Int(int index, long long value) { sqlite3_bind_int64(m_statement, index, value); }
    void Null(int index) { sqlite3_bind_null(m_statement, index); }
    // One step: true while a row is there.
    bool Step(sqlite3* db)
    {
        const int rc = sqlite3_step(m_statement);
        if (rc == SQLITE_ROW)
            return true;
        if (rc != SQLITE_DONE)
            Fail(Zyn::ZYNERR_INVALID_PARAM, __LINE__,
                 std::string("catalogue: ") + sqlite3_errmsg(db));
        return false;
    }
    void Run(sqlite3* db)
    {
        // For statements whose rows are of no interest. The reset and the cleared bindings make
        // the statement ready for the next round of a loop, with no value left over from the last
        // one.
        Step(db);
        sqlite3_reset(m_statement);
        sqlite3_clear_bindings(m_statement);
    }
    std::string Column(int index) const
    {
        // The blob is fetched before its size, the order SQLite asks for. NULL and a zero-length
        // value both come back as an empty string, so a caller that must tell them apart asks
        // ColumnNull.
        const void* bytes = sqlite3_column_blob(m_statement, index);
        const int size = sqlite3_column_bytes(m_statement, index);
        return bytes ? std::string(static_cast<const char*>(bytes), static_cast<std::size_t>(size))
                     : std::string();
    }
    long long ColumnInt(int index) const { return sqlite3_column_int64(m_statement, index); }
    bool ColumnNull(int index) const
    {
        return sqlite3_column_type(m_statement, index) == SQLITE_NULL;
    }

private:
    sqlite3_stmt* m_statement;
};

// Takes apart the blank-separated hash list that Apply writes. Runs of blanks give no empty items,
// and an empty text, as stored for a stream without pieces, gives an empty list.
std::vector<std::string> Split(const std::string& text)
{
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size())
    {
        const std::size_t blank = text.find(' ', at);
        const std::size_t end = blank == std::string::npos ? text.size() : blank;
        if (end > at)
            out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}
} // namespace

std::string HashText(const void* data, std::size_t size)
{
    // MD5 fills the first 16 bytes and SHA-1 the 20 after them. The loop turns these 36 bytes into
    // 72 digits, high half first: a byte 0x4f becomes "4f".
    unsigned char digest[EVP_MAX_MD_SIZE * 2];
    unsigned int md5 = 0;
    unsigned int sha1 = 0;
    EVP_Digest(data, size, digest, &md5, EVP_md5(), nullptr);
    EVP_Digest(data, size, digest + md5, &sha1, EVP_sha1(), nullptr);
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < md5 + sha1; ++i)
    {
        text += digits[digest[i] >> 4];
        text += digits[digest[i] & 15];
    }
    return text;
}

// Besides the length, this limits the text to digits and "a" to "f", so a hash that passes can
// hold no slash or dot when DataPath makes a file name of it.
bool IsHashText(const std::string& text)
{
    if (text.size() != 72)
        return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

Store::Store(const std::string& directory)
    : m_directory(directory)
{
    ::mkdir(directory.c_str(), 0700);
    const std::string data = directory + "/data";
    ::mkdir(data.c_str(), 0700);
    // The results of the two mkdir calls are not looked at, because this open decides: it fails
    // unless data is a directory and not a symbolic link. Data files are later reached relative to
    // this descriptor.
    m_dataFd = ::open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (m_dataFd < 0)
        FailErrno(errno, __LINE__, "the store's data directory " + data);
    static const char digits[] = "0123456789abcdef";
    // All 256 subdirectories are made up front, so PutData need not create any. For i = 171 the
    // name is "ab", from 171 >> 4 = 10 and 171 & 15 = 11. One that exists already is fine.
    for (int i = 0; i < 256; ++i)
    {
        const char name[3] = {digits[i >> 4], digits[i & 15], 0};
        if (::mkdirat(m_dataFd, name, 0700) != 0 && errno != EEXIST)
            FailErrno(errno, __LINE__, "the store's data directory " + data + "/" + name);
    }
    if (sqlite3_open((directory + "/catalogue.sqlite").c_str(), &m_db) != SQLITE_OK)
        Fail(Zyn::ZYNERR_INVALID_PARAM, __LINE__, "catalogue: cannot open");
    // Waits up to 60 seconds for a lock that another connection to the same file holds before a
    // statement fails as busy.
    sqlite3_busy_timeout(m_db, 60000);
    Exec("PRAGMA journal_mode=WAL");
    // A benchmark's store: nothing in it need reach the disk before the run
    // ends, as rsync's receiver syncs nothing either. With NORMAL every WAL
    // checkpoint synced the files while the catalogue's mutex was held, and
    // the four streams' writers queued behind it (a machine that crashes
    // voids the run anyway).
    Exec("PRAGMA synchronous=OFF");
    // Each table is created only if it does not exist, so opening a store that already has a
    // catalogue keeps its rows.
    Exec(kSchema);
}

Store::~Store()
{
    sqlite3_close(m_db);
    if (m_dataFd >= 0)
        ::close(m_dataFd);
}

void Store::Exec(const char* sql)
{
    char* message = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &message) != SQLITE_OK)
    {
        // The message belongs to SQLite's allocator, so it is copied and freed before Fail throws.
        const std::string text = message ? message : "";
        sqlite3_free(message);
        Fail(Zyn::ZYNERR_INVALID_PARAM, __LINE__, "catalogue: " + text);
    }
}

// The caller owns the returned statement and wraps it in a Statement, which finalises it. Apart
// from the constructor's Exec calls, the connection is used with m_mutex held.
sqlite3_stmt* Store::Prepare(const char* sql)
{
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(m_db, sql, -1, &statement, nullptr) != SQLITE_OK)
        Fail(Zyn::ZYNERR_INVALID_PARAM, __LINE__,
             std::string("catalogue: ") + sqlite3_errmsg(m_db));
    return statement;
}

std::string Store::DataPath(const std::string& hash) const
{
    // The check stands before any use of the text as a path. A hash that begins with "ab" maps to
    // "ab/" followed by the whole hash, relative to the data directory.
    if (!IsHashText(hash))
        Fail(Zyn::ZYNERR_INVALID_PARAM, __LINE__, "not a hash text: " + hash.substr(0, 80));
    return hash.substr(0, 2) + "/" + hash;
}

bool Store::HasData(const std::string& hash) const
{
    return ::faccessat(m_dataFd, DataPath(hash).c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0;
}

void Store::PutData(const std::string& hash, const unsigned char* data, std::size_t size,
                    bool verify)
{
    // The comparison comes before the presence test, so with verify a mismatch is raised even when
    // a file of that name exists.
    if (verify && HashText(data, size) != hash)
        Fail(Zyn::ZYNERR_INVALID_PARAM, __LINE__, "data piece does not match its hash " + hash);
    const std::string path = DataPath(hash);
    if (HasData(hash))
        return;
    // The process id and the counter keep temporary names apart between processes and threads. Two
    // threads that store the same hash at once write two files, and the later rename replaces the
    // earlier result under the same name.
    const std::string tmp = hash.substr(0, 2) + "/.tmp-" + std::to_string(::getpid()) + "-" +
                            std::to_string(++m_tmpCounter);
    const int fd =
        ::openat(m_dataFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        FailErrno(errno, __LINE__, "data file " + tmp);
    std::size_t done = 0;
    while (done < size)
    {
        const ssize_t written = ::write(fd, data + done, size - done);
        // A write may be interrupted or take just part of the bytes, so the loop goes on from what
        // is done until all of it is written.
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
        {
            const int error = errno;
            ::close(fd);
            ::unlinkat(m_dataFd, tmp.c_str(), 0);
            FailErrno(error, __LINE__, "data file " + tmp);
        }
        done += static_cast<std::size_t>(written);
    }
    // The final name appears only after all bytes are written and the file is closed, so HasData
    // does not see a half-written piece. If either call fails, the temporary file is removed.
    if (::close(fd) != 0 || ::renameat(m_dataFd, tmp.c_str(), m_dataFd, path.c_str()) != 0)
    {
        const int error = errno;
        ::unlinkat(m_dataFd, tmp.c_str(), 0);
        FailErrno(error, __LINE__, "data file " + path);
    }
}

Zyn::Memory::YHeap<unsigned char> Store::GetData(const std::string& hash) const
{
    const int fd = ::openat(m_dataFd, DataPath(hash).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        FailErrno(errno, __LINE__, "data file " + hash);
    struct stat status;
    if (::fstat(fd, &status) != 0)
    {
        const int error = errno;
        ::close(fd);
        FailErrno(error, __LINE__, "data file " + hash);
    }
    // A data piece is at most the largest piece size; anything bigger is not
    // one of ours.
    const unsigned long long kMaxPiece = 1ULL << 30;
    // The size is checked before the buffer is allocated, so an odd file in the directory cannot
    // ask for an arbitrary amount of memory. 1 << 30 is 1 GiB, and exactly that size still passes.
    if (!S_ISREG(status.st_mode) || static_cast<unsigned long long>(status.st_size) > kMaxPiece)
    {
        ::close(fd);
        Fail(Zyn::ZYNERR_INVALID_PARAM, __LINE__, "data file " + hash + " is not a data piece");
    }
    const std::size_t size = static_cast<std::size_t>(status.st_size);
    Zyn::Memory::YHeap<unsigned char> bytes;
    bytes.ResizeForOverwrite(size);
    std::size_t done = 0;
    while (done < size)
    {
        const ssize_t got =
            ::read(fd, bytes.RawOffset<unsigned char>(done, size - done), size - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
        {
            // A read of zero bytes before the expected size sets no errno, so it gets its own
            // message: the file became shorter after fstat.
            const int error = got < 0 ? errno : 0;
            ::close(fd);
            if (error != 0)
                FailErrno(error, __LINE__, "data file " + hash);
            Fail(Zyn::ZYNERR_INVALID_PARAM, __LINE__, "data file " + hash + " shrank while read");
        }
        done += static_cast<std::size_t>(got);
    }
    ::close(fd);
    return bytes;
}

long long Store::ObjectId(const std::string& clientId, const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    {
        // The insert does nothing when the client and name are known, so the select after it finds
        // the row in both cases, new or old.
        Statement insert(Prepare("INSERT OR IGNORE INTO objects (client_id, name) VALUES (?, ?)"));
        insert.Text(1, clientId);
        insert.Text(2, name);
        insert.Run(m_db);
    }
    Statement select(
        Prepare("SELECT id, next_database_id FROM objects WHERE client_id = ? AND name = ?"));
    select.Text(1, clientId);
    select.Text(2, name);
    if (!select.Step(m_db))
        Fail(Zyn::ZYNERR_NOT_FOUND, __LINE__, "catalogue: no object row");
    // Both counters are set here, so this must run before TakeDatabaseId, and the ids handed out
    // afterwards belong to the object of the latest call.
    m_idObject = select.ColumnInt(0);
    m_nextId = static_cast<unsigned long long>(select.ColumnInt(1));
    return m_idObject.load();
}

unsigned long long Store::TakeDatabaseId(long long object)
{
    // The memory counter serves one object at a time; ids for a different one are refused instead
    // of being drawn from the wrong count. The atomic increment gives concurrent streams different
    // ids without the catalogue lock.
    if (object != m_idObject.load())
        Fail(Zyn::ZYNERR_INVALID_PARAM, __LINE__, "ids of another object");
    return m_nextId++;
}

std::vector<Commit> Store::Commits(long long object)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Statement select(Prepare("SELECT backup_session_time, stream_id, commit_id FROM commits "
                             "WHERE object = ? ORDER BY backup_session_time, stream_id"));
    select.Int(1, object);
    std::vector<Commit> commits;
    while (select.Step(m_db))
        commits.push_back(Commit{static_cast<unsigned long long>(select.ColumnInt(0)),
                                 select.Column(1), select.Column(2)});
    return commits;
}

void Store::ConfirmCommit(long long object, const Commit& commit)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The key is object, session time and stream, so a later commit of the same stream in the same
    // session replaces the earlier one and the table keeps just the newest.
    Statement insert(Prepare("INSERT OR REPLACE INTO commits VALUES (?, ?, ?, ?)"));
    insert.Int(1, object);
    insert.Int(2, static_cast<long long>(commit.sessionTime));
    insert.Text(3, commit.streamId);
    insert.Text(4, commit.commitId);
    insert.Run(m_db);
}

void Store::Apply(long long object, unsigned long long sessionTime,
                  const std::vector<Change>& changes)
{
    if (changes.empty())
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    // IMMEDIATE takes the write lock at the start, so any waiting for another connection happens
    // here and not halfway through the changes.
    Exec("BEGIN IMMEDIATE");
    try
    {
        Statement metadata(Prepare("INSERT OR IGNORE INTO metadata VALUES (?, ?)"));
        Statement stream(Prepare("INSERT OR IGNORE INTO streams VALUES (?, ?, ?)"));
        Statement clear(
            Prepare("DELETE FROM files WHERE object = ? AND (path = ? OR database_id = ?)"));
        Statement file(Prepare("INSERT INTO files VALUES (?, ?, ?, ?, ?, ?, ?, ?)"));
        Statement removeId(Prepare("DELETE FROM files WHERE object = ? AND database_id = ?"));
        Statement removePath(Prepare("DELETE FROM files WHERE object = ? AND path = ?"));
        for (const Change& change : changes)
        {
            if (change.remove)
            {
                // Id 0 stands for a removal that came without an id; the path then picks the
                // record. Removing a record that does not exist changes nothing.
                if (change.databaseId != 0)
                {
                    removeId.Int(1, object);
                    removeId.Int(2, static_cast<long long>(change.databaseId));
                    removeId.Run(m_db);
                }
                else
                {
                    removePath.Int(1, object);
                    removePath.Blob(2, change.path);
                    removePath.Run(m_db);
                }
                continue;
            }
            // Metadata is keyed by its hash, so a text already kept is left alone. It goes in with
            // the file record in one transaction, which Entries needs for its join.
            metadata.Text(1, change.metadataHash);
            metadata.Blob(2, change.metadataText);
            metadata.Run(m_db);
            if (change.hasStream)
            {
                std::string pieces;
                for (const std::string& piece : change.stream.pieces)
                    pieces += (pieces.empty() ? "" : " ") + piece;
                stream.Text(1, change.stream.hash);
                stream.Int(2, static_cast<long long>(change.stream.size));
                stream.Text(3, pieces);
                stream.Run(m_db);
            }
            // Path and id are each unique within an object, so records that hold either one go
            // first. A file that came back under a new id thus replaces the old record at its path
            // instead of failing the insert.
            clear.Int(1, object);
            clear.Blob(2, change.path);
            clear.Int(3, static_cast<long long>(change.databaseId));
            clear.Run(m_db);
            file.Int(1, object);
            file.Int(2, static_cast<long long>(change.databaseId));
            file.Blob(3, change.path);
            file.Int(4, change.isDirectory ? 1 : 0);
            file.Int(5, static_cast<long long>(sessionTime));
            file.Int(6, static_cast<long long>(change.metadataText.size()));
            file.Text(7, change.metadataHash);
            if (change.hasStream)
                file.Text(8, change.stream.hash);
            else
                file.Null(8);
            file.Run(m_db);
        }
        Statement next(Prepare("UPDATE objects SET next_database_id = MAX(next_database_id, ?) "
                               "WHERE id = ?"));
        // Saves how far the ids have been handed out. With 10 stored and ids 10 and 11 taken, the
        // counter stands at 12 and 12 is written. It may cover ids other streams took but have not
        // applied yet, which at worst leaves gaps; MAX keeps the value from going back.
        next.Int(1, static_cast<long long>(m_nextId.load()));
        next.Int(2, object);
        next.Run(m_db);
        Exec("COMMIT");
    }
    catch (...)
    {
        // By now the statements of the try block are finalised. The result of the rollback is
        // ignored so that the first error is the one the caller gets.
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

long long Store::BeginBackup(long long object, unsigned long long sessionTime,
                             const std::string& root)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Statement insert(Prepare(
        "INSERT INTO backups (object, session_time, root, state) VALUES (?, ?, ?, 'running')"));
    insert.Int(1, object);
    insert.Int(2, static_cast<long long>(sessionTime));
    insert.Blob(3, root);
    insert.Run(m_db);
    // The row id is the connection's latest, so it is read under the same lock as the insert;
    // another thread's insert in between would change it.
    return sqlite3_last_insert_rowid(m_db);
}

void Store::RecordEntries(long long backup)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Exec("BEGIN IMMEDIATE");
    try
    {
        // A file belongs to the backup when its path is the root or begins with the root and a
        // slash. For root "/tmp" the first five bytes are compared with "/tmp/": "/tmp/a" matches,
        // "/tmpfile" gives "/tmpf" and does not. The cast makes both sides blobs, as a blob and a
        // text do not compare equal in SQLite.
        Statement copy(Prepare(
            "INSERT OR REPLACE INTO entries SELECT b.id, f.path, f.database_id, f.is_directory, "
            "f.metadata_hash, f.data_hash FROM backups b JOIN files f ON f.object = b.object "
            "WHERE b.id = ?1 AND (f.path = b.root OR substr(f.path, 1, length(b.root) + 1) = "
            "CAST(rtrim(b.root, '/') || '/' AS BLOB))"));
        copy.Int(1, backup);
        copy.Run(m_db);
        Exec("COMMIT");
    }
    catch (...)
    {
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

void Store::CompleteBackup(long long backup)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Statement state(Prepare("UPDATE backups SET state = 'complete' WHERE id = ?"));
    state.Int(1, backup);
    state.Run(m_db);
}

bool Store::LatestBackup(long long& backup, std::string& clientId, std::string& root)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Ids grow with each new backup, so the first row in descending order is the newest. Backups
    // still marked running are passed over, and without a complete one the outputs stay untouched.
    Statement select(Prepare("SELECT b.id, o.client_id, b.root FROM backups b JOIN objects o ON "
                             "o.id = b.object WHERE b.state = 'complete' ORDER BY b.id DESC"));
    if (!select.Step(m_db))
        return false;
    backup = select.ColumnInt(0);
    clientId = select.Column(1);
    root = select.Column(2);
    return true;
}

std::vector<Entry> Store::Entries(long long backup)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The left join keeps entries without a data stream, such as directories. Paths are blobs and
    // sort by their bytes, so a directory comes before what lies below it, its path being a prefix
    // of theirs.
    Statement select(Prepare(
        "SELECT e.path, e.database_id, e.is_directory, m.text, e.metadata_hash, e.data_hash, "
        "s.size, s.pieces FROM entries e JOIN metadata m ON m.hash = e.metadata_hash "
        "LEFT JOIN streams s ON s.hash = e.data_hash WHERE e.backup = ? ORDER BY e.path"));
    select.Int(1, backup);
    std::vector<Entry> entries;
    while (select.Step(m_db))
    {
        Entry entry;
        entry.path = select.Column(0);
        entry.databaseId = static_cast<unsigned long long>(select.ColumnInt(1));
        entry.isDirectory = select.ColumnInt(2) != 0;
        entry.metadataText = select.Column(3);
        entry.metadataHash = select.Column(4);
        // A NULL data hash means no stream at all. An empty file that had a stream keeps its hash
        // and comes back with hasStream set.
        entry.hasStream = !select.ColumnNull(5);
        if (entry.hasStream)
        {
            entry.stream.hash = select.Column(5);
            entry.stream.size = static_cast<unsigned long long>(select.ColumnInt(6));
            entry.stream.pieces = Split(select.Column(7));
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}
} // namespace Load
