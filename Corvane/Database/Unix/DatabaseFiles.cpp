/*
 * Moves, replaces and inspects SQLite database files and prepares private directories for them.
 * Failed system calls in the steps that change files are thrown as errno errors through
 * RaiseErrno, whereas the size and identity queries answer with plain values. A copy is written
 * under a temporary name and renamed into place only when its bytes are on disk. The inspection
 * opens a file read-only and judges it by its schema, reporting through a verdict, a detail text
 * and an SQLite result code.
 */
#include "Corvane/Database/Unix/DatabaseFiles.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "Corvane/Database/DatabaseLog.h"
#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/File/Unix/YOwnedDescriptor.h"
#include "Zyn/Exception/YError.h"

namespace Corvane
{
namespace Database
{
namespace
{
const char kFile[] = "Corvane/Database/Unix/DatabaseFiles";

// Takes the error number as an argument because YOwnedDescriptor::Close returns its error instead
// of leaving it to errno.
[[noreturn]] void RaiseErrno(int err, const char* function, unsigned int line,
                             const Zyn::YString& text)
{
    throw Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_ERRNO, kLogCritical,
                                     static_cast<unsigned int>(err), line, kFile, function, text);
}

// A rename is durable only once the directory holding the name is synced too.
void SyncDirectory(const Zyn::File::YPath& directory)
{
    Zyn::File::YOwnedDescriptor fd(
        ::open(directory.AsUnixPath().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.Get() < 0 || ::fsync(fd.Get()) != 0)
        RaiseErrno(errno, "SyncDirectory", __LINE__, directory.AsUnixPath());
}

// write may take fewer bytes than asked, so the loop moves on by what was taken: 4096 of 10000
// leaves 5904 for the next call. An interrupted call is repeated.
void WriteAll(int fd, const char* data, size_t size, const Zyn::YString& path)
{
    while (size > 0)
    {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            RaiseErrno(errno, "CopyFileDurably", __LINE__, path);
        data += n;
        size -= static_cast<size_t>(n);
    }
}
} // namespace

const char* const g_companionSuffixes[3] = {"-wal", "-shm", "-journal"};

// Missing, unreachable and empty files all give 0; InspectDatabaseFile relies on this to treat
// them alike.
unsigned long long GetFileSizeOrZero(const Zyn::File::YPath& path)
{
    struct stat status;
    if (::stat(path.AsUnixPath().c_str(), &status) != 0)
        return 0;
    return static_cast<unsigned long long>(status.st_size);
}

// Compares device and inode, so hard links and symbolic links to one file count as the same. If
// either path can't be read, the answer is false.
bool IsSameFile(const Zyn::File::YPath& first, const Zyn::File::YPath& second)
{
    struct stat a;
    struct stat b;
    if (::stat(first.AsUnixPath().c_str(), &a) != 0 || ::stat(second.AsUnixPath().c_str(), &b) != 0)
        return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// rename swaps the name in one step but works only within one file system; across file systems it
// fails, and CopyFileDurably is the way.
void ReplaceFile(const Zyn::File::YPath& from, const Zyn::File::YPath& to)
{
    if (::rename(from.AsUnixPath().c_str(), to.AsUnixPath().c_str()) != 0)
        RaiseErrno(errno, "ReplaceFile", __LINE__, from.AsUnixPath() + " -> " + to.AsUnixPath());
}

// SQLite could apply a leftover journal or write-ahead log to a different database put under the
// same name. A companion that does not exist is no error.
void RemoveCompanions(const Zyn::File::YPath& database)
{
    for (const char* suffix : g_companionSuffixes)
    {
        const Zyn::YString companion = database.AsUnixPath() + suffix;
        if (::unlink(companion.c_str()) != 0 && errno != ENOENT)
            RaiseErrno(errno, "RemoveCompanions", __LINE__, companion);
    }
}

// Makes missing parents first: with only /a present, /a/b/c makes /a/b and then c. Parents that
// already exist are not checked, but each directory made here is. The recursion stops at a path
// that is its own parent.
void CreatePrivateDirectory(const Zyn::File::YPath& directory)
{
    const Zyn::YString& text = directory.AsUnixPath();
    const Zyn::File::YPath parent = directory.GetParent();
    if (parent != directory)
    {
        struct stat status;
        if (::lstat(parent.AsUnixPath().c_str(), &status) != 0)
            CreatePrivateDirectory(parent);
    }
    if (::mkdir(text.c_str(), 0700) == 0)
    {
        // The creation mask may have taken bits; the mode must be exact.
        if (::chmod(text.c_str(), 0700) != 0)
            RaiseErrno(errno, "CreatePrivateDirectory", __LINE__, text);
    }
    else if (errno != EEXIST)
        RaiseErrno(errno, "CreatePrivateDirectory", __LINE__, text);

    // Checked through a descriptor opened without following a link, so what
    // is checked is what is used.
    Zyn::File::YOwnedDescriptor fd(
        ::open(text.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // An existing directory is never repaired, only refused: 0755 fails, and so does 01700, since
    // the mask includes the special bits.
    struct stat status;
    if (fd.Get() < 0 || ::fstat(fd.Get(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_uid != 0 || (status.st_mode & 07777) != 0700)
    {
        throw Zyn::Exception::MakeYError(
            Zyn::Exception::EXCEPTION_TYPE_CCODE, kLogCritical, Zyn::ZYNERR_INVALID_PARAM, __LINE__,
            kFile, "CreatePrivateDirectory",
            "Not a private directory owned by root (mode 0700, no symbolic link): " + text);
    }
}

// The order is write, sync, close, rename, sync the directory. Until the rename, an existing
// target stays untouched; the source is left in place.
void CopyFileDurably(const Zyn::File::YPath& from, const Zyn::File::YPath& to)
{
    // Lies beside the target so that the rename stays within one file system.
    const Zyn::YString temporary = to.AsUnixPath() + ".moving";
    Zyn::File::YOwnedDescriptor source(
        ::open(from.AsUnixPath().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (source.Get() < 0)
        RaiseErrno(errno, "CopyFileDurably", __LINE__, from.AsUnixPath());
    ::unlink(temporary.c_str());
    // O_EXCL demands a new file; the unlink above clears what an interrupted copy left behind.
    Zyn::File::YOwnedDescriptor target(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (target.Get() < 0)
        RaiseErrno(errno, "CopyFileDurably", __LINE__, temporary);
    // From here on the temporary file is ours, so every failure removes it before passing the
    // error on.
    try
    {
        std::vector<char> buffer(1 << 20);
        for (;;)
        {
            const ssize_t n = ::read(source.Get(), buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                RaiseErrno(errno, "CopyFileDurably", __LINE__, from.AsUnixPath());
            if (n == 0)
                break;
            WriteAll(target.Get(), buffer.data(), static_cast<size_t>(n), temporary);
        }
        if (::fsync(target.Get()) != 0)
            RaiseErrno(errno, "CopyFileDurably", __LINE__, temporary);
        // Closed by hand because an error reported at close must stop the rename.
        if (const int closeError = target.Close())
            RaiseErrno(closeError, "CopyFileDurably", __LINE__, temporary);
        if (::rename(temporary.c_str(), to.AsUnixPath().c_str()) != 0)
            RaiseErrno(errno, "CopyFileDurably", __LINE__, to.AsUnixPath());
    }
    catch (...)
    {
        ::unlink(temporary.c_str());
        throw;
    }
    // Outside the try block, as the temporary name is gone by now; if this throws, the new file is
    // already in place.
    SyncDirectory(to.GetParent());
}

namespace
{
// One read-only connection, closed when it goes.
struct ReadOnlyConnection
{
    // sqlite3_open_v2 can hand back a handle even when it fails, and that one needs closing too.
    ~ReadOnlyConnection()
    {
        if (handle != nullptr)
            sqlite3_close_v2(handle);
    }
    sqlite3* handle = nullptr;
};

// The first text column of every row of sql; false with result set when a
// step fails.
bool Column(sqlite3* handle, const char* sql, int column, std::vector<std::string>& values,
            int& result)
{
    // column counts from 0, and a NULL value is stored as an empty string to keep one entry per
    // row.
    sqlite3_stmt* statement = nullptr;
    result = sqlite3_prepare_v2(handle, sql, -1, &statement, nullptr);
    if (result != SQLITE_OK)
        return false;
    while ((result = sqlite3_step(statement)) == SQLITE_ROW)
    {
        const unsigned char* text = sqlite3_column_text(statement, column);
        values.push_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
    }
    // The finalize code is not kept, so result still holds what the last step returned.
    sqlite3_finalize(statement);
    if (result != SQLITE_DONE)
        return false;
    result = SQLITE_OK;
    return true;
}
} // namespace

// Usable alone does not mean the file could be read: errors other than damage also give it, with
// result set to the SQLite code. The caller must look at both.
FileInspection InspectDatabaseFile(const Zyn::File::YPath& path, Zyn::YString& detail, int& result)
{
    result = SQLITE_OK;
    if (GetFileSizeOrZero(path) == 0)
        return FileInspection::Usable;
    ReadOnlyConnection connection;
    result = sqlite3_open_v2(path.AsUnixPath().c_str(), &connection.handle,
                             SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr);
    const auto verdict = [&]() {
        // The low byte is the primary code: the extended code 267 gives 11, SQLITE_CORRUPT.
        const int primary = result & 0xff;
        if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB)
        {
            detail = connection.handle != nullptr ? sqlite3_errmsg(connection.handle)
                                                  : sqlite3_errstr(result);
            return FileInspection::Damaged;
        }
        return FileInspection::Usable;
    };
    if (result != SQLITE_OK)
        return verdict();
    std::vector<std::string> types;
    std::vector<std::string> names;
    std::vector<std::string> tables;
    // The three lists are matched by row position, so entry i of each describes the same schema
    // object.
    if (!Column(connection.handle, "SELECT type FROM sqlite_master", 0, types, result) ||
        !Column(connection.handle, "SELECT name FROM sqlite_master", 0, names, result) ||
        !Column(connection.handle, "SELECT tbl_name FROM sqlite_master", 0, tables, result))
        return verdict();
    // Someone else's database holds neither of the agent's tables; tables
    // of others beside them do no harm, triggers would run on every write.
    bool own = types.empty();
    for (std::size_t i = 0; i < types.size() && i < names.size() && i < tables.size(); ++i)
    {
        if (types[i] == "trigger")
        {
            detail = "trigger " + names[i];
            return FileInspection::Foreign;
        }
        if (types[i] == "table" && (names[i] == "file_info" || names[i] == "commit_info"))
            own = true;
    }
    if (!own)
    {
        detail = "no agent table";
        return FileInspection::Foreign;
    }
    // table_info gives no rows for an absent table, which is accepted; a table that exists must
    // have exactly these columns in this order.
    const std::pair<const char*, std::vector<std::string>> kColumns[] = {
        {"PRAGMA table_info(file_info)",
         {"path", "isDirectory", "backupSessionTime", "metadataSize", "databaseId",
          "metadataHash"}},
        {"PRAGMA table_info(commit_info)", {"backupSessionTime", "streamId", "commitId"}}};
    for (const auto& expected : kColumns)
    {
        std::vector<std::string> columns;
        if (!Column(connection.handle, expected.first, 1, columns, result))
            return verdict();
        if (!columns.empty() && columns != expected.second)
        {
            detail = std::string("columns of ") + expected.first;
            return FileInspection::Foreign;
        }
    }
    return FileInspection::Usable;
}

} // namespace Database
} // namespace Corvane
