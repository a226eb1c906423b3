// The agent database on a file_info of 1,000,000 rows (10,000 with
// ZYN_BENCH_BRIEF): CommitToDisk of 10,000 and 100,000 records, and Find
// hits in memory, hits and misses on disk (each alone and inside one look-up
// scope, as a walk makes them), each beside the same work through SQLite's C
// API (one prepared statement; per statement, and inside one read
// transaction) on a file of the same schema and rows.

#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Corvane/Database/YDatabase.h"
#include "Zyn/File/PathMap.h"
#include "Zyn/Thread/TaskLayer.h"

#include "ZynTest/TempDir.h"

namespace
{
using Corvane::Database::YDatabase;
using Corvane::Database::YFileRecord;

const Zyn::Time::YUtc kSession(1700000000);

bool Brief()
{
    return std::getenv("ZYN_BENCH_BRIEF") != nullptr;
}

unsigned int TableRows()
{
    return Brief() ? 10000 : 1000000;
}

// The records of one commit: the argument, a hundredth of it when brief.
unsigned int CommitSize(const benchmark::State& state)
{
    return static_cast<unsigned int>(state.range(0)) / (Brief() ? 100 : 1);
}

std::string FilePath(unsigned int i)
{
    return "/data/d" + std::to_string(i % 1000) + "/file" + std::to_string(i);
}

void Check(int rc, sqlite3* db, const char* what)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
        throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

// The same INSERT OR REPLACE rows through the C API: one transaction, one
// prepared statement.
void RawInsert(sqlite3* db, unsigned int first, unsigned int count)
{
    sqlite3_stmt* insert = nullptr;
    Check(sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO file_info VALUES (?, ?, ?, ?, ?, ?);", -1,
                             &insert, nullptr),
          db, "prepare");
    Check(sqlite3_exec(db, "BEGIN DEFERRED TRANSACTION;", nullptr, nullptr, nullptr), db, "begin");
    for (unsigned int i = first; i < first + count; ++i)
    {
        const std::string path = FilePath(i) + "/";
        sqlite3_bind_text(insert, 1, path.c_str(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int(insert, 2, 0);
        sqlite3_bind_int64(insert, 3, kSession.GetSeconds());
        sqlite3_bind_int64(insert, 4, 100);
        sqlite3_bind_int64(insert, 5, i + 1);
        sqlite3_bind_text(insert, 6, "0123456789abcdef", 16, SQLITE_STATIC);
        Check(sqlite3_step(insert), db, "step");
        sqlite3_reset(insert);
    }
    Check(sqlite3_exec(db, "COMMIT TRANSACTION;", nullptr, nullptr, nullptr), db, "commit");
    sqlite3_finalize(insert);
}

// One agent database and one raw SQLite file with the same table of
// TableRows() rows, made once for the whole program.
class Fixture
{
public:
    Fixture()
    {
        Zyn::Thread::InitializeTaskLayer();
        Zyn::File::SetPathMap(3, Zyn::File::YPath(Zyn::YString(m_dir.Path())));
        Zyn::File::SetPathMap(9, Zyn::File::YPath(Zyn::YString(m_dir.Path())));
        m_database.reset(new YDatabase("bench", YDatabase::CorruptionCallback(), false));
        m_database->Close();
        // The reference writes to a table of the very same schema, indexes
        // included: a copy of the new, empty agent database.
        std::filesystem::copy_file(m_dir / "bench.db", m_dir / "raw.db");
        for (const std::string& file : {m_dir / "bench.db", m_dir / "raw.db"})
        {
            sqlite3* db = nullptr;
            Check(sqlite3_open(file.c_str(), &db), db, "open");
            RawInsert(db, 0, TableRows());
            sqlite3_close(db);
        }
        m_database->Open();
        Check(sqlite3_open((m_dir / "raw.db").c_str(), &m_raw), m_raw, "open");
        Check(sqlite3_exec(m_raw, "PRAGMA synchronous=NORMAL; PRAGMA cache_size=-10240;", nullptr,
                           nullptr, nullptr),
              m_raw, "pragma");
    }
    ~Fixture()
    {
        sqlite3_close(m_raw);
        m_database.reset();
        Zyn::Thread::DeinitializeTaskLayer();
    }

    ZynTest::TempDir m_dir;
    std::unique_ptr<YDatabase> m_database;
    sqlite3* m_raw = nullptr;
};

Fixture& GetFixture()
{
    static Fixture s_fixture;
    return s_fixture;
}

// Records of the last rows of the table, so that every commit replaces rows.
void CommitToDisk(benchmark::State& state)
{
    Fixture& f = GetFixture();
    const unsigned int count = CommitSize(state);
    const unsigned int first = TableRows() - std::min(count, TableRows());
    unsigned int group = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        ++group;
        for (unsigned int i = first; i < first + count; ++i)
        {
            f.m_database->Update(YFileRecord(Zyn::File::YPath(Zyn::YString(FilePath(i))), false,
                                             kSession, 100, i + 1, "0123456789abcdef", "s", group));
        }
        state.ResumeTiming();
        f.m_database->CommitToDisk(
            kSession, "s", group,
            Zyn::Type::YUuid(Zyn::YString("00000000-0000-0000-0000-000000000001")));
    }
    state.SetItemsProcessed(state.iterations() * count);
}

void RawCommit(benchmark::State& state)
{
    Fixture& f = GetFixture();
    const unsigned int count = CommitSize(state);
    const unsigned int first = TableRows() - std::min(count, TableRows());
    for (auto _ : state)
        RawInsert(f.m_raw, first, count);
    state.SetItemsProcessed(state.iterations() * count);
}

void FindHitInMemory(benchmark::State& state)
{
    Fixture& f = GetFixture();
    std::vector<Zyn::File::YPath> paths;
    for (unsigned int i = 0; i < 1000; ++i)
    {
        paths.emplace_back(Zyn::YString("/memory/f" + std::to_string(i)));
        f.m_database->Update(YFileRecord(paths.back(), false, kSession, 1, 0, "h", "m", 7));
    }
    size_t i = 0;
    YFileRecord record;
    for (auto _ : state)
        benchmark::DoNotOptimize(f.m_database->Find(paths[i++ % paths.size()], record));
    f.m_database->DeleteAllUncommittedFileRecords();
    state.SetItemsProcessed(state.iterations());
}

void FindMissOnDisk(benchmark::State& state)
{
    Fixture& f = GetFixture();
    unsigned int i = 0;
    YFileRecord record;
    for (auto _ : state)
    {
        const Zyn::File::YPath path(Zyn::YString("/absent/f" + std::to_string(i++)));
        benchmark::DoNotOptimize(f.m_database->Find(path, record));
    }
    state.SetItemsProcessed(state.iterations());
}

void RawSelectMiss(benchmark::State& state)
{
    Fixture& f = GetFixture();
    sqlite3_stmt* select = nullptr;
    Check(sqlite3_prepare_v2(f.m_raw, "SELECT * FROM file_info WHERE path = ?;", -1, &select,
                             nullptr),
          f.m_raw, "prepare");
    unsigned int i = 0;
    for (auto _ : state)
    {
        const std::string path = "/absent/f" + std::to_string(i++) + "/";
        sqlite3_bind_text(select, 1, path.c_str(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
        benchmark::DoNotOptimize(sqlite3_step(select));
        sqlite3_reset(select);
    }
    sqlite3_finalize(select);
    state.SetItemsProcessed(state.iterations());
}

// Rows of the table in a scattered order, as a walk of many directories
// meets them.
std::string HitPath(unsigned int i)
{
    return FilePath((i * 7919u) % TableRows());
}

void FindHitOnDisk(benchmark::State& state)
{
    Fixture& f = GetFixture();
    unsigned int i = 0;
    YFileRecord record;
    for (auto _ : state)
        benchmark::DoNotOptimize(
            f.m_database->Find(Zyn::File::YPath(Zyn::YString(HitPath(i++))), record));
    state.SetItemsProcessed(state.iterations());
}

void FindHitOnDiskInScope(benchmark::State& state)
{
    Fixture& f = GetFixture();
    const YDatabase::YLookupScope scope(*f.m_database);
    unsigned int i = 0;
    YFileRecord record;
    for (auto _ : state)
        benchmark::DoNotOptimize(
            f.m_database->Find(Zyn::File::YPath(Zyn::YString(HitPath(i++))), record));
    state.SetItemsProcessed(state.iterations());
}

void FindMissOnDiskInScope(benchmark::State& state)
{
    Fixture& f = GetFixture();
    const YDatabase::YLookupScope scope(*f.m_database);
    unsigned int i = 0;
    YFileRecord record;
    for (auto _ : state)
    {
        const Zyn::File::YPath path(Zyn::YString("/absent/f" + std::to_string(i++)));
        benchmark::DoNotOptimize(f.m_database->Find(path, record));
    }
    state.SetItemsProcessed(state.iterations());
}

// The C API's SELECT of a row and its six columns; in one read transaction
// when inTransaction.
void RawSelectHit(benchmark::State& state, bool inTransaction)
{
    Fixture& f = GetFixture();
    sqlite3_stmt* select = nullptr;
    Check(sqlite3_prepare_v2(f.m_raw, "SELECT * FROM file_info WHERE path = ?;", -1, &select,
                             nullptr),
          f.m_raw, "prepare");
    if (inTransaction)
        Check(sqlite3_exec(f.m_raw, "BEGIN DEFERRED TRANSACTION;", nullptr, nullptr, nullptr),
              f.m_raw, "begin");
    unsigned int i = 0;
    for (auto _ : state)
    {
        const std::string path = HitPath(i++) + "/";
        sqlite3_bind_text(select, 1, path.c_str(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(select) == SQLITE_ROW)
        {
            benchmark::DoNotOptimize(sqlite3_column_text(select, 0));
            benchmark::DoNotOptimize(sqlite3_column_int64(select, 4));
            benchmark::DoNotOptimize(sqlite3_column_text(select, 5));
        }
        sqlite3_reset(select);
    }
    sqlite3_finalize(select);
    if (inTransaction)
        Check(sqlite3_exec(f.m_raw, "COMMIT TRANSACTION;", nullptr, nullptr, nullptr), f.m_raw,
              "commit");
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(CommitToDisk)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(RawCommit)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(FindHitInMemory);
BENCHMARK(FindMissOnDisk);
BENCHMARK(RawSelectMiss);
BENCHMARK(FindHitOnDisk);
BENCHMARK(FindHitOnDiskInScope);
BENCHMARK(FindMissOnDiskInScope);
BENCHMARK_CAPTURE(RawSelectHit, PerStatement, false);
BENCHMARK_CAPTURE(RawSelectHit, InTransaction, true);

} // namespace
