// A whole walk over the files of an agent database's file_info through the
// database iterator (pages of 1024 read on the database's own task manager
// while the previous one is consumed, each page a keyset query through the
// framework's database layer) beside raw keyset paging with the SQLite C API
// (one prepared statement, the same query and page size, consumed on the
// same thread). Both build the same items. Reported: items per second and
// the walk's peak resident memory above what was resident before it, for
// tables of 100,000 and 1,000,000 rows (10,000 under ZYN_BENCH_BRIEF).

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Corvane/Database/DatabaseTasks.h"
#include "Corvane/Database/YDatabaseIterator.h"
#include "Zyn/Db/Db.h"
#include "Zyn/Thread/TaskLayer.h"

#include "ZynTest/TempDir.h"

namespace
{
using Corvane::Database::ItemType;
using Corvane::Database::PathDbId;

// Bound as the LIMIT of both queries, so the two walks fetch pages of equal size.
const unsigned int s_pageSize = 1024;
const char* const s_firstPage = "SELECT path,databaseId,isDirectory,backupSessionTime FROM "
                                "file_info WHERE isDirectory = ? ORDER BY path DESC LIMIT ?";
// The strict path < ? starts a page just below the last path of the page before. Because path is
// unique, no row is read twice or passed over. The extra placeholder moves the limit from
// parameter 2 to parameter 3.
const char* const s_nextPage = "SELECT path,databaseId,isDirectory,backupSessionTime FROM "
                               "file_info WHERE isDirectory = ? AND path < ? ORDER BY path DESC "
                               "LIMIT ?";

// The task layer starts after the members are built and stops in the destructor body, before the
// map and the temporary directory are destroyed. An empty string in files means that the table of
// that row count has not been made.
struct Environment
{
    Environment() { Zyn::Thread::InitializeTaskLayer(); }
    ~Environment() { Zyn::Thread::DeinitializeTaskLayer(); }
    ZynTest::TempDir directory;
    std::map<long, std::string> files;
};

Environment& GetEnvironment()
{
    // Built on the first call and kept until the process exits, so the generated tables outlast
    // the single benchmark runs.
    static Environment environment;
    return environment;
}

long Rows(long rows)
{
    // In brief mode both arguments give 10000, so they share one table file.
    return std::getenv("ZYN_BENCH_BRIEF") != nullptr ? 10000 : rows;
}

void Exec(sqlite3* db, const std::string& sql)
{
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK)
    {
        // The text is copied before SQLite's buffer is freed, so the exception does not depend on
        // that memory.
        const std::string text = message != nullptr ? message : "";
        sqlite3_free(message);
        throw std::runtime_error(text);
    }
}

// The agent database's file_info with rows files in 1,000 directories,
// made once per size.
const std::string& Database(long rows)
{
    Environment& environment = GetEnvironment();
    // A reference into a std::map stays valid when other sizes are added, so callers may keep the
    // returned name.
    std::string& file = environment.files[rows];
    if (!file.empty())
        return file;
    file = environment.directory / ("walk" + std::to_string(rows) + ".db");
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK)
        throw std::runtime_error("cannot open " + file);
    // The recursion counts from 0 to rows - 1: with 10,000 rows it stops at i = 9999. Row 1234
    // becomes /Users/someone/Documents/d234/file number 1234.txt/ with metadataSize 300 + 534 =
    // 834. isDirectory is 0 throughout, so a walk over files has to return exactly rows items.
    Exec(db, "PRAGMA journal_mode=WAL;"
             "CREATE TABLE file_info(path varchar NOT NULL UNIQUE, isDirectory boolean NOT NULL, "
             "backupSessionTime uint64 NOT NULL, metadataSize uint64 NOT NULL, databaseId uint64 "
             "NOT NULL, metadataHash varchar NOT NULL, PRIMARY KEY(path));"
             "CREATE INDEX backupSessionTime_index on file_info(backupSessionTime);"
             "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                 std::to_string(rows - 1) +
                 ") INSERT INTO file_info SELECT '/Users/someone/Documents/d' || (i % 1000) || "
                 "'/file number ' || i || '.txt/', 0, 1700000000, 300 + i % 700, 100000 + i, "
                 "'0123456789abcdef0123456789abcdef01234567' FROM n;");
    sqlite3_close(db);
    return file;
}

// A memory figure of this process in kB ("VmHWM:" the peak resident set
// since the last reset, "VmRSS:" the current one).
long StatusKb(const std::string& key)
{
    // The key is matched at the start of a line and includes the colon; strtol then skips the
    // padding and stops before the unit. The result is 0 if no line matches.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, key.size(), key) == 0)
            return std::strtol(line.c_str() + key.size(), nullptr, 10);
    return 0;
}
void ResetPeakRss()
{
    // Writing 5 makes the kernel lower the peak to the current resident size. Without it VmHWM
    // would still hold an earlier maximum, such as one from filling the table. The temporary
    // stream closes at the end of the statement, which flushes the write.
    std::ofstream("/proc/self/clear_refs") << "5";
}

PathDbId Item(sqlite3_stmt* statement)
{
    // The text pointer holds only until the next step or reset, so the path is copied here. Asking
    // for the text before the byte count makes the count that of the UTF-8 form.
    const unsigned char* text = sqlite3_column_text(statement, 0);
    const int size = sqlite3_column_bytes(statement, 0);
    return PathDbId{Zyn::File::YPath(Zyn::YString(
                        std::string(reinterpret_cast<const char*>(text), size).c_str())),
                    static_cast<unsigned long long>(sqlite3_column_int64(statement, 1)),
                    sqlite3_column_int(statement, 2) != 0,
                    Zyn::Time::YUtc(sqlite3_column_int64(statement, 3))};
}

