/*
 * Removes or moves a closed SQLite database together with its write-ahead log and shared-memory
 * file. A move first makes sure that no registered instance has either path open, then checkpoints
 * the source, checks the targets and renames file by file, going back if one rename fails. The
 * order matters: up to the first rename, a refusal leaves the files under their old names.
 */
#include "Zyn/Db/SQLite/DatabaseFiles.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <utility>
#include <vector>

#include "Zyn/Exception/YError.h"
#include "Zyn/Db/DbError.h"
#include "Zyn/Db/InstanceRegistry.h"
#include "Zyn/Db/SQLite/YInstance.h"
#include "Zyn/Db/SQLite/YSQLiteError.h"
#include "Zyn/File/Attributes.h"
#include "Zyn/File/CompoundOperations.h"
#include "Zyn/File/Primitives.h"
#include "Zyn/Thread/Thread.h"

namespace Zyn
{
namespace Db
{
namespace SQLite
{

namespace
{

const char* const s_file = "libzyn/Zyn/Db/SQLite/DatabaseFiles";
const char* const s_companions[] = {"-wal", "-shm"};

// Folds the write-ahead log into the database file and empties it; the last
// connection's close then removes the log and the shared-memory file.
void Checkpoint(const Zyn::File::YPath& database)
{
    sqlite3* handle = nullptr;
    int result =
        sqlite3_open_v2(database.AsUnixPath().c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr);
    // The loop leaves on success or on an error other than SQLITE_BUSY; while the database is busy
    // it polls and tries again, with no time limit of its own.
    while (result == SQLITE_OK || result == SQLITE_BUSY)
    {
        if (result == SQLITE_OK)
            result =
                sqlite3_exec(handle, "PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr);
        if (result != SQLITE_BUSY)
            break;
        Thread::Poll();
        result = SQLITE_OK;
    }
    // The message is read before the close because the engine's text belongs to the handle.
    const Zyn::YString message(handle != nullptr ? sqlite3_errmsg(handle) : "");
    (void)sqlite3_close(handle);
    if (result != SQLITE_OK)
        throw MakeSQLiteError(LOG_CRITICAL, ZYNERR_SQLITE_FAILURE, result, s_file, __LINE__,
                              "Checkpoint", Zyn::YString(" ") + message);
}

} // namespace

Zyn::File::YPath GetCompanionPath(const Zyn::File::YPath& database, const char* suffix)
{
    return Zyn::File::YPath(database.AsUnixPath() + suffix);
}

void RemoveDatabaseFiles(const Zyn::File::YPath& database)
{
    // The companions go after the main file in both cases: a log left behind could be taken for
    // that of a new database created at this path.
    try
    {
        File::DeleteFile(database);
    }
    catch (const Exception::YError&)
    {
        File::Rename(database, File::GetUniquePath(database, true));
    }
    for (const char* suffix : s_companions)
        File::DeleteFile(GetCompanionPath(database, suffix));
}

namespace
{
// Whether two paths name one file: the same inode when both exist, else the
// same text.
bool IsSameFile(const Zyn::File::YPath& a, const Zyn::File::YPath& b)
{
    // stat follows links, so a symbolic link and its target compare equal. The device is compared
    // as well because inode numbers are unique only within one file system.
    struct stat first = {};
    struct stat second = {};
    if (::stat(a.AsUnixPath().c_str(), &first) == 0 && ::stat(b.AsUnixPath().c_str(), &second) == 0)
        return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
    return a.AsUnixPath() == b.AsUnixPath();
}
} // namespace

void RenameDatabaseFile(const Zyn::File::YPath& from, const Zyn::File::YPath& to)
{
    // An instance of this process keeps its files open: moved under it, the
    // database would go on in two places.
    for (const Zyn::File::YPath& path : {from, to})
    {
        bool open = false;
        IterateInstances([&open, &path](YInstanceBase* instance) {
            // Instances of another kind give null here and are passed over.
            const YInstance* sqlite = dynamic_cast<const YInstance*>(instance);
            if (sqlite != nullptr && IsSameFile(sqlite->GetPath(), path))
                open = true;
        });
        if (open)
            throw MakeDbError(LOG_CRITICAL, ZYNERR_INVALID_PARAM, s_file, __LINE__,
                              "RenameDatabaseFile",
                              "Database is open in this process: " + path.AsUnixPath());
    }
    if (File::DoesFileExist(from))
        Checkpoint(from);

    std::vector<std::pair<Zyn::File::YPath, Zyn::File::YPath>> moves;
    moves.emplace_back(from, to);
    for (const char* suffix : s_companions)
    {
        Zyn::File::YPath source = GetCompanionPath(from, suffix);
        // Companions are looked for after the checkpoint, which may have removed them.
        if (File::DoesFileExist(source))
            moves.emplace_back(std::move(source), GetCompanionPath(to, suffix));
    }
    // Both companion targets are checked even when the source has no companions, since a foreign
    // log beside the moved database could be read as its own.
    std::vector<Zyn::File::YPath> targets{to};
    for (const char* suffix : s_companions)
        targets.push_back(GetCompanionPath(to, suffix));
    for (const Zyn::File::YPath& target : targets)
    {
        if (File::DoesFileExist(target))
            throw MakeDbError(LOG_ZYN_EXC, ZYNERR_FILE_EXISTS, s_file, __LINE__,
                              "RenameDatabaseFile", target.AsUnixPath());
    }

    // Counts the finished renames, so it is also the index of the one that fails. If the third of
    // three moves fails, done is 2 and moves 1 and 0 are undone, in that order.
    std::size_t done = 0;
    try
    {
        for (; done < moves.size(); ++done)
            File::Rename(moves[done].first, moves[done].second);
    }
    catch (const Exception::YError&)
    {
        while (done > 0)
        {
            --done;
            // A failed undo is swallowed so that the remaining ones still run and the caller gets
            // the error of the original rename.
            try
            {
                File::Rename(moves[done].second, moves[done].first);
            }
            catch (const Exception::YError&)
            {
            }
        }
        throw;
    }
}

} // namespace SQLite
} // namespace Db
} // namespace Zyn
