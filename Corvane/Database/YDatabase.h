#pragma once

#include <memory>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "Corvane/Database/YAgentSQLiteDb.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/File/YPath.h"
#include "Zyn/String/YString.h"
#include "Zyn/Thread/YReadWriteMutex.h"

namespace Backup
{
namespace Volume
{
class YVolume;
class YVolumeManager;
} // namespace Volume
} // namespace Backup

namespace Corvane
{
namespace Database
{
// The agent database of one backup object: one SQLite file, named after the
// database name, in the database directory (path id 9) or, after a move, in
// the directory "Tarvik Backup Agent Database" directly under another
// volume's path ([fileStores] <name> of the system profile says where).
//
// One read-write lock (re-entrant per thread) guards the backing database,
// the pending state and the file; the operations say which side they take.
// At most one object per name lives in the process at a time.
class YDatabase
{
public:
    typedef boost::function<void(const Zyn::YString&)> CorruptionCallback;

    // Checks and reserves the name (58 for a name that could leave its
    // directory, 311 while another object of that name lives), then, with
    // allowMove and an existing file, tries the move back to the original
    // volume and the move off a full one, then opens. Errors of these steps
    // propagate. callback is called with a text when a corrupt file is
    // purged; it may be empty.
    YDatabase(Zyn::YString name, const CorruptionCallback& callback, bool allowMove);
    // Closes; errors are logged.
    ~YDatabase();

    YDatabase(const YDatabase&) = delete;
    YDatabase& operator=(const YDatabase&) = delete;

    // Under the write lock, OpenInternal. A file that SQLite reports damaged
    // or not a database is purged and opened empty; every other error
    // propagates and leaves the file alone.
    void Open();
    // Under the write lock: a new backing database on the current path, the
    // open test, then BuildTables. On failure the database is closed.
    void OpenInternal();
    // Under the write lock, the schema statements in one transaction.
    void BuildTables();
    // Under the write lock: tells the callback and the log, moves the file
    // aside ("<name>.db.corrupt", replacing an older one), removes its
    // companions and opens an empty database.
    void PurgeCorruptedDatabase(const Zyn::Exception::YError& error);
    // Under the write lock: closes, deletes the file at the current path
    // with its "-wal", "-shm" and "-journal" companions and opens it empty.
    void DeleteAndReopen();
    // Under the write lock: releases the backing database and logs SQLite's
    // memory peak. Closing a closed database only logs.
    void Close();

    // Holds the write side until the returned lock is destroyed.
    Zyn::Thread::YReadWriteMutex::YLock WriteLock();
    // The backing database; valid only while open (YError 22 when closed).
    Zyn::Db::IDb& GetBackingDb() const;
    // Size in bytes of the file at the current path, 0 when none is there.
    unsigned long long GetSize() const;
    Zyn::YString GetDatabaseName() const;
    // The database directory, "/", the name and ".db".
    Zyn::File::YPath GetOriginalPath() const;
    // [fileStores] <name> when it names this database's own file (its file
    // name, in the database directory or in the moved-database directory
    // directly under its volume's path); otherwise the original path. Read
    // afresh on every call.
    Zyn::File::YPath GetCurrentPath() const;
    // Set by every completed move; never cleared.
    bool WasMoved() const;

    // Moves a moved database back to its original path when moves are
    // enabled and the original volume has the database's size + 4 GiB free.
    // Failures are logged, never raised.
    void TryMoveToOriginalVolume();
    // Unless moves are disabled, moves the database to the volume with most
    // room when its own has under 1 GiB free, cannot be found, or force is
    // set; returns the new directory, or an empty path when nothing moved.
    // YError 275 when space runs out and no move is possible.
    Zyn::File::YPath MoveDatabaseIfNeeded(bool force);
    // Under the write lock, moves the file from one full path to another and
    // makes the new one current; the source goes only after [fileStores] is
    // committed. On failure the database is open at its unchanged path.
    void LiveMove(const Zyn::File::YPath& from, const Zyn::File::YPath& to);
    // The volume with most free space among those with size + 2 GiB free,
    // other than exclude; YError 275 when there is none.
    boost::shared_ptr<Backup::Volume::YVolume>
    FindSuitableVolume(unsigned long long size,
                       const boost::shared_ptr<Backup::Volume::YVolume>& exclude);

    // Under the read lock: free pages of the file over its page count, in
    // [0, 1]; 0 for an empty count.
    double GetFragmentation();
    // Under the write lock, rewrites the file with VACUUM (outside any
    // transaction). Errors propagate.
    void CompactDatabase();
    // Under the read lock, in one transaction: drops and creates the empty
    // table file_info_rebuild (file_info's columns, no key, no index).
    void CreateRebuildTempTable();
    // Under the read lock, in one transaction: file_info_rebuild with the
    // unique index path_index becomes file_info. A failure (duplicate paths,
    // no rebuild table) leaves file_info as it was.
    void RebuildIndices();

    // The owner's compaction at backup close: unless [debug]
    // disableDatabaseCompact, compacts when the fragmentation is at least
    // [debug] databaseCompactFragmentationThreshold (0.4). True when it did.
    bool CompactIfFragmented();

    // Raises YError 58 for a name that is empty, "." or "..", longer than 244
    // bytes, or holds "/", NUL, a control character, "=", "[" or "]".
    static void ValidateName(const Zyn::YString& name);
    // The volume manager the moves ask; the global one unless replaced (for
    // tests). Null restores the global one.
    static void SetVolumeManager(Backup::Volume::YVolumeManager* manager);

private:
    // Keeps a name reserved in the process while it lives.
    class NameReservation
    {
    public:
        // YError 311 when the name is reserved already.
        explicit NameReservation(const Zyn::YString& name);
        ~NameReservation();
        NameReservation(const NameReservation&) = delete;
        NameReservation& operator=(const NameReservation&) = delete;

    private:
        Zyn::YString m_name;
    };

    // Closes, removes the file (aside when keepAside is set) with its
    // companions and opens an empty database.
    void ReopenEmpty(bool keepAside);
    // Whether path may serve as this database's current path.
    bool IsOwnStorePath(const Zyn::File::YPath& path) const;
    static Backup::Volume::YVolumeManager& GetVolumeManager();

    const Zyn::YString m_name;
    const NameReservation m_reservation;
    const CorruptionCallback m_callback;
    Zyn::Thread::YReadWriteMutex m_lock;
    std::unique_ptr<YAgentSQLiteDb> m_backing;
    bool m_moved;
};
} // namespace Database
} // namespace Corvane
