/*
 * Looks after the database file: it measures free pages, compacts the file when they take up too
 * much of it, and rebuilds file_info from scratch. A rebuild runs in a fixed order:
 * CreateRebuildTempTable makes an empty side table, InsertToRebuild fills it batch by batch, and
 * RebuildIndices puts it in place of file_info. Until that last step, look-ups go on reading the
 * old table.
 */
#include <algorithm>
#include <memory>

#include "Corvane/Database/DatabaseLog.h"
#include "Corvane/Database/YDatabase.h"
#include "Zyn/Db/YQueryBase.h"
#include "Zyn/String/Printable.h"
#include "Zyn/Log/Log.h"
#include "Zyn/Profile/SharedProfiles.h"
#include "Zyn/Profile/SystemProfile.h"

namespace Corvane
{
namespace Database
{

double YDatabase::GetFragmentation()
{
    Zyn::Thread::YReadWriteMutex::YLock lock = m_lock.ReadLock();
    const Zyn::Db::IDb& db = GetBackingDb();
    return PerformChecked(
        db,
        [&db] {
            std::unique_ptr<Zyn::Db::YQueryBase> freeQuery =
                db.AllocateQuery("PRAGMA freelist_count;");
            std::unique_ptr<Zyn::Db::YQueryBase> pageQuery = db.AllocateQuery("PRAGMA page_count;");
            freeQuery->Step();
            pageQuery->Step();
            // A missing or null result counts as zero pages.
            const auto read = [](const std::unique_ptr<Zyn::Db::YQueryBase>& query) {
                if (query->IsEnd() || query->GetFieldCount() == 0 || query->IsFieldNull(0))
                    return 0.0;
                return static_cast<double>(query->GetUint32(0));
            };
            const double freePages = read(freeQuery);
            const double pages = read(pageQuery);
            // For example, 300 free pages of 1000 give 0.3. The lower bound of 1 on the divisor
            // avoids a division by zero when no page count was read, and the result never exceeds
            // 1.
            return std::min(freePages / std::max(pages, 1.0), 1.0);
        },
        Zyn::Db::DEFERRED);
}

void YDatabase::CompactDatabase()
{
    Zyn::Thread::YReadWriteMutex::YLock lock = m_lock.WriteLock();
    // The write lock alone is not enough here: WriteDueUnchanged can write a batch without holding
    // m_lock, ordered only by its file turn.
    const YFileTurn turn(*this);
    const boost::shared_ptr<Zyn::Db::YInstanceBase> instance = GetBackingDb().GetBackingInstance();
    Zyn::Thread::YReadWriteMutex::YLock instanceLock = instance->GetLock().ReadLock();
    Zyn::Db::YInstanceBase::ConnectionScope scope = instance->GetConnection();
    // VACUUM cannot run inside a transaction.
    try
    {
        scope.GetConnection()->Exec("VACUUM;");
    }
    catch (const Zyn::Exception::YError& error)
    {
        // This statement goes straight to the connection and not through PerformChecked, so the
        // error is passed to NoteDamage by hand, as in FindOnce.
        NoteDamage(error);
        throw;
    }
}

void YDatabase::CreateRebuildTempTable()
{
    Zyn::Thread::YReadWriteMutex::YLock lock = m_lock.ReadLock();
    const Zyn::Db::IDb& db = GetBackingDb();
    PerformChecked(
        db,
        [&db] {
            // Drops what an unfinished rebuild left behind, rows and index together, so its paths
            // cannot clash with the new ones.
            db.ExecQuery("DROP TABLE IF EXISTS file_info_rebuild");
            // The inserts name no columns, so this order must match the order in which WriteRow
            // binds its values.
            db.ExecQuery("CREATE TABLE IF NOT EXISTS file_info_rebuild(path varchar NOT NULL, "
                         "isDirectory boolean NOT NULL, backupSessionTime uint64 NOT NULL, "
                         "metadataSize uint64 NOT NULL, databaseId uint64 NOT NULL, metadataHash "
                         "varchar NOT NULL)");
            // A path comes once: a batch that repeats one is refused whole.
            db.ExecQuery(
                "CREATE UNIQUE INDEX IF NOT EXISTS rebuild_path_index ON file_info_rebuild(path)");
        },
        Zyn::Db::DEFERRED);
}

void YDatabase::RebuildIndices()
{
    Zyn::Thread::YReadWriteMutex::YLock lock = m_lock.ReadLock();
    const Zyn::Db::IDb& db = GetBackingDb();
    PerformChecked(
        db,
        [&db] {
            // Dropping the table also drops its indexes, which frees the name path_index for the
            // statement below. That index must be unique, as the upsert in kInsertFileInfo relies
            // on ON CONFLICT(path), and it stays with the table through the rename.
            db.ExecQuery("DROP TABLE IF EXISTS file_info");
            db.ExecQuery("DROP INDEX IF EXISTS rebuild_path_index");
            db.ExecQuery("CREATE UNIQUE INDEX path_index ON file_info_rebuild(path)");
            db.ExecQuery("ALTER TABLE file_info_rebuild RENAME TO file_info");
        },
        Zyn::Db::DEFERRED);
}

void YDatabase::InsertToRebuild(const std::vector<YFileRecord>& records)
{
    Zyn::Thread::YReadWriteMutex::YLock lock = m_lock.ReadLock();
    const Zyn::Db::IDb& db = GetBackingDb();
    PerformChecked(
        db,
        [&] {
            // Both statements are prepared on first use, then reset and bound again for each
            // record.
            std::unique_ptr<Zyn::Db::YQueryBase> insert;
            std::unique_ptr<Zyn::Db::YQueryBase> find;
            for (const YFileRecord& record : records)
            {
                // Within the batch's transaction: a path already stored, by
                // this batch or an earlier one, refuses the batch whole.
                Zyn::Db::YQueryBase& query =
                    ReuseQuery(find, "SELECT 1 FROM file_info_rebuild WHERE path = ?;");
                query.BindString(record.path.AsUnixPath(true));
                query.Step();
                // The unique index would refuse the repeat too, but this error names the path. For
                // a batch of /a/, /b/, /a/, the third look-up finds the row the first one
                // inserted.
                if (!query.IsEnd())
                    throw MakeDatabaseError(
                        Zyn::ZYNERR_INVALID_PARAM, kLogCritical, __LINE__, "InsertToRebuild",
                        "The rebuild already holds a record of the path \"" +
                            Zyn::String::Printable(record.path.AsUnixPath(true)) + "\"");
                try
                {
                    WriteRow(insert, "INSERT INTO file_info_rebuild VALUES (?, ?, ?, ?, ?, ?);",
                             record);
                }
                catch (const Zyn::Exception::YError& error)
                {
                    ZYN_LOG(kLogFstore, Zyn::Log::GetLogPrefix(*this),
                            "InsertToRebuild: Error inserting record to on-disk database: "
                                << error << " Record triggering error was: " << record);
                    // Thrown on so that the batch fails; swallowing it would commit the batch
                    // without this record.
                    throw;
                }
            }
        },
        Zyn::Db::DEFERRED);
}

void YDatabase::DeleteAllUncommittedFileRecords()
{
    Zyn::Thread::YReadWriteMutex::YLock lock = m_lock.WriteLock();
    // Records held only in memory are lost, while rows already in file_info stay.
    m_table.Clear();
}

bool YDatabase::CompactIfFragmented()
{
    if (Zyn::Profile::OpenSystem()->Get<bool>("debug", "disableDatabaseCompact", false))
        return false;
    const double threshold =
        Zyn::Profile::GetNumber<double>("debug", "databaseCompactFragmentationThreshold", 0.4);
    const double fragmentation = GetFragmentation();
    // A value equal to the threshold compacts: with the default 0.4, 400 free pages of 1000 are
    // enough and 399 are not.
    if (fragmentation < threshold)
        return false;
    const Zyn::YString path = GetCurrentPath().AsUnixPath();
    ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
            "Database '" << path << "' fragmented, compacting: " << fragmentation * 100
                         << "% fragmented");
    // GetFragmentation has released its read lock by now, so CompactDatabase can take the write
    // lock. An error leaves this method as an exception, and true means the compaction ran to its
    // end.
    CompactDatabase();
    ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
            "Database '" << path << "' compact complete: " << GetFragmentation() * 100
                         << "% fragmented");
    return true;
}

} // namespace Database
} // namespace Corvane
