#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>

#include "Corvane/Database/DatabaseLog.h"
#include "Corvane/Database/YDatabase.h"
#include "Zyn/Db/SQLite/Memory.h"
#include "Zyn/Db/SQLite/YConnection.h"
#include "Zyn/Db/YQueryBase.h"
#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Log/Log.h"
#include "Zyn/Log/YRegistrar.h"
#include "Zyn/Profile/SharedProfiles.h"
#include "Zyn/String/YStream.h"
#include "Zyn/Thread/YReadWriteMutexInternal.h"
#include "zovIzizod/Core/YFatalError.h"

namespace Corvane
{
namespace Database
{
namespace
{
// A row whose path is there already gets every other column anew, in its
// place: a replace would delete the row and insert it again, and so rewrite
// the path index as well.
const char kInsertFileInfo[] =
    "INSERT INTO file_info VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(path) DO UPDATE SET "
    "isDirectory = excluded.isDirectory, backupSessionTime = excluded.backupSessionTime, "
    "metadataSize = excluded.metadataSize, databaseId = excluded.databaseId, "
    "metadataHash = excluded.metadataHash;";
const long long kSqliteMemoryLimit = 104857600; // 100 MiB

Zyn::YString TextOf(const YFileRecord& record)
{
    Zyn::YStream stream;
    stream << record;
    return Zyn::YString(stream);
}

bool IsEnabled(unsigned int logType)
{
    return Zyn::Log::GetGlobalRegistrar().IsMessageEnabled(logType);
}

// Logs the summary of a fatal error at CRITICAL with the database's prefix
// and throws it.
[[noreturn]] void ThrowFatal(const YDatabase& database, unsigned int line, const char* function,
                             const Zyn::YString& text)
{
    const Backup::YFatalError error(kLogCritical, kErrorDatabaseNotFlushed, 0, text.c_str(), line,
                                    kSourceFile, function);
    ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(database), error.GetSummary());
    throw error;
}
} // namespace

YDatabase::YLookupScope::YLookupScope(YDatabase& database)
    : m_database(database)
{
    const std::thread::id self = std::this_thread::get_id();
    std::lock_guard<std::mutex> guard(m_database.m_lookupMutex);
    for (const std::unique_ptr<LookupState>& state : m_database.m_lookups)
    {
        if (state->thread == self)
        {
            ++state->depth;
            return;
        }
    }
    std::unique_ptr<LookupState> state(new LookupState);
    state->thread = self;
    state->depth = 1;
    m_database.m_lookups.push_back(std::move(state));
}

YDatabase::YLookupScope::~YLookupScope()
{
    // The outermost scope stores what its thread left waiting; a failure
    // here comes with another on its way out, and is logged.
    try
    {
        LookupState* state = m_database.CurrentLookup();
        if (state != nullptr && state->depth == 1 && !state->unchanged.empty())
            m_database.ApplyUnchanged(state->unchanged);
    }
    catch (const Zyn::Exception::YError& error)
    {
        ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(m_database),
                "Storing the unchanged records at the end of a look-up scope failed: " << error);
    }
    // The reader is this thread's, but a close may drop it meanwhile: the
    // read ends on a share of it, taken under the look-up mutex that a close
    // drops it under. The database's lock is not needed for that, and a
    // scope's end then never queues behind the writers.
    std::shared_ptr<YLookupReader> reader;
    {
        const std::thread::id self = std::this_thread::get_id();
        std::lock_guard<std::mutex> guard(m_database.m_lookupMutex);
        for (const std::unique_ptr<LookupState>& state : m_database.m_lookups)
        {
            if (state->thread != self)
                continue;
            if (--state->depth == 0)
                reader = state->reader;
            break;
        }
    }
    if (reader)
        reader->EndRead();
}

YDatabase::LookupState* YDatabase::CurrentLookup()
{
    const std::thread::id self = std::this_thread::get_id();
    std::lock_guard<std::mutex> guard(m_lookupMutex);
    for (const std::unique_ptr<LookupState>& state : m_lookups)
    {
        if (state->thread == self)
            return state->depth > 0 ? state.get() : nullptr;
    }
    return nullptr;
}

void YDatabase::CloseLookups()
{
    Zyn::Thread::YReadWriteMutex::YLock lock = m_lock.WriteLock();
    // What look-ups saw before a close holds no more after it.
    NoteCommitted();
    std::lock_guard<std::mutex> guard(m_lookupMutex);
    for (const std::unique_ptr<LookupState>& state : m_lookups)
        state->reader.reset();
}

