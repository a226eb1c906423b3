/*
 * Reads file_info in two ways: as pages of one item kind, and as a single pass that hands volume
 * root paths to a callback. Paging keeps no cursor between calls, as each page starts from the
 * last path of the one before. IterateItems wraps the page query in an iterator whose worker task
 * calls back into this database, once the in-memory table is known to be empty.
 */
#include <memory>

#include "Corvane/Database/DatabaseLog.h"
#include "Corvane/Database/YDatabase.h"

#include <boost/bind/bind.hpp>

#include "Corvane/Database/DatabaseTasks.h"
#include "Corvane/Database/YDatabaseIterator.h"
#include "Zyn/Db/YQueryBase.h"
#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Log/Log.h"
#include "Zyn/Time/YDuration.h"
#include "Zyn/Time/YPrecise.h"
#include "Zyn/ZynFoundation/boostapi.h"

namespace Corvane
{
namespace Database
{

std::vector<YDatabase::PathDbId> YDatabase::GetAllItems(unsigned int limit, ItemType itemType,
                                                        const Zyn::File::YPath& startAfter,
                                                        bool first)
{
    // The read lock keeps a move, purge, compaction or rebuild from replacing
    // the file under a page load.
    Zyn::Thread::YReadWriteMutex::YLock lock = m_lock.ReadLock();
    const Zyn::Db::IDb& db = GetBackingDb();
    return PerformChecked(
        db,
        [&] {
            std::vector<PathDbId> items;
            // Each page seeks by path and needs no offset. With limit 2 and stored paths /a/, /b/
            // and /c/, the first page is /c/, /b/; the next asks for paths below /b/ and gets /a/.
            // Paths are unique, so the strict comparison skips no row.
            std::unique_ptr<Zyn::Db::YQueryBase> query = db.AllocateQuery(
                first ? "SELECT path,databaseId,isDirectory,backupSessionTime FROM file_info "
                        "WHERE isDirectory = ? ORDER BY path DESC LIMIT ?"
                      : "SELECT path,databaseId,isDirectory,backupSessionTime FROM file_info "
                        "WHERE isDirectory = ? AND path < ? ORDER BY path DESC LIMIT ?");
            query->BindUint32(itemType == ITEM_DIRECTORY ? 1u : 0u);
            // The bound must have the form WriteRow stores, AsUnixPath(true), or the comparison
            // would start at the wrong place. The first page has no such parameter, so the limit
            // then takes the second position.
            if (!first)
                query->BindString(startAfter.AsUnixPath(true));
            query->BindUint64(limit);
            query->Step();
            while (!query->IsEnd())
            {
                if (query->GetFieldCount() != 4)
                {
                    throw MakeDatabaseError(Zyn::ZYNERR_INVALID_PARAM, kLogCritical, __LINE__,
                                            "GetAllItems", "Query result row field count != 4");
                }
                // Null columns become an empty path, zero or false, so a damaged row still yields
                // an item.
                items.push_back(PathDbId{
                    Zyn::File::YPath(query->IsFieldNull(0) ? Zyn::YString() : query->GetString(0)),
                    query->IsFieldNull(1) ? 0 : query->GetUint64(1),
                    !query->IsFieldNull(2) && query->GetUint32(2) != 0,
                    Zyn::Time::YUtc(
                        query->IsFieldNull(3) ? 0 : static_cast<long long>(query->GetUint64(3)))});
                query->Step();
            }
            return items;
        },
        Zyn::Db::DEFERRED);
}

std::unique_ptr<YDatabaseIterator> YDatabase::IterateItems(ItemType itemType, unsigned int limit)
{
    // The walk reads file_info only and would miss records still held in memory.
    RequireInMemoryTableIsEmpty(
        "Agent database commit is required before non-updated files can be iterated");
    // The loader passes kind, first flag, path, while GetAllItems takes path before flag, hence _3
    // ahead of _2. The binding holds a plain pointer, so the database must outlive the iterator.
    return std::unique_ptr<YDatabaseIterator>(new YDatabaseIterator(
        itemType,
        boost::bind(&YDatabase::GetAllItems, this, limit, boost::placeholders::_1,
                    boost::placeholders::_3, boost::placeholders::_2),
        AcquireDatabaseTaskManager()));
}

void YDatabase::IterateVolumesInOnDiskDb(std::function<void(const Zyn::File::YPath&)> fn)
{
    const Zyn::Db::IDb& db = GetBackingDb();
    PerformChecked(
        db,
        [&] {
            const Zyn::Time::YPrecise start = Zyn::Time::YPrecise::Now();
            const char* const queries[] = {
                "SELECT * FROM file_info WHERE path IN ('A:\\', 'B:\\', 'C:\\', 'D:\\', 'E:\\', "
                "'F:\\', 'G:\\', 'H:\\', 'I:\\', 'J:\\', 'K:\\', 'L:\\', 'M:\\', 'N:\\', 'O:\\', "
                "'P:\\','Q:\\', 'R:\\', 'S:\\', 'T:\\', 'U:\\', 'V:\\', 'W:\\', 'X:\\', 'Y:\\', "
                "'Z:\\') ORDER BY path;",
                "SELECT * FROM file_info WHERE path LIKE '\\\\?\\Volume{%%}\\' ORDER BY path;"};
            // The callback gets the drive letter matches first, then the volume name matches, each
            // group in path order.
            for (const char* sql : queries)
            {
                std::unique_ptr<Zyn::Db::YQueryBase> query = db.AllocateQuery(sql);
                query->Step();
                while (!query->IsEnd())
                {
                    const YFileRecord record(query);
                    Zyn::Exception::RequireFunction(fn);
                    // The callback runs inside the open query, so a slow one prolongs the read,
                    // and an error it throws ends the pass.
                    fn(Zyn::File::YPath(record.path));
                    query->Step();
                }
            }
            ZYN_LOG(kLogFstorePerformance, Zyn::Log::GetLogTypePrefix(kLogFstorePerformance),
                    "IterateVolumes run time " << (Zyn::Time::YPrecise::Now() - start));
        },
        Zyn::Db::DEFERRED);
}

} // namespace Database
} // namespace Corvane