void Report(benchmark::State& state, long items, long rssBefore, long peak)
{
    // items is the sum over all iterations, while peak is the highest of them, measured against
    // one starting value.
    state.SetItemsProcessed(items);
    state.counters["peak_rss_above_start_kB"] = static_cast<double>(peak - rssBefore);
}

void BM_IteratorWalk(benchmark::State& state)
{
    const long rows = Rows(state.range(0));
    const std::string& file = Database(rows);
    Zyn::Db::SQLite::YDb db(Zyn::File::YPath(Zyn::YString(file)), "");
    db.Initialize();
    auto manager = Corvane::Database::AcquireDatabaseTaskManager();
    // The loader keeps a reference to db, so db must outlive the iterator; the iterator is local
    // to the loop body and goes first.
    const Corvane::Database::YDatabaseIterator::Loader loader =
        [&db](ItemType itemType, bool firstPage, const Zyn::File::YPath& startAfter) {
            return db.Perform(
                [&]() {
                    std::vector<PathDbId> items;
                    std::unique_ptr<Zyn::Db::YQueryBase> query =
                        db.AllocateQuery(firstPage ? s_firstPage : s_nextPage);
                    // Binding takes no index, so the calls must follow the order of the
                    // placeholders: kind, then the path if there is one, then the limit.
                    query->BindUint32(itemType == Corvane::Database::ITEM_DIRECTORY ? 1u : 0u);
                    if (!firstPage)
                        query->BindString(startAfter.AsUnixPath(true));
                    query->BindUint64(s_pageSize);
                    // The first Step comes before the first IsEnd test, so a query without rows
                    // yields an empty page.
                    for (query->Step(); !query->IsEnd(); query->Step())
                        items.push_back(
                            PathDbId{Zyn::File::YPath(query->GetString(0)), query->GetUint64(1),
                                     query->GetUint32(2) != 0,
                                     Zyn::Time::YUtc(static_cast<long long>(query->GetUint64(3)))});
                    return items;
                },
                Zyn::Db::DEFERRED);
        };
    long items = 0;
    long peak = 0;
    // Taken after the table is made and the database initialized, so their resident memory is not
    // charged to the walk.
    const long before = StatusKb("VmRSS:");
    for (auto _ : state)
    {
        ResetPeakRss();
        long seen = 0;
        Corvane::Database::YDatabaseIterator it(Corvane::Database::ITEM_FILE, loader, manager);
        for (; !it.Done(); it.Step())
        {
            benchmark::DoNotOptimize(it.GetDatabaseId());
            ++seen;
        }
        if (seen != rows)
            state.SkipWithError("the walk missed items");
        items += seen;
        // Read while the iterator still exists; the kernel's peak also covers pages already
        // released.
        peak = std::max(peak, StatusKb("VmHWM:"));
    }
    Report(state, items, before, peak);
}

void BM_RawKeysetPaging(benchmark::State& state)
{
    const long rows = Rows(state.range(0));
    const std::string& file = Database(rows);
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_stmt* first = nullptr;
    sqlite3_stmt* next = nullptr;
    sqlite3_prepare_v2(db, s_firstPage, -1, &first, nullptr);
    sqlite3_prepare_v2(db, s_nextPage, -1, &next, nullptr);
    long items = 0;
    long peak = 0;
    const long before = StatusKb("VmRSS:");
    for (auto _ : state)
    {
        ResetPeakRss();
        long seen = 0;
        std::vector<PathDbId> page;
        page.reserve(s_pageSize);
        std::string bound;
        bool firstPage = true;
        for (;;)
        {
            // Both statements stay prepared for the whole benchmark and are rebound for each page.
            sqlite3_stmt* statement = firstPage ? first : next;
            sqlite3_bind_int(statement, 1, 0);
            if (!firstPage)
                sqlite3_bind_text(statement, 2, bound.data(), static_cast<int>(bound.size()),
                                  SQLITE_TRANSIENT);
            sqlite3_bind_int64(statement, firstPage ? 2 : 3, s_pageSize);
            page.clear();
            while (sqlite3_step(statement) == SQLITE_ROW)
                page.push_back(Item(statement));
            // A stepped statement must be reset before it accepts new bindings.
            sqlite3_reset(statement);
            // The walk ends on an empty page, not on a short one. With 10,000 rows, nine full
            // pages give 9216 items, the tenth gives 784, and an eleventh query finds nothing.
            if (page.empty())
                break;
            for (const PathDbId& item : page)
            {
                benchmark::DoNotOptimize(item.databaseId);
                ++seen;
            }
            // In descending order the last item has the smallest path, which bounds the next page.
            // It is copied into bound because page is cleared before the next rows are read.
            const Zyn::YString& last = page.back().path.AsUnixPath(true);
            bound.assign(last.c_str(), last.size());
            firstPage = false;
        }
        if (seen != rows)
            state.SkipWithError("the walk missed items");
        items += seen;
        peak = std::max(peak, StatusKb("VmHWM:"));
    }
    // Statements are finalized first, since sqlite3_close refuses to close a connection that still
    // has some.
    sqlite3_finalize(first);
    sqlite3_finalize(next);
    sqlite3_close(db);
    Report(state, items, before, peak);
}

BENCHMARK(BM_IteratorWalk)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
// The same arguments as for the iterator make both benchmarks walk the same files, so their
// results compare size by size.
BENCHMARK(BM_RawKeysetPaging)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
} // namespace