bool YDatabase::Find(const Zyn::File::YPath& path, YFileRecord& record)
{
    Seen seen;
    if (!FindUnderLock(path, seen))
        return false;
    record = seen.record;
    return true;
}

bool YDatabase::Find(const Zyn::File::YPath& path)
{
    Seen seen;
    return FindUnderLock(path, seen);
}

bool YDatabase::FindInMemory(const Zyn::File::YPath& path, Seen& seen)
{
    // Commits that take records out of memory hold the write lock, so none
    // falls between this count and the look-up in memory.
    seen.commitCount = m_commitCount.load();
    seen.inMemory = m_table.Find(path, seen.record);
    seen.found = seen.inMemory;
    return seen.found;
}

bool YDatabase::ReadThrough(const std::shared_ptr<YLookupReader>& reader,
                            const Zyn::File::YPath& path, Seen& seen)
{
    try
    {
        seen.found = reader->Read(path.AsUnixPath(true), seen.record);
        return true;
    }
    catch (const Zyn::Exception::YError& error)
    {
        RethrowUnlessBusy(error);
    }
    return false;
}

bool YDatabase::FindUnderLock(const Zyn::File::YPath& path, Seen& seen)
{
    Zyn::Thread::YReadWriteMutex::YLock lock = m_lock.ReadLock();
    if (FindInMemory(path, seen))
        return true;
    LookupState* state = CurrentLookup();
    const std::shared_ptr<YLookupReader> reader =
        state != nullptr ? PrepareLookupReader(*state) : nullptr;
    // A busy file: a unit of work of its own, which waits and repeats.
    if (!reader || !ReadThrough(reader, path, seen))
        seen.found = FindOnce(path, seen.record);
    return seen.found;
}

bool YDatabase::Find(const Zyn::File::YPath& path, Seen& seen)
{
    std::shared_ptr<YLookupReader> reader;
    {
        Zyn::Thread::YReadWriteMutex::YLock lock = m_lock.ReadLock();
        if (FindInMemory(path, seen))
            return true;
        LookupState* state = CurrentLookup();
        if (state != nullptr)
            reader = PrepareLookupReader(*state);
        if (!reader)
        {
            seen.found = FindOnce(path, seen.record);
            return seen.found;
        }
    }
    // The read of the file runs on the thread's own connection outside the
    // lock, so that the streams' look-ups and stores do not queue behind one
    // another's reads. What it saw is checked by StoreIfCurrent: a commit
    // meanwhile changed the count, and the caller looks again.
    if (ReadThrough(reader, path, seen))
        return seen.found;
    return FindUnderLock(path, seen);
}

std::shared_ptr<YLookupReader> YDatabase::PrepareLookupReader(LookupState& state)
{
    // YError 22 when closed, as for every other read.
    GetBackingDb();
    try
    {
        if (!state.reader)
            state.reader = std::make_shared<YLookupReader>(m_openPath, GetBusyTimeLimit());
        YLookupReader& reader = *state.reader;
        const unsigned long long commits = m_commitCount.load();
        if (reader.InRead() &&
            (state.commitCount != commits || reader.GetReads() >= kLookupsPerRead))
            reader.EndRead();
        if (!reader.InRead())
            state.commitCount = commits;
        return state.reader;
    }
    catch (const Zyn::Exception::YError& error)
    {
        RethrowUnlessBusy(error);
    }
    return nullptr;
}

void YDatabase::RethrowUnlessBusy(const Zyn::Exception::YError& error) const
{
    NoteDamage(error);
    if (error.GetCcode() != Zyn::ZYNERR_RETRY)
        throw;
}

bool YDatabase::FindOnce(const Zyn::File::YPath& path, YFileRecord& record)
{
    const Zyn::Db::IDb& db = GetBackingDb();
    try
    {
        // A read: counted as no commit.
        return db.Perform(
            [&] {
                std::unique_ptr<Zyn::Db::YQueryBase> query =
                    db.AllocateQuery("SELECT * FROM file_info WHERE path = ?;");
                query->BindString(path.AsUnixPath(true));
                query->Step();
                if (query->IsEnd())
                    return false;
                record = YFileRecord(query);
                return true;
            },
            Zyn::Db::DEFERRED);
    }
    catch (const Zyn::Exception::YError& error)
    {
        NoteDamage(error);
        throw;
    }
}

