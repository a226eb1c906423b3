/*
 * Queues file removals per stream and writes them, along with pending records and a commit row, to
 * a SQLite database. Removals wait in m_removeQueue, ordered by group, with their ids mirrored in
 * m_queuedIds. A commit or a removal pass deletes the matching rows inside PerformChecked, and
 * trims the in-memory queue only after that has returned. Methods here call one another while
 * holding m_lock, so that lock has to be re-entrant for the same thread, including a read lock
 * taken under a write lock.
 */
#include <cstring>
#include <memory>

#include "Corvane/Database/DatabaseLog.h"
#include "Corvane/Database/YDatabase.h"
#include "Zyn/Db/YQueryBase.h"
#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Log/Log.h"

namespace Corvane
{
namespace Database
{
namespace
{
// Both the insert and the delete on commit_info bind their time through this conversion, so a
// stored session time compares equal to the same time bound later.
unsigned long long SecondsOf(const Zyn::Time::YUtc& time)
{
    return static_cast<unsigned long long>(time.GetSeconds());
}
} // namespace

// Group must stay the first key: the delete and erase loops walk a queue from its start and stop
// at the first group beyond their limit. The id comes last so that one path can be queued twice in
// a group under different ids, while an exact repeat collapses into one entry.
bool YDatabase::RemoveInfo::operator<(const RemoveInfo& other) const
{
    if (groupId != other.groupId)
        return groupId < other.groupId;
    const Zyn::YString& a = path.AsUnixPath();
    const Zyn::YString& b = other.path.AsUnixPath();
    // char_traits<char> compares as unsigned bytes; a proper prefix sorts first.
    const int order = a.compare(b);
    if (order != 0)
        return order < 0;
    return databaseId < other.databaseId;
}

void YDatabase::Remove(const Zyn::File::YPath& path, unsigned long long databaseId,
                       const Zyn::YString& streamId, unsigned int groupId)
{
    Zyn::Thread::YReadWriteMutex::YLock lock = m_lock.WriteLock();
    RemoveInfo info;
    info.groupId = groupId;
    info.path = path;
    info.databaseId = databaseId;
    m_removeQueue[streamId].insert(info);
    // Keep this in step with the queue insert above, since IsQueuedForRemove looks only at
    // m_queuedIds.
    m_queuedIds.insert(databaseId);
}

// Returns the id that was queued, or 0 if the path has no record, its id is 0, or that id is
// already waiting for removal.
unsigned long long YDatabase::RemoveIfExists(const Zyn::File::YPath& path,
                                             const Zyn::YString& streamId, unsigned int groupId)
{
    YFileRecord record;
    // This first lookup lets an unknown path return without taking the write lock. It is repeated
    // below because the record may change before the lock is held.
    if (!Find(path, record))
        return 0;
    Zyn::Thread::YReadWriteMutex::YLock lock = m_lock.WriteLock();
    // An id of 0 names no row: 0 must always mean "nothing to remove".
    if (!Find(path, record) || record.databaseId == 0 || IsQueuedForRemove(record.databaseId))
        return 0;
    Remove(path, record.databaseId, streamId, groupId);
    return record.databaseId;
}

bool YDatabase::IsQueuedForRemove(unsigned long long databaseId)
{
    Zyn::Thread::YReadWriteMutex::YLock lock = m_lock.ReadLock();
    return m_queuedIds.count(databaseId) != 0;
}

// Erases the table entry only; it neither queues a removal nor runs a delete against the database.
void YDatabase::RemoveImmediatelyFromMemory(const Zyn::File::YPath& path)
{
    Zyn::Thread::YReadWriteMutex::YLock lock = m_lock.WriteLock();
    m_table.Erase(path.AsUnixPath());
}

// Flushes removals up to and including groupId without writing records or a commit row.
void YDatabase::ProcessRemovesToDisk(const Zyn::YString& streamId, unsigned int groupId)
{
    Zyn::Thread::YReadWriteMutex::YLock lock = m_lock.WriteLock();
    const Zyn::Db::IDb& db = GetBackingDb();
    PerformChecked(
        db, [&] { DeleteQueuedRemovals(streamId, groupId); }, Zyn::Db::DEFERRED);
    // Reached only if the deletes did not throw, so after a failure the entries are still queued
    // for a later attempt.
    EraseQueuedRemovals(streamId, groupId);
}

void YDatabase::DeleteQueuedRemovals(const Zyn::YString& streamId, unsigned int groupId)
{
    std::unique_ptr<Zyn::Db::YQueryBase> remove;
    // Indexing creates an empty queue for an unknown stream, so the loop then simply does nothing.
    for (const RemoveInfo& info : m_removeQueue[streamId])
    {
        // With groups 1, 2 and 5 queued and groupId 2, the entries of 1 and 2 are deleted and the
        // loop ends at 5.
        if (info.groupId > groupId)
            break;
        try
        {
            // The id as well as the path: a newer row that a commit wrote for
            // the same path stays.
            Zyn::Db::YQueryBase& query =
                ReuseQuery(remove, "DELETE FROM file_info WHERE path = ? AND databaseId = ?;");
            query.BindString(info.path.AsUnixPath(true));
            query.BindUint64(info.databaseId);
            query.Step();
        }
        catch (const Zyn::Exception::YError& error)
        {
            ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                    "Error removing \""
                        << info.path.AsUnixPath(true)
                        << "\" from file_info, Raw error message from sqlite: " << error);
            // Rethrowing lets the enclosing PerformChecked call and its caller see the failure,
            // which keeps the queue from being trimmed.
            throw;
        }
    }
}

void YDatabase::EraseQueuedRemovals(const Zyn::YString& streamId, unsigned int groupId)
{
    std::set<RemoveInfo>& queue = m_removeQueue[streamId];
    auto it = queue.begin();
    while (it != queue.end() && it->groupId <= groupId)
    {
        // The id must be read before the entry is erased, because erasing invalidates the
        // iterator; the call below returns the next valid one.
        m_queuedIds.erase(it->databaseId);
        it = queue.erase(it);
    }
}

void YDatabase::CommitToDisk(Zyn::Time::YUtc backupSessionTime, const Zyn::YString& streamId,
                             unsigned int groupId, const Zyn::Type::YUuid& commitId)
{
    Zyn::Thread::YReadWriteMutex::YLock lock = m_lock.WriteLock();
    unsigned long count = 0;
    try
    {
        // One transaction: a crash leaves the records, the removals and the
        // commit row all written or none of them.
        const Zyn::Db::IDb& db = GetBackingDb();
        count = PerformChecked(
            db,
            [&] {
                // Records go first, and the count written is kept so that the in-memory range can
                // be erased to match once the transaction is done.
                const unsigned long written = WriteRecordRange(streamId, groupId);
                DeleteQueuedRemovals(streamId, groupId);
                AddOrUpdate(YCommitRecord(backupSessionTime, streamId, commitId));
                return written;
            },
            Zyn::Db::DEFERRED);
    }
    catch (const Zyn::Exception::YError& error)
    {
        ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                "CommitToDisk failed.  Error: " << error);
        throw;
    }
    // Memory is trimmed only after the transaction succeeds. Doing it earlier would lose pending
    // records and removals if the commit threw.
    EraseRecordRange(streamId, groupId, count);
    EraseQueuedRemovals(streamId, groupId);
    ReleaseSqliteMemory();
}

