#include <memory>

#include <boost/tuple/tuple.hpp>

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
#include "zovIzizod/Core/YFatalError.h"

namespace Corvane
{
namespace Database
{
namespace
{
const char kInsertFileInfo[] = "INSERT OR REPLACE INTO file_info VALUES (?, ?, ?, ?, ?, ?);";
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

bool YDatabase::Find(const Zyn::File::YPath& path, YFileRecord& record)
{
    Zyn::Thread::YReadWriteMutex::YLock lock = m_lock.ReadLock();
    const FileTable::index<tag_path>::type& byPath = m_table.get<tag_path>();
    const auto found = byPath.find(path);
    if (found != byPath.end())
    {
        record = *found;
        return true;
    }
    const Zyn::Db::IDb& db = GetBackingDb();
    return PerformChecked(
        db,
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

bool YDatabase::Find(const Zyn::File::YPath& path)
{
    YFileRecord record;
    return Find(path, record);
}

void YDatabase::Add(const YFileRecord& record)
{
    Zyn::Thread::YReadWriteMutex::YLock lock = m_lock.WriteLock();
    ZYN_LOG(kLogFstoreDetail, Zyn::Log::GetLogPrefix(*this),
            "Adding file " << record.path.AsUnixPath() << " to database");
    FileTable::index<tag_path>::type& byPath = m_table.get<tag_path>();
    const auto inserted = byPath.insert(record);
    if (!inserted.second)
    {
        throw MakeDatabaseError(Zyn::ZYNERR_INVALID_PARAM, kLogCritical, __LINE__, "Add",
                                "Add: Error adding file to DB, conflicting item already exists in "
                                "the memory table.\nTried to insert: " +
                                    TextOf(record) +
                                    "\nPre-existing conflicting entry: " + TextOf(*inserted.first));
    }
}

void YDatabase::Update(const YFileRecord& record)
{
    Zyn::Thread::YReadWriteMutex::YLock lock = m_lock.WriteLock();
    ZYN_LOG(kLogFstoreDetail, Zyn::Log::GetLogPrefix(*this),
            "Updating file " << record.path.AsUnixPath() << " in database to be " << record);
    FileTable::index<tag_path>::type& byPath = m_table.get<tag_path>();
    const auto found = byPath.find(record.path);
    if (found == byPath.end())
        byPath.insert(record);
    else
        byPath.replace(found, record);
    if (record.groupId == 0)
        UpdateUnchangedCountAndPossiblyFlush(record);
}

void YDatabase::UpdateUnchangedCountAndPossiblyFlush(const YFileRecord& record)
{
    Zyn::Thread::YReadWriteMutex::YLock lock = m_lock.WriteLock();
    const unsigned int threshold = Zyn::Profile::OpenSystem()->Get<unsigned int>(
        "configuration", "unchangedFlushThreshold", 10000);
    ++m_unchangedCounts[record.streamId];
    for (auto& entry : m_unchangedCounts)
    {
        if (entry.second < threshold)
            continue;
        ZYN_LOG(kLogFstore, Zyn::Log::GetLogPrefix(*this),
                "streamId: " << entry.first << " past unchanged records threshold: " << threshold
                             << " flushing records to disk.");
        ProcessFileRecordsToDisk(entry.first, 0);
        entry.second = 0;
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
    const FileTable::index<tag_path>::type& byPath = m_table.get<tag_path>();
    bool changed = false;
    for (const YFileRecord& record : byPath)
    {
        if (record.groupId == 0)
            continue;
        changed = true;
        ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                "Error: Found changed fileInfo in memory while flushing unchanged: " << record);
    }
    if (changed)
    {
        ThrowFatal(*this, __LINE__, "FlushUnchangedEntriesToDisk",
                   "Flush unchanged entries called, but some entries in the in-memory table are "
                   "changed.");
    }
    const Zyn::Db::IDb& db = GetBackingDb();
    PerformChecked(
        db,
        [&] {
            std::unique_ptr<Zyn::Db::YQueryBase> insert;
            for (const YFileRecord& record : byPath)
                WriteFileRecord(insert, record);
        },
        Zyn::Db::DEFERRED);
    m_table.clear();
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
        Update(record);
    }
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
    Zyn::Thread::YReadWriteMutex::YLock lock = m_lock.ReadLock();
    const FileTable::index<tag_stream_group>::type& byGroup = m_table.get<tag_stream_group>();
    const auto first = byGroup.lower_bound(boost::make_tuple(streamId, 0u));
    const auto last = byGroup.upper_bound(boost::make_tuple(streamId, groupId));
    unsigned long count = 0;
    // One prepared INSERT for the whole range, bound again for each row.
    std::unique_ptr<Zyn::Db::YQueryBase> insert;
    for (auto it = first; it != last; ++it)
    {
        WriteFileRecord(insert, *it);
        ++count;
    }
    return count;
}

void YDatabase::EraseRecordRange(const Zyn::YString& streamId, unsigned int groupId,
                                 unsigned long count)
{
    FileTable::index<tag_stream_group>::type& byGroup = m_table.get<tag_stream_group>();
    ZYN_LOG(kLogFstore, Zyn::Log::GetLogPrefix(*this),
            "Moved " << count << " records with streamId = " << streamId
                     << " and groupId <= " << groupId << " to disk.");
    byGroup.erase(byGroup.lower_bound(boost::make_tuple(streamId, 0u)),
                  byGroup.upper_bound(boost::make_tuple(streamId, groupId)));
    if (IsEnabled(kLogFstore))
    {
        const unsigned long remaining =
            static_cast<unsigned long>(byGroup.count(boost::make_tuple(streamId)));
        ZYN_LOG(kLogFstore, Zyn::Log::GetLogPrefix(*this),
                remaining << " records remain in memory for streamId = " << streamId);
        ZYN_LOG(kLogFstore, Zyn::Log::GetLogPrefix(*this),
                static_cast<unsigned long>(m_table.size())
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

void YDatabase::WriteRow(std::unique_ptr<Zyn::Db::YQueryBase>& insert, const char* sql,
                         const YFileRecord& record) const
{
    Zyn::Db::YQueryBase& query = ReuseQuery(insert, sql);
    query.BindString(record.path.AsUnixPath(true));
    query.BindUint32(record.isDirectory ? 1u : 0u);
    query.BindUint64(static_cast<unsigned long long>(record.backupSessionTime.GetSeconds()));
    query.BindUint64(record.metadataSize);
    query.BindUint64(record.databaseId);
    query.BindString(record.metadataHash);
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
    const unsigned long long rows = m_table.size();
    if (rows == 0)
        return;
    if (IsEnabled(kLogCritical))
    {
        ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                "In memory table contains the following rows: ");
        for (const YFileRecord& record : m_table.get<tag_path>())
            ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this), record);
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