namespace
{
bool SameRecord(const YFileRecord& a, const YFileRecord& b)
{
    return a.streamId == b.streamId && a.groupId == b.groupId && a.databaseId == b.databaseId &&
           a.backupSessionTime.GetSeconds() == b.backupSessionTime.GetSeconds() && a == b;
}
} // namespace

bool YDatabase::StoreIfCurrent(const YFileRecord& record, const Seen& seen)
{
    {
        Zyn::Thread::YReadWriteMutex::YLock lock = m_lock.WriteLock();
        if (m_commitCount.load() != seen.commitCount)
            return false;
        YFileRecord now;
        const bool present = m_table.Find(record.path, now);
        if (present != seen.inMemory)
            return false;
        if (present && !SameRecord(now, seen.record))
            return false;
        if (!seen.found)
            Add(record);
        else
            UpdateInMemory(record);
    }
    WriteDueUnchanged();
    return true;
}

bool YDatabase::StoreUnchanged(const YFileRecord& record, const Seen& seen)
{
    LookupState* state = CurrentLookup();
    if (state == nullptr)
        return StoreIfCurrent(record, seen);
    state->unchanged.emplace_back(record, seen);
    if (state->unchanged.size() >= kUnchangedBatch)
        ApplyUnchanged(state->unchanged);
    return true;
}

void YDatabase::ApplyUnchanged()
{
    LookupState* state = CurrentLookup();
    if (state != nullptr && !state->unchanged.empty())
        ApplyUnchanged(state->unchanged);
}

void YDatabase::ApplyUnchanged(std::vector<std::pair<YFileRecord, Seen>>& waiting)
{
    std::vector<std::pair<YFileRecord, Seen>> batch;
    batch.swap(waiting);
    {
        Zyn::Thread::YReadWriteMutex::YLock lock = m_lock.WriteLock();
        for (const std::pair<YFileRecord, Seen>& entry : batch)
        {
            if (StillAsSeen(entry.first, entry.second))
                UpdateInMemory(entry.first);
            else
                ZYN_LOG(kLogFstore, Zyn::Log::GetLogPrefix(*this),
                        "Unchanged record of " << entry.first.path.AsUnixPath()
                                               << " dropped: the path was judged again meanwhile");
        }
    }
    WriteDueUnchanged();
}

bool YDatabase::StillAsSeen(const YFileRecord& record, const Seen& seen)
{
    YFileRecord now;
    const bool present = m_table.Find(record.path, now);
    if (present != seen.inMemory)
        return false;
    if (present)
        return SameRecord(now, seen.record);
    if (m_commitCount.load() == seen.commitCount)
        return true;
    // A commit came since: the record file_info holds now must be the one
    // the look-up read.
    return seen.found && FindOnce(record.path, now) && SameRecord(now, seen.record);
}

void YDatabase::Add(const YFileRecord& record)
{
    Zyn::Thread::YReadWriteMutex::YLock lock = m_lock.WriteLock();
    ZYN_LOG(kLogFstoreDetail, Zyn::Log::GetLogPrefix(*this),
            "Adding file " << record.path.AsUnixPath() << " to database");
    if (!m_table.Insert(record))
    {
        YFileRecord existing;
        m_table.Find(record.path.AsUnixPath(), existing);
        throw MakeDatabaseError(Zyn::ZYNERR_INVALID_PARAM, kLogCritical, __LINE__, "Add",
                                "Add: Error adding file to DB, conflicting item already exists in "
                                "the memory table.\nTried to insert: " +
                                    TextOf(record) +
                                    "\nPre-existing conflicting entry: " + TextOf(existing));
    }
}

void YDatabase::Update(const YFileRecord& record)
{
    UpdateInMemory(record);
    WriteDueUnchanged();
}

void YDatabase::UpdateInMemory(const YFileRecord& record)
{
    Zyn::Thread::YReadWriteMutex::YLock lock = m_lock.WriteLock();
    ZYN_LOG(kLogFstoreDetail, Zyn::Log::GetLogPrefix(*this),
            "Updating file " << record.path.AsUnixPath() << " in database to be " << record);
    m_table.Upsert(record);
    if (record.groupId == 0)
        CountUnchanged(record);
}

