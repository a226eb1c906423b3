#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "Corvane/Database/YAgentSQLiteDb.h"
#include "Corvane/Database/YCommitRecord.h"
#include "Corvane/Database/YDatabaseItem.h"
#include "Corvane/Database/YFileRecord.h"
#include "Corvane/Database/YLookupReader.h"
#include "Corvane/Database/YRecordTable.h"
#include "Zyn/Time/YDuration.h"
#include "Zyn/Time/YUtc.h"
#include "Zyn/Type/YUuid.h"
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
class YDatabaseIterator;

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

    // The kind of item a walk visits, and one item of a page.
    typedef Corvane::Database::ItemType ItemType;
    typedef Corvane::Database::PathDbId PathDbId;

    // One queued removal: the commit of groupId deletes the row of path
    // whose database id is databaseId.
    struct RemoveInfo
    {
        unsigned int groupId = 0;
        Zyn::File::YPath path{Zyn::YString()};
        unsigned long long databaseId = 0;

        // By group, then path bytes (a proper prefix first), then id.
        bool operator<(const RemoveInfo& other) const;
    };

    // While one lives on a thread, the look-ups that thread makes through
    // Find read file_info inside one read transaction of a read-only
    // connection kept for the thread, with one prepared statement, instead of
    // a transaction of their own. The transaction begins with the first
    // look-up that reaches file_info and begins again after any unit of work
    // this database committed since (so a look-up never misses a record that
    // left memory for file_info) and after kLookupsPerRead look-ups, so that
    // a long walk does not hold the write-ahead log back. Scopes of one
    // thread nest; the outermost ends the transaction. Made and ended on one
    // thread; the database must outlive it.
    class YLookupScope
    {
    public:
        explicit YLookupScope(YDatabase& database);
        ~YLookupScope();
        YLookupScope(const YLookupScope&) = delete;
        YLookupScope& operator=(const YLookupScope&) = delete;

    private:
        YDatabase& m_database;
    };
    static constexpr unsigned int kLookupsPerRead = 4096;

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

    // Under the write lock, OpenInternal with every page of the file
    // checked first (SQLite's quick check, before anything is written): a
    // file that SQLite reports damaged or not a database, also where only an
    // index page is damaged, is purged and opened empty; every other error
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

    // Under the read lock, in one transaction: appends the records to
    // file_info_rebuild, all or none.
    void InsertToRebuild(const std::vector<YFileRecord>& records);
    // Under the write lock, drops every record of the in-memory table.
    void DeleteAllUncommittedFileRecords();
    // The owner's compaction at backup close: unless [debug]
    // disableDatabaseCompact, compacts when the fragmentation is at least
    // [debug] databaseCompactFragmentationThreshold (0.4). True when it did.
    bool CompactIfFragmented();

    // Under the read lock: the record of path, from memory (with its stream
    // and group) or else from file_info (empty stream, group 0). False, and
    // record untouched, when it is in neither.
    // Inside a YLookupScope of the calling thread, the read of file_info
    // costs no transaction of its own.
    bool Find(const Zyn::File::YPath& path, YFileRecord& record);
    bool Find(const Zyn::File::YPath& path);
    // What one look-up saw, for StoreIfCurrent.
    struct Seen
    {
        bool found = false;
        // Whether the record came from memory rather than file_info.
        bool inMemory = false;
        YFileRecord record;
        // Units of work committed before the look-up.
        unsigned long long commitCount = 0;
    };
    // Find, noting what it saw in seen; returns seen.found. The read of
    // file_info runs outside the lock: what it saw may be out of date by a
    // commit, which StoreIfCurrent tells.
    bool Find(const Zyn::File::YPath& path, Seen& seen);
    // Under the write lock: when no unit of work was committed since seen's
    // look-up and the path's in-memory record is still the one it saw (none
    // when it saw none there), stores record in memory as Add (nothing seen)
    // or Update (the unchanged count included) would, and returns true.
    // Otherwise stores nothing and returns false, and the caller looks
    // again. Lets a change test read under the shared lock and write only
    // what is still valid.
    bool StoreIfCurrent(const YFileRecord& record, const Seen& seen);
    // An unchanged file's record (group 0), stored as StoreIfCurrent would,
    // but inside a YLookupScope of the calling thread later, with the
    // thread's next batch: kUnchangedBatch records, ApplyUnchanged, or the
    // end of its outermost scope. A record whose path no longer holds what
    // its look-up saw when the batch is stored is dropped: another look-up
    // judged the path in this job, as a second change test would have found
    // (a duplicate stores nothing). True then; outside a scope this is
    // StoreIfCurrent. Never for a directory, whose record the file step asks
    // for at once (WasBackedUpThisJob).
    bool StoreUnchanged(const YFileRecord& record, const Seen& seen);
    // Stores the calling thread's waiting unchanged records now.
    void ApplyUnchanged();
    static constexpr unsigned int kUnchangedBatch = 64;
    // Under the write lock, inserts the record into memory; YError 58 when
    // its path is there already.
    void Add(const YFileRecord& record);
    // Under the write lock, inserts or replaces the record of its path; an
    // unchanged record (group 0) is counted and may write its stream's batch
    // (see UpdateUnchangedCountAndPossiblyFlush) before the call returns.
    void Update(const YFileRecord& record);
    // Under the write lock, counts one unchanged update of the record's
    // stream; the group-0 records of every stream whose count reached
    // [configuration] unchangedFlushThreshold (10000) are written before the
    // call returns. The setting is read once per batch: again only after a
    // write to file_info.
    // A batch is taken from memory under the write lock and written to
    // file_info after the lock is let go (when the caller held none), in the
    // place among the file's writes that it was taken in (see YFileTurn);
    // only the records memory still holds unchanged then leave it, so look-ups
    // and stores of the other streams go on while the batch is written.
    void UpdateUnchangedCountAndPossiblyFlush(const YFileRecord& record);
    // Under the read lock; YError 58 when the stream has no count.
    unsigned long long NumOfUnchangedRecordsInMemory(const Zyn::YString& streamId);
    // Under the write lock, writes the whole table (unchanged records only,
    // else Backup::YFatalError 521 and nothing written) in one transaction,
    // then empties it and the counts.
    void FlushUnchangedEntriesToDisk();
    // Under the write lock, sets the id of each listed in-memory record in
    // order; YError 58 at the first path not in memory (earlier ones stay).
    void SetDatabaseIds(const std::vector<std::pair<Zyn::File::YPath, unsigned long long>>& ids);
    // Under the write lock, writes the stream's records of groups 0 to
    // groupId in one transaction and, once committed, drops them from memory.
    void ProcessFileRecordsToDisk(const Zyn::YString& streamId, unsigned int groupId);
    // Under the read lock, writes one row of file_info (replacing the row of
    // its path); YError 58 for a record without a database id.
    void AddOrUpdateToDisk(const YFileRecord& record);
    // Under the read lock: returns when the in-memory table is empty, else
    // logs its rows and raises Backup::YFatalError 521 naming context.
    void RequireInMemoryTableIsEmpty(const Zyn::YString& context);
    // Asks SQLite to give back cache memory when it holds over 100 MiB.
    void ReleaseSqliteMemory();

    // A walk over the stored items of the kind in pages of limit, read on
    // the agent database's own task manager. YFatalError 521 while records
    // wait in memory. Owned by the caller; the database must outlive it.
    virtual std::unique_ptr<YDatabaseIterator> IterateItems(ItemType itemType, unsigned int limit);
    // Under the write lock, queues the removal of path (its row with
    // databaseId) for the commit of the stream's groupId.
    virtual void Remove(const Zyn::File::YPath& path, unsigned long long databaseId,
                        const Zyn::YString& streamId, unsigned int groupId);
    // Queues the removal of a known path once: returns its database id, or
    // 0 when nothing was queued (unknown path, id already queued, or an
    // in-memory record still without an id).
    unsigned long long RemoveIfExists(const Zyn::File::YPath& path, const Zyn::YString& streamId,
                                      unsigned int groupId);
    // Under the read lock.
    bool IsQueuedForRemove(unsigned long long databaseId);
    // Under the write lock, drops the path's record from memory only.
    void RemoveImmediatelyFromMemory(const Zyn::File::YPath& path);
    // Under the write lock, deletes the stream's queued removals of groups
    // up to groupId from file_info in one transaction; once committed they
    // leave the queue.
    void ProcessRemovesToDisk(const Zyn::YString& streamId, unsigned int groupId);
    // Under the write lock, in one transaction: the stream's records of
    // groups 0 to groupId, its queued removals of those groups and the
    // commit row. Only after the commit do the records leave memory and the
    // removals the queue; on failure everything stays for a retry.
    void CommitToDisk(Zyn::Time::YUtc backupSessionTime, const Zyn::YString& streamId,
                      unsigned int groupId, const Zyn::Type::YUuid& commitId);
    // Under the read lock, in one transaction: drops the commit rows of
    // other session times and stores record's row.
    void AddOrUpdate(const YCommitRecord& record);
    // Under the read lock: deletes the commit rows of other session times.
    void RemoveOldCommitRecords(const Zyn::Time::YUtc& backupSessionTime);
    // Under the read lock: every commit row.
    std::set<YCommitRecord> GetCommits() const;

    // Under the read lock (so the file cannot be replaced under it): at most
    // limit items of the kind in descending order of the stored path, those
    // below startAfter's stored form unless first.
    std::vector<PathDbId> GetAllItems(unsigned int limit, ItemType itemType,
                                      const Zyn::File::YPath& startAfter, bool first);
    // Calls fn with the path of each record whose stored path is a Windows
    // volume root: drive roots, then volume-GUID roots, each ascending. An
    // empty fn raises YError 111 when there is a root to report.
    void IterateVolumesInOnDiskDb(std::function<void(const Zyn::File::YPath&)> fn);

    // Raises YError 58 for a name that is empty, "." or "..", longer than 244
    // bytes, or holds "/", NUL, a control character, "=", "[" or "]".
    static void ValidateName(const Zyn::YString& name);
    // The volume manager the moves ask; the global one unless replaced (for
    // tests). Null restores the global one.
    static void SetVolumeManager(Backup::Volume::YVolumeManager* manager);
    // How long the connections of databases opened from now on wait for a
    // lock another process holds before they fail with 89: one minute
    // unless changed (for tests).
    static void SetBusyTimeLimit(const Zyn::Time::YDuration& limit);
    static Zyn::Time::YDuration GetBusyTimeLimit();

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

    // The look-up scope of one thread: its depth and its reader, which
    // stays open between scopes until the database closes.
    struct LookupState
    {
        std::thread::id thread;
        unsigned int depth = 0;
        // Shared with a look-up reading through it outside the lock, so that a
        // close dropping it here leaves that read its connection.
        std::shared_ptr<YLookupReader> reader;
        // m_commitCount when the reader's transaction began.
        unsigned long long commitCount = 0;
        // Unchanged records waiting for the thread's next batch, with what
        // their look-ups saw.
        std::vector<std::pair<YFileRecord, Seen>> unchanged;
    };
    // Under the write lock: the batch's records whose paths still hold what
    // their look-ups saw are stored (Update).
    void ApplyUnchanged(std::vector<std::pair<YFileRecord, Seen>>& batch);

    // One turn at the file: every unit of work, open, close, move and
    // unchanged batch runs in its own, one at a time, in the order the turns'
    // tickets were drawn. A batch draws its ticket while it holds the write
    // lock, so its place among the writes is that of the moment it left
    // memory, and waits for its turn after the lock is let go. A thread in
    // its turn draws no second ticket (turns nest).
    class YFileTurn
    {
    public:
        // Draws a ticket and, unless deferred, waits for its turn.
        explicit YFileTurn(const YDatabase& database, bool deferred = false);
        // Ends the turn, or gives up a ticket whose turn never came.
        ~YFileTurn();
        YFileTurn(const YFileTurn&) = delete;
        YFileTurn& operator=(const YFileTurn&) = delete;
        // Waits for a deferred ticket's turn.
        void Wait();

    private:
        const YDatabase& m_database;
        unsigned long long m_ticket = 0;
        bool m_nested = false;
        bool m_inTurn = false;
    };

    // An unchanged batch taken out of memory, to be written in its turn.
    struct UnchangedBatch
    {
        Zyn::YString streamId;
        std::unique_ptr<YRecordTable::RangeCopy> copy;
        std::unique_ptr<YFileTurn> turn;
    };
    // Under the write lock: inserts or replaces the record and counts an
    // unchanged one (group 0); streams past their threshold are noted as due.
    void UpdateInMemory(const YFileRecord& record);
    // Under the write lock: counts one unchanged update of the record's
    // stream and notes the streams past the threshold as due.
    void CountUnchanged(const YFileRecord& record);
    // Writes the batches of the due streams, one at a time: each is taken
    // under the write lock, written in its turn without it, and then leaves
    // memory where memory still holds it unchanged.
    void WriteDueUnchanged();
    enum class DueBatch
    {
        None,
        Taken,
        // Only streams whose last batch is still being written are due.
        Busy,
    };
    // Under the write lock: the next due stream's group-0 records and the
    // batch's ticket, the stream then in flight; written is set to the count
    // of batches written so far.
    DueBatch TakeDueBatch(UnchangedBatch& batch, unsigned long long& written);
    // Under the write lock: the stream's batch is no longer in flight, and
    // its copy, emptied, serves a later batch.
    void EndBatch(const Zyn::YString& streamId, std::unique_ptr<YRecordTable::RangeCopy> copy);
    // Under the write lock: whether the path of record holds what seen saw,
    // read again from file_info when a commit came since.
    bool StillAsSeen(const YFileRecord& record, const Seen& seen);
    // The calling thread's state while it is inside a scope, else null.
    LookupState* CurrentLookup();
    // The thread's reader for Find, made when missing, its read transaction
    // ended when a commit came since it began or it served its share of
    // look-ups. Called under the read lock; null when the file is busy (the
    // look-up then takes a unit of work of its own).
    std::shared_ptr<YLookupReader> PrepareLookupReader(LookupState& state);
    // Under the read lock: the path's record in memory, with the commit
    // count it was seen at.
    bool FindInMemory(const Zyn::File::YPath& path, Seen& seen);
    // The read of file_info through reader into seen; false when the file
    // was busy. Damage is noted; other errors pass on.
    bool ReadThrough(const std::shared_ptr<YLookupReader>& reader, const Zyn::File::YPath& path,
                     Seen& seen);
    // Inside a catch of error: notes damage, then rethrows the error being
    // handled unless the file was only busy.
    void RethrowUnlessBusy(const Zyn::Exception::YError& error) const;
    // Find with every read under the read lock.
    bool FindUnderLock(const Zyn::File::YPath& path, Seen& seen);
    // Find's read of file_info as a unit of work of its own.
    bool FindOnce(const Zyn::File::YPath& path, YFileRecord& record);
    // Closes every thread's reader; under the write lock, before the
    // backing database closes.
    void CloseLookups();
    // Counts a committed unit of work (see YLookupScope).
    void NoteCommitted() const { m_commitCount.fetch_add(1); }

    // Writes the stream's records of groups 0 to groupId inside the current
    // unit of work; returns their count.
    unsigned long WriteRecordRange(const Zyn::YString& streamId, unsigned int groupId);
    // Drops those records from memory and logs what remains.
    void EraseRecordRange(const Zyn::YString& streamId, unsigned int groupId, unsigned long count);
    // Logs count records of the stream's groups up to groupId as moved to
    // file_info, and what remains in memory.
    void LogMoved(const Zyn::YString& streamId, unsigned int groupId, unsigned long count);
    // Deletes the stream's queued removals of groups up to groupId inside the
    // current unit of work.
    void DeleteQueuedRemovals(const Zyn::YString& streamId, unsigned int groupId);
    // Drops those removals from the queue.
    void EraseQueuedRemovals(const Zyn::YString& streamId, unsigned int groupId);
    // Writes record's row of file_info inside the current unit of work
    // through insert (see WriteRow); YError 58 for a record without a
    // database id. A failure is logged with the record.
    void WriteFileRecord(std::unique_ptr<Zyn::Db::YQueryBase>& insert,
                         const YFileRecord& record) const;
    // Binds record's six columns to insert, an INSERT of a file_info row
    // (sql), and steps it once. insert is prepared from sql on first use and
    // reset before each later row, so a batch compiles and looks up nothing.
    void WriteRow(std::unique_ptr<Zyn::Db::YQueryBase>& insert, const char* sql,
                  const YFileRecord& record) const;
    // The same with the row's six values, the path in its stored form.
    void WriteRow(std::unique_ptr<Zyn::Db::YQueryBase>& insert, const char* sql,
                  const Zyn::YString& storedPath, bool isDirectory, long long sessionTime,
                  unsigned long long metadataSize, unsigned long long databaseId,
                  const Zyn::YString& metadataHash) const;
    // Writes the copied rows of the stream's batch inside the current unit of
    // work, as WriteFileRecord would write their records.
    void WriteCopiedRows(const Zyn::YString& streamId, const YRecordTable::RangeCopy& copy) const;
    // query, reset for another run; prepared from sql on the current
    // connection when it is empty.
    Zyn::Db::YQueryBase& ReuseQuery(std::unique_ptr<Zyn::Db::YQueryBase>& query,
                                    const char* sql) const;

    // Closes, removes the file (aside when keepAside is set) with its
    // companions and opens an empty database.
    void ReopenEmpty(bool keepAside);
    // OpenInternal; with checkPages, the open test also reads every page of
    // the file (SQLite's quick check) before it writes, and a damaged page
    // fails the open with SQLite's corruption result.
    void OpenBacking(bool checkPages);
    // A unit of work of the backing database db (Zyn::Db::IDb::Perform), in
    // a turn at the file (YFileTurn); damage SQLite reports from any of its
    // statements is noted (see NoteDamage) before the error passes on.
    template <typename F>
    auto PerformChecked(const Zyn::Db::IDb& db, F&& work, Zyn::Db::TransactionType type) const
        -> decltype(work())
    {
        const YFileTurn turn(*this);
        try
        {
            if constexpr (std::is_void<decltype(work())>::value)
            {
                db.Perform(std::forward<F>(work), type);
                NoteCommitted();
            }
            else
            {
                auto result = db.Perform(std::forward<F>(work), type);
                NoteCommitted();
                return result;
            }
        }
        catch (const Zyn::Exception::YError& error)
        {
            NoteDamage(error);
            throw;
        }
    }
    // When SQLite judged the file damaged or not a database: marks the
    // database damaged and, the first time, reports it to the callback and
    // the log. The next Open or DeleteAndReopen sets the file aside as
    // "<name>.db.corrupt" and starts empty.
    void NoteDamage(const Zyn::Exception::YError& error) const;
    // Whether path may serve as this database's current path.
    bool IsOwnStorePath(const Zyn::File::YPath& path) const;
    static Backup::Volume::YVolumeManager& GetVolumeManager();

    std::map<Zyn::YString, unsigned long long> m_unchangedCounts;
    // Streams whose unchanged records are to be written (under the write
    // lock).
    std::set<Zyn::YString> m_unchangedDue;
    // Whether m_unchangedDue may hold a stream: read without the lock, so
    // that a store with nothing due takes no second lock.
    std::atomic<bool> m_anyUnchangedDue{false};
    // Streams whose batch is being written (under the write lock), and the
    // count of batches written (under m_turnMutex), signalled by
    // m_batchWritten.
    std::set<Zyn::YString> m_unchangedInFlight;
    unsigned long long m_batchesWritten = 0;
    std::condition_variable m_batchWritten;
    // Emptied copies of written batches, kept for the next (under the write
    // lock): a batch's room made anew each time is left scattered over the
    // threads' heaps.
    std::vector<std::unique_ptr<YRecordTable::RangeCopy>> m_spareCopies;
    // The file's turns (see YFileTurn), under m_turnMutex: the next ticket,
    // the ticket whose turn it is, tickets given up before their turn, and
    // the thread in its turn with its depth.
    mutable std::mutex m_turnMutex;
    mutable std::condition_variable m_turnChanged;
    mutable unsigned long long m_nextTicket = 0;
    mutable unsigned long long m_turn = 0;
    mutable std::set<unsigned long long> m_ticketsGivenUp;
    mutable std::thread::id m_turnOwner;
    mutable unsigned int m_turnDepth = 0;
    // [configuration] unchangedFlushThreshold as read for the current batch
    // (under the write lock), and whether it is to be read again: set by
    // every write to file_info, so a changed setting holds from the next
    // batch on without a profile read per record.
    unsigned int m_unchangedThreshold = 0;
    mutable std::atomic<bool> m_thresholdStale{true};
    const Zyn::YString m_name;
    const NameReservation m_reservation;
    const CorruptionCallback m_callback;
    Zyn::Thread::YReadWriteMutex m_lock;
    std::map<Zyn::YString, std::set<RemoveInfo>> m_removeQueue;
    std::unordered_set<unsigned long long> m_queuedIds;
    // The records not yet written to file_info: one per path.
    YRecordTable m_table;
    std::unique_ptr<YAgentSQLiteDb> m_backing;
    bool m_moved;
    // Set when a statement found the open file damaged; cleared by the open
    // that sets the file aside.
    mutable std::atomic<bool> m_damaged{false};
    // Units of work committed through PerformChecked; a look-up transaction
    // begun before the latest is begun again.
    mutable std::atomic<unsigned long long> m_commitCount{0};
    // The file the backing database opened; the readers open it too.
    Zyn::File::YPath m_openPath{Zyn::YString()};
    // The look-up states of the threads that used a scope; the list under
    // m_lookupMutex, a reader only by its thread under the read lock or by
    // anyone under the write lock.
    std::mutex m_lookupMutex;
    std::vector<std::unique_ptr<LookupState>> m_lookups;
    // The ignored [fileStores] value last logged, so it is logged once.
    mutable std::mutex m_ignoredStoreMutex;
    mutable Zyn::YString m_ignoredStoreValue;
};
} // namespace Database
} // namespace Corvane