void YDatabase::AddOrUpdate(const YCommitRecord& record)
{
    Zyn::Thread::YReadWriteMutex::YLock lock = m_lock.ReadLock();
    const Zyn::Db::IDb& db = GetBackingDb();
    try
    {
        PerformChecked(
            db,
            [&] {
                // Clears rows of other sessions first, so commit_info ends up holding one session
                // time. With rows at 100 and a new record at 200, the rows at 100 go and the new
                // one is inserted; a further stream at 200 leaves it in place.
                RemoveOldCommitRecords(record.backupSessionTime);
                std::unique_ptr<Zyn::Db::YQueryBase> query =
                    db.AllocateQuery("INSERT OR REPLACE INTO commit_info VALUES (?, ?, ?);");
                query->BindUint64(SecondsOf(record.backupSessionTime));
                query->BindString(record.streamId);
                query->BindString(record.commitId.GetString());
                query->Step();
            },
            Zyn::Db::DEFERRED);
    }
    catch (const Zyn::Exception::YError& error)
    {
        ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                "Error adding commit info to DB, Raw error message from sqlite: " << error);
        throw;
    }
}

void YDatabase::RemoveOldCommitRecords(const Zyn::Time::YUtc& backupSessionTime)
{
    Zyn::Thread::YReadWriteMutex::YLock lock = m_lock.ReadLock();
    const Zyn::Db::IDb& db = GetBackingDb();
    try
    {
        PerformChecked(
            db,
            [&] {
                std::unique_ptr<Zyn::Db::YQueryBase> query =
                    db.AllocateQuery("DELETE FROM commit_info WHERE backupSessionTime != ?;");
                query->BindUint64(SecondsOf(backupSessionTime));
                query->Step();
            },
            Zyn::Db::DEFERRED);
    }
    catch (const Zyn::Exception::YError& error)
    {
        ZYN_LOG(
            kLogFstore, Zyn::Log::GetLogPrefix(*this),
            "Error removeing old commit info from DB, Raw error message from sqlite: " << error);
        throw;
    }
}

// Reads the commit rows into a set, so rows that YCommitRecord orders as equal appear once. An
// empty table gives an empty set.
std::set<YCommitRecord> YDatabase::GetCommits() const
{
    Zyn::Thread::YReadWriteMutex::YLock lock = m_lock.ReadLock();
    const Zyn::Db::IDb& db = GetBackingDb();
    return PerformChecked(
        db,
        [&] {
            std::set<YCommitRecord> commits;
            std::unique_ptr<Zyn::Db::YQueryBase> query =
                db.AllocateQuery("SELECT * FROM commit_info;");
            // The first step moves to the first row, if there is one, so IsEnd can be tested
            // before any field is read.
            query->Step();
            while (!query->IsEnd())
            {
                const unsigned int columns = query->GetFieldCount();
                // Fields are read by position from a SELECT *, so a table with a different column
                // count is rejected rather than misread. The order matches the insert in
                // AddOrUpdate: session time, stream, commit id.
                if (columns != 3)
                {
                    throw Zyn::Exception::MakeYError(
                        Zyn::Exception::EXCEPTION_TYPE_CCODE, kLogCritical,
                        Zyn::ZYNERR_INVALID_PARAM, __LINE__, kSourceFile, "operator()",
                        Zyn::YString("SQLite Select from commit_info returned unexpected number ") +
                            "of columns: " + std::to_string(columns));
                }
                // A null time becomes 0, and null text columns become empty strings.
                const long long seconds =
                    query->IsFieldNull(0) ? 0 : static_cast<long long>(query->GetUint64(0));
                const Zyn::YString stream =
                    query->IsFieldNull(1) ? Zyn::YString() : query->GetString(1);
                const Zyn::YString commit =
                    query->IsFieldNull(2) ? Zyn::YString() : query->GetString(2);
                commits.insert(
                    YCommitRecord(Zyn::Time::YUtc(seconds), stream, Zyn::Type::YUuid(commit)));
                query->Step();
            }
            return commits;
        },
        Zyn::Db::DEFERRED);
}

} // namespace Database
} // namespace Corvane