void YDatabase::UpdateUnchangedCountAndPossiblyFlush(const YFileRecord& record)
{
    CountUnchanged(record);
    WriteDueUnchanged();
}

void YDatabase::CountUnchanged(const YFileRecord& record)
{
    Zyn::Thread::YReadWriteMutex::YLock lock = m_lock.WriteLock();
    if (m_thresholdStale.exchange(false))
        m_unchangedThreshold = Zyn::Profile::OpenSystem()->Get<unsigned int>(
            "configuration", "unchangedFlushThreshold", 10000);
    const unsigned int threshold = m_unchangedThreshold;
    ++m_unchangedCounts[record.streamId];
    for (auto& entry : m_unchangedCounts)
    {
        if (entry.second < threshold)
            continue;
        ZYN_LOG(kLogFstore, Zyn::Log::GetLogPrefix(*this),
                "streamId: " << entry.first << " past unchanged records threshold: " << threshold
                             << " flushing records to disk.");
        m_unchangedDue.insert(entry.first);
        m_anyUnchangedDue.store(true);
        entry.second = 0;
    }
}

YDatabase::DueBatch YDatabase::TakeDueBatch(UnchangedBatch& batch, unsigned long long& written)
{
    Zyn::Thread::YReadWriteMutex::YLock lock = m_lock.WriteLock();
    {
        std::lock_guard<std::mutex> guard(m_turnMutex);
        written = m_batchesWritten;
    }
    bool busy = false;
    for (auto due = m_unchangedDue.begin(); due != m_unchangedDue.end();)
    {
        // A stream whose last batch is still being written waits for it:
        // the new batch would take its records again.
        if (m_unchangedInFlight.count(*due) != 0)
        {
            busy = true;
            ++due;
            continue;
        }
        batch.streamId = *due;
        due = m_unchangedDue.erase(due);
        if (!batch.copy)
        {
            if (m_spareCopies.empty())
            {
                batch.copy.reset(new YRecordTable::RangeCopy);
            }
            else
            {
                batch.copy = std::move(m_spareCopies.back());
                m_spareCopies.pop_back();
            }
        }
        batch.copy->Clear();
        if (m_table.CopyRange(batch.streamId, 0, *batch.copy) == 0)
            continue;
        m_unchangedInFlight.insert(batch.streamId);
        // Drawn under the lock: the batch's place among the file's writes is
        // the moment it was taken.
        batch.turn.reset(new YFileTurn(*this, true));
        return DueBatch::Taken;
    }
    if (busy)
        return DueBatch::Busy;
    m_anyUnchangedDue.store(false);
    return DueBatch::None;
}

void YDatabase::EndBatch(const Zyn::YString& streamId,
                         std::unique_ptr<YRecordTable::RangeCopy> copy)
{
    // At most one spare a stream in flight at a time is ever needed.
    const std::size_t kMaxSpareCopies = 8;
    Zyn::Thread::YReadWriteMutex::YLock lock = m_lock.WriteLock();
    m_unchangedInFlight.erase(streamId);
    if (copy && m_spareCopies.size() < kMaxSpareCopies)
    {
        copy->Clear();
        m_spareCopies.push_back(std::move(copy));
    }
    {
        std::lock_guard<std::mutex> guard(m_turnMutex);
        ++m_batchesWritten;
    }
    m_batchWritten.notify_all();
}

void YDatabase::WriteDueUnchanged()
{
    // Ends a taken batch's flight however the write ends, giving its copy
    // back; its turn has ended by then.
    class EndOfFlight
    {
    public:
        EndOfFlight(YDatabase& database, UnchangedBatch& batch)
            : m_database(database)
            , m_batch(batch)
        {
        }
        ~EndOfFlight()
        {
            m_batch.turn.reset();
            if (m_armed)
                m_database.EndBatch(m_batch.streamId, std::move(m_batch.copy));
        }
        EndOfFlight(const EndOfFlight&) = delete;
        EndOfFlight& operator=(const EndOfFlight&) = delete;
        void Arm() { m_armed = true; }

    private:
        YDatabase& m_database;
        UnchangedBatch& m_batch;
        bool m_armed = false;
    };

    while (m_anyUnchangedDue.load())
    {
        UnchangedBatch batch;
        EndOfFlight flight(*this, batch);
        unsigned long long written = 0;
        const DueBatch taken = TakeDueBatch(batch, written);
        if (taken == DueBatch::None)
            return;
        if (taken == DueBatch::Busy)
        {
            // A stream filled a second batch while its first is still being
            // written: the stores wait for that write, so memory holds no
            // more than about two batches a stream. A thread that holds the
            // lock cannot wait for a write that needs it; it leaves the batch
            // to the next store.
            if (m_lock.GetInternal().IsWriteLockedByMe())
                return;
            std::unique_lock<std::mutex> guard(m_turnMutex);
            m_batchWritten.wait(guard, [&] { return m_batchesWritten != written; });
            continue;
        }
        flight.Arm();
        try
        {
            // In its turn, the file holds what every write before the batch
            // left there and nothing of any after it; memory keeps the records
            // meanwhile, so every look-up finds them.
            ZYN_LOG(kLogFstore, Zyn::Log::GetLogPrefix(*this),
                    "Writing " << static_cast<unsigned long>(batch.copy->Rows().size())
                               << " unchanged records with streamId = " << batch.streamId
                               << " to disk.");
            batch.turn->Wait();
            const Zyn::Db::IDb& db = GetBackingDb();
            PerformChecked(
                db, [&] { WriteCopiedRows(batch.streamId, *batch.copy); }, Zyn::Db::DEFERRED);
        }
        catch (const Zyn::Exception::YError&)
        {
            // Nothing was written and the records stay in memory: the
            // stream's next unchanged update tries again. The turn ends
            // first, as below.
            batch.turn.reset();
            Zyn::Thread::YReadWriteMutex::YLock lock = m_lock.WriteLock();
            unsigned long long& count = m_unchangedCounts[batch.streamId];
            count = std::max<unsigned long long>(count, m_unchangedThreshold);
            throw;
        }
        // The turn ends before the write lock is asked for: a writer holding
        // the lock may be waiting for the next turn.
        batch.turn.reset();
        Zyn::Thread::YReadWriteMutex::YLock lock = m_lock.WriteLock();
        // A record judged again since the batch was taken stays: memory holds
        // the newer one, which a later write stores over the batch's.
        unsigned long moved = 0;
        for (const YRecordTable::RangeCopy::Row& row : batch.copy->Rows())
        {
            if (m_table.EraseIfUnchanged(*batch.copy, row))
                ++moved;
        }
        LogMoved(batch.streamId, 0, moved);
    }
}

unsigned long long YDatabase::NumOfUnchangedRecordsInMemory(const Zyn::YString& streamId)
{
    Zyn::Thread::YReadWriteMutex::YLock lock = m_lock.ReadLock();
    const auto found = m_unchangedCounts.find(streamId);
    if (found == m_unchangedCounts.end())
    {
        throw MakeDatabaseError(Zyn::ZYNERR_INVALID_PARAM, kLogCritical, __LINE__,
                                "NumOfUnchangedRecordsInMemory",
                                "Requested number of unchanged records for streamId: " + streamId +
                                    " has no in-memory count.");
    }
    return found->second;
}

void YDatabase::FlushUnchangedEntriesToDisk()
{
    Zyn::Thread::YReadWriteMutex::YLock lock = m_lock.WriteLock();
    if (m_table.AnyAbove(0))
    {
        m_table.ForEach([&](const YFileRecord& record) {
            if (record.groupId == 0)
                return;
            ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                    "Error: Found changed fileInfo in memory while flushing unchanged: " << record);
        });
        ThrowFatal(*this, __LINE__, "FlushUnchangedEntriesToDisk",
                   "Flush unchanged entries called, but some entries in the in-memory table are "
                   "changed.");
    }
    const Zyn::Db::IDb& db = GetBackingDb();
    // Every record is of group 0: each stream's are copied as rows and
    // written as a batch is, without a record made of each.
    PerformChecked(
        db,
        [&] {
            YRecordTable::RangeCopy copy;
            // Copying a range adds no stream to the table's list.
            for (const Zyn::YString& streamId : m_table.StreamIds())
            {
                copy.Clear();
                m_table.CopyRange(streamId, 0, copy);
                WriteCopiedRows(streamId, copy);
            }
        },
        Zyn::Db::DEFERRED);
    m_table.Clear();
    m_unchangedCounts.clear();
}

void YDatabase::SetDatabaseIds(
    const std::vector<std::pair<Zyn::File::YPath, unsigned long long>>& ids)
{
    Zyn::Thread::YReadWriteMutex::YLock lock = m_lock.WriteLock();
    for (const auto& pair : ids)
    {
        YFileRecord record;
        if (!Find(pair.first, record))
        {
            throw MakeDatabaseError(
                Zyn::ZYNERR_INVALID_PARAM, kLogCritical, __LINE__, "SetDatabaseIds",
                "cannot find path to update database Id: " + pair.first.AsUnixPath());
        }
        if (record.streamId.empty())
        {
            throw MakeDatabaseError(
                Zyn::ZYNERR_INVALID_PARAM, kLogCritical, __LINE__, "SetDatabaseIds",
                "Cannot set a database ID on a file that is not in the in-memory table. The "
                "following file has not been backed up this run or has already been committed: " +
                    pair.first.AsUnixPath());
        }
        record.SetDatabaseId(pair.second);
        UpdateInMemory(record);
    }
    lock.Release();
    WriteDueUnchanged();
}

void YDatabase::ProcessFileRecordsToDisk(const Zyn::YString& streamId, unsigned int groupId)
{
    Zyn::Thread::YReadWriteMutex::YLock lock = m_lock.WriteLock();
    const Zyn::Db::IDb& db = GetBackingDb();
    const unsigned long count = PerformChecked(
        db, [&] { return WriteRecordRange(streamId, groupId); }, Zyn::Db::DEFERRED);
    EraseRecordRange(streamId, groupId, count);
}

unsigned long YDatabase::WriteRecordRange(const Zyn::YString& streamId, unsigned int groupId)
{
    // The write side: the table may put the stream's index in order first.
    Zyn::Thread::YReadWriteMutex::YLock lock = m_lock.WriteLock();
    // One prepared INSERT for the whole range, bound again for each row.
    std::unique_ptr<Zyn::Db::YQueryBase> insert;
    return m_table.ForRange(streamId, groupId,
                            [&](const YFileRecord& record) { WriteFileRecord(insert, record); });
}

void YDatabase::EraseRecordRange(const Zyn::YString& streamId, unsigned int groupId,
                                 unsigned long count)
{
    m_table.EraseRange(streamId, groupId);
    LogMoved(streamId, groupId, count);
}

void YDatabase::LogMoved(const Zyn::YString& streamId, unsigned int groupId, unsigned long count)
{
    ZYN_LOG(kLogFstore, Zyn::Log::GetLogPrefix(*this),
            "Moved " << count << " records with streamId = " << streamId
                     << " and groupId <= " << groupId << " to disk.");
    if (IsEnabled(kLogFstore))
    {
        const unsigned long remaining = m_table.CountStream(streamId);
        ZYN_LOG(kLogFstore, Zyn::Log::GetLogPrefix(*this),
                remaining << " records remain in memory for streamId = " << streamId);
        ZYN_LOG(kLogFstore, Zyn::Log::GetLogPrefix(*this),
                static_cast<unsigned long>(m_table.Size())
                    << " records remain in memory for all streams");
    }
}

void YDatabase::AddOrUpdateToDisk(const YFileRecord& record)
{
    Zyn::Thread::YReadWriteMutex::YLock lock = m_lock.ReadLock();
    const Zyn::Db::IDb& db = GetBackingDb();
    PerformChecked(
        db,
        [&] {
            std::unique_ptr<Zyn::Db::YQueryBase> insert;
            WriteFileRecord(insert, record);
        },
        Zyn::Db::DEFERRED);
}

void YDatabase::WriteFileRecord(std::unique_ptr<Zyn::Db::YQueryBase>& insert,
                                const YFileRecord& record) const
{
    if (record.databaseId == 0)
    {
        throw MakeDatabaseError(
            Zyn::ZYNERR_INVALID_PARAM, kLogCritical, __LINE__, "AddOrUpdateToDisk",
            "Error: QOV did not set a database ID before committing file: " + TextOf(record));
    }
    m_thresholdStale.store(true);
    try
    {
        WriteRow(insert, kInsertFileInfo, record);
    }
    catch (const Zyn::Exception::YError& error)
    {
        ZYN_LOG(kLogFstore, Zyn::Log::GetLogPrefix(*this),
                "AddOrUpdateToDisk: Error inserting record to on-disk database: "
                    << error << " Record triggering error was: " << record);
        throw;
    }
}

void YDatabase::WriteCopiedRows(const Zyn::YString& streamId,
                                const YRecordTable::RangeCopy& copy) const
{
    m_thresholdStale.store(true);
    std::unique_ptr<Zyn::Db::YQueryBase> insert;
    Zyn::YString path;
    Zyn::YString hash;
    for (const YRecordTable::RangeCopy::Row& row : copy.Rows())
    {
        copy.PathOf(row, path);
        copy.HashOf(row, hash);
        auto record = [&] {
            return YFileRecord(Zyn::File::YPath(path), row.isDirectory,
                               Zyn::Time::YUtc(row.sessionTime), row.metadataSize, row.databaseId,
                               hash, streamId, 0);
        };
        // A row without its id fails as a record's write does, with its text.
        if (row.databaseId == 0)
            WriteFileRecord(insert, record());
        try
        {
            WriteRow(insert, kInsertFileInfo, Zyn::File::YPath::AppendPathSep(path, "/"),
                     row.isDirectory, row.sessionTime, row.metadataSize, row.databaseId, hash);
        }
        catch (const Zyn::Exception::YError& error)
        {
            ZYN_LOG(kLogFstore, Zyn::Log::GetLogPrefix(*this),
                    "AddOrUpdateToDisk: Error inserting record to on-disk database: "
                        << error << " Record triggering error was: " << record());
            throw;
        }
    }
}

void YDatabase::WriteRow(std::unique_ptr<Zyn::Db::YQueryBase>& insert, const char* sql,
                         const YFileRecord& record) const
{
    WriteRow(insert, sql, record.path.AsUnixPath(true), record.isDirectory,
             record.backupSessionTime.GetSeconds(), record.metadataSize, record.databaseId,
             record.metadataHash);
}

void YDatabase::WriteRow(std::unique_ptr<Zyn::Db::YQueryBase>& insert, const char* sql,
                         const Zyn::YString& storedPath, bool isDirectory, long long sessionTime,
                         unsigned long long metadataSize, unsigned long long databaseId,
                         const Zyn::YString& metadataHash) const
{
    Zyn::Db::YQueryBase& query = ReuseQuery(insert, sql);
    query.BindString(storedPath);
    query.BindUint32(isDirectory ? 1u : 0u);
    query.BindUint64(static_cast<unsigned long long>(sessionTime));
    query.BindUint64(metadataSize);
    query.BindUint64(databaseId);
    query.BindString(metadataHash);
    query.Step();
}

Zyn::Db::YQueryBase& YDatabase::ReuseQuery(std::unique_ptr<Zyn::Db::YQueryBase>& query,
                                           const char* sql) const
{
    if (query)
        query->Reset();
    else
        query = GetBackingDb().AllocateQuery(sql);
    return *query;
}

void YDatabase::RequireInMemoryTableIsEmpty(const Zyn::YString& context)
{
    Zyn::Thread::YReadWriteMutex::YLock lock = m_lock.ReadLock();
    const unsigned long long rows = m_table.Size();
    if (rows == 0)
        return;
    if (IsEnabled(kLogCritical))
    {
        ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                "In memory table contains the following rows: ");
        m_table.ForEach([&](const YFileRecord& record) {
            ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this), record);
        });
    }
    ThrowFatal(*this, __LINE__, "RequireInMemoryTableIsEmpty",
               context + " (in memory row count is " + std::to_string(rows) + ")");
}

void YDatabase::ReleaseSqliteMemory()
{
    const long long used = Zyn::Db::SQLite::MemoryUsed();
    ZYN_LOG(kLogFstore, Zyn::Log::GetLogPrefix(*this),
            "sqlite memory usage is: " << used << ", after syncing temp DB to hard drive");
    if (used <= kSqliteMemoryLimit)
        return;
    const Zyn::Db::IDb& db = GetBackingDb();
    PerformChecked(
        db,
        [&db] {
            static_cast<Zyn::Db::SQLite::YConnection*>(db.GetCurrentConnection())->ReleaseMemory();
        },
        Zyn::Db::DEFERRED);
    ZYN_LOG(kLogFstore, Zyn::Log::GetLogPrefix(*this),
            "sqlite memory usage is: " << Zyn::Db::SQLite::MemoryUsed()
                                       << ", after asking sqlite to release memory");
}

} // namespace Database
} // namespace Corvane
