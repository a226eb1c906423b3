// Units of work per second through the database layer (Perform with one
// insert and one indexed select) beside the same statements through the raw
// SQLite C API, on 1 and 4 threads, in the same run on the same kind of file.
// Both open WAL, synchronous NORMAL and foreign keys on; the raw side keeps
// its compiled statements per thread, as a user of the C API would, and waits
// for locks with sqlite3_busy_timeout. Reported: units per second, and the
// median and 99th percentile of one unit's latency. Then bulk work beside the
// C API: 100,000 inserts, and 100,000 point selects, in one unit of work.

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Zyn/Db/Db.h"
#include "Zyn/Thread/TaskLayer.h"

#include "ZynTest/TempDir.h"

namespace
{

const int s_rows = 10000;
const char* const s_schema = "CREATE TABLE IF NOT EXISTS items(id INTEGER PRIMARY KEY, "
                             "k INTEGER, v TEXT);"
                             "CREATE INDEX IF NOT EXISTS items_k ON items(k);";
const char* const s_insert = "INSERT INTO items(k, v) VALUES (?, ?)";
const char* const s_select = "SELECT v FROM items WHERE k = ?";

// One directory and the task layer for the whole program.
struct Environment
{
    Environment() { Zyn::Thread::InitializeTaskLayer(); }
    ~Environment() { Zyn::Thread::DeinitializeTaskLayer(); }
    ZynTest::TempDir directory;
    std::atomic<int> files{0};
};

Environment& GetEnvironment()
{
    static Environment environment;
    return environment;
}

// A new database file holding s_rows rows.
std::string MakeDatabase()
{
    Environment& environment = GetEnvironment();
    const std::string file =
        environment.directory / ("bench" + std::to_string(environment.files++) + ".db");
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK)
        throw std::runtime_error("cannot open " + file);
    std::string sql = std::string("PRAGMA journal_mode=WAL;") + s_schema + "BEGIN;";
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, s_insert, -1, &insert, nullptr);
    for (int i = 0; i < s_rows; ++i)
    {
        sqlite3_bind_int(insert, 1, i);
        sqlite3_bind_text(insert, 2, "seed value", -1, SQLITE_STATIC);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return file;
}

// Per-thread unit latencies in nanoseconds, reported as counters.
class Latencies
{
public:
    void Reserve(std::size_t n) { m_samples.reserve(n); }
    void Add(std::chrono::steady_clock::duration d)
    {
        m_samples.push_back(std::chrono::duration<double, std::micro>(d).count());
    }
    void Report(benchmark::State& state)
    {
        if (m_samples.empty())
            return;
        std::sort(m_samples.begin(), m_samples.end());
        state.counters["p50_us"] = m_samples[m_samples.size() / 2];
        state.counters["p99_us"] = m_samples[m_samples.size() * 99 / 100];
    }

private:
    std::vector<double> m_samples;
};

std::unique_ptr<Zyn::Db::SQLite::YDb> s_layerDb;

void BM_LayerPerform(benchmark::State& state)
{
    if (state.thread_index() == 0)
    {
        s_layerDb.reset(new Zyn::Db::SQLite::YDb(Zyn::File::YPath(Zyn::YString(MakeDatabase())),
                                                 Zyn::YString()));
        s_layerDb->Initialize();
    }
    // Thread 0's set-up is done before any thread enters the loop.
    Latencies latencies;
    latencies.Reserve(100000);
    unsigned int key = static_cast<unsigned int>(state.thread_index()) * 7919u;
    const Zyn::YString value("benchmark value");
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        const Zyn::Db::SQLite::YDb& db = *s_layerDb;
        Zyn::YString read = db.Perform(
            [&db, &key, &value]() {
                std::unique_ptr<Zyn::Db::YQueryBase> insert = db.AllocateQuery(s_insert);
                insert->BindUint32(s_rows + key);
                insert->BindString(value);
                insert->Step();
                std::unique_ptr<Zyn::Db::YQueryBase> select = db.AllocateQuery(s_select);
                select->BindUint32(key % s_rows);
                select->Step();
                return select->GetString(0);
            },
            Zyn::Db::DEFERRED);
        benchmark::DoNotOptimize(read);
        ++key;
        latencies.Add(std::chrono::steady_clock::now() - start);
    }
    state.SetItemsProcessed(state.iterations());
    latencies.Report(state);
    if (state.thread_index() == 0)
        s_layerDb.reset();
}
BENCHMARK(BM_LayerPerform)->Threads(1)->Threads(4)->UseRealTime();

std::string s_rawFile;

// The raw C API: one handle and its compiled statements per thread.
void BM_RawSqlite(benchmark::State& state)
{
    if (state.thread_index() == 0)
        s_rawFile = MakeDatabase();
    sqlite3* db = nullptr;
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* select = nullptr;
    Latencies latencies;
    latencies.Reserve(100000);
    unsigned int key = static_cast<unsigned int>(state.thread_index()) * 7919u;
    bool opened = false;
    for (auto _ : state)
    {
        if (!opened)
        {
            // Opened inside the loop's first pass so that thread 0 has made
            // the file; the first pass is one of many thousands.
            sqlite3_open(s_rawFile.c_str(), &db);
            sqlite3_busy_timeout(db, 60000);
            sqlite3_exec(db,
                         "PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON; "
                         "PRAGMA journal_mode=WAL;",
                         nullptr, nullptr, nullptr);
            sqlite3_prepare_v2(db, s_insert, -1, &insert, nullptr);
            sqlite3_prepare_v2(db, s_select, -1, &select, nullptr);
            opened = true;
        }
        const auto start = std::chrono::steady_clock::now();
        for (;;)
        {
            if (sqlite3_exec(db, "BEGIN DEFERRED TRANSACTION;", nullptr, nullptr, nullptr) !=
                SQLITE_OK)
                continue;
            sqlite3_bind_int(insert, 1, static_cast<int>(s_rows + key));
            sqlite3_bind_text(insert, 2, "benchmark value", -1, SQLITE_TRANSIENT);
            int rc = sqlite3_step(insert);
            sqlite3_reset(insert);
            if (rc == SQLITE_DONE)
            {
                sqlite3_bind_int(select, 1, static_cast<int>(key % s_rows));
                rc = sqlite3_step(select);
                if (rc == SQLITE_ROW)
                {
                    std::string read(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)));
                    benchmark::DoNotOptimize(read);
                }
                sqlite3_reset(select);
            }
            if ((rc == SQLITE_ROW || rc == SQLITE_DONE) &&
                sqlite3_exec(db, "COMMIT TRANSACTION;", nullptr, nullptr, nullptr) == SQLITE_OK)
                break;
            sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
        }
        ++key;
        latencies.Add(std::chrono::steady_clock::now() - start);
    }
    sqlite3_finalize(insert);
    sqlite3_finalize(select);
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations());
    latencies.Report(state);
}
BENCHMARK(BM_RawSqlite)->Threads(1)->Threads(4)->UseRealTime();

// Bulk work: 100,000 inserts in one unit of work, and 100,000 point selects
// by primary key in one unit, through the layer and through the C API on a
// fresh table of the same kind of file. The layer runs each statement in two
// ways: a query object per statement (AllocateQuery, as most callers write
// it), and one query per statement text reset between rows. Reported per
// run of 100,000 statements; medians of the repetitions. The test suite's
// brief run (ZYN_BENCH_BRIEF) does 1,000 statements once. ZYN_BENCH_BULK=N
// does N statements once: the instructions one statement costs are the
// difference between two such runs under callgrind, divided by the
// difference in N.
bool Brief()
{
    return std::getenv("ZYN_BENCH_BRIEF") != nullptr;
}
const char* const s_bulkOverride = std::getenv("ZYN_BENCH_BULK");
const int s_bulk = s_bulkOverride ? std::max(1, std::atoi(s_bulkOverride))
                   : Brief()      ? 1000
                                  : 100000;
const bool s_bulkOnce = Brief() || s_bulkOverride;
const int s_bulkIterations = s_bulkOnce ? 1 : 4;
const int s_bulkRepetitions = s_bulkOnce ? 1 : 5;
const char* const s_bulkSchema = "DROP TABLE IF EXISTS bulk;"
                                 "CREATE TABLE bulk(id INTEGER PRIMARY KEY, k INTEGER, v TEXT);";
const char* const s_bulkInsert = "INSERT INTO bulk(id, k, v) VALUES (?, ?, ?)";
const char* const s_bulkSelect = "SELECT v FROM bulk WHERE id = ?";
const char* const s_bulkValue = "a bulk value of some forty characters..";

// An empty bulk table (or one of s_bulk rows) in the raw database file.
void ResetBulkTable(sqlite3* db, bool filled)
{
    sqlite3_exec(db, s_bulkSchema, nullptr, nullptr, nullptr);
    if (!filled)
        return;
    sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, s_bulkInsert, -1, &insert, nullptr);
    for (int i = 0; i < s_bulk; ++i)
    {
        sqlite3_bind_int(insert, 1, i);
        sqlite3_bind_int(insert, 2, i * 7);
        sqlite3_bind_text(insert, 3, s_bulkValue, -1, SQLITE_STATIC);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
}

sqlite3* OpenRaw(const std::string& file)
{
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK)
        throw std::runtime_error("cannot open " + file);
    sqlite3_busy_timeout(db, 60000);
    sqlite3_exec(db,
                 "PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON; "
                 "PRAGMA journal_mode=WAL; PRAGMA encoding = \"UTF-8\";",
                 nullptr, nullptr, nullptr);
    return db;
}

// range(0): 0 insert, 1 select. The raw side.
void BM_RawBulk(benchmark::State& state)
{
    const bool select = state.range(0) == 1;
    const std::string file = MakeDatabase();
    // The table is made through another connection, as on the layer's side:
    // the measured one reads it without the pages its own writes cached.
    sqlite3* filler = OpenRaw(file);
    sqlite3* db = OpenRaw(file);
    long long sum = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        ResetBulkTable(filler, select);
        state.ResumeTiming();
        sqlite3_exec(db, select ? "BEGIN DEFERRED TRANSACTION;" : "BEGIN EXCLUSIVE TRANSACTION;",
                     nullptr, nullptr, nullptr);
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, select ? s_bulkSelect : s_bulkInsert, -1, &statement, nullptr);
        for (int i = 0; i < s_bulk; ++i)
        {
            if (select)
            {
                sqlite3_bind_int(statement, 1, (i * 7919) % s_bulk);
                if (sqlite3_step(statement) == SQLITE_ROW)
                {
                    const unsigned char* text = sqlite3_column_text(statement, 0);
                    std::string read(reinterpret_cast<const char*>(text),
                                     static_cast<std::size_t>(sqlite3_column_bytes(statement, 0)));
                    sum += static_cast<long long>(read.size());
                }
            }
            else
            {
                sqlite3_bind_int(statement, 1, i);
                sqlite3_bind_int(statement, 2, i * 7);
                sqlite3_bind_text(statement, 3, s_bulkValue, -1, SQLITE_TRANSIENT);
                sqlite3_step(statement);
            }
            sqlite3_reset(statement);
        }
        sqlite3_finalize(statement);
        sqlite3_exec(db, "COMMIT TRANSACTION;", nullptr, nullptr, nullptr);
    }
    benchmark::DoNotOptimize(sum);
    sqlite3_close(db);
    sqlite3_close(filler);
    state.SetItemsProcessed(state.iterations() * s_bulk);
}
BENCHMARK(BM_RawBulk)
    ->ArgName("select")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(s_bulkIterations)
    ->Repetitions(s_bulkRepetitions)
    ->ReportAggregatesOnly(true);

// range(0): 0 insert, 1 select; range(1): 0 a query per statement, 1 one
// query reset between statements.
void BM_LayerBulk(benchmark::State& state)
{
    const bool select = state.range(0) == 1;
    const bool reuse = state.range(1) == 1;
    const std::string file = MakeDatabase();
    sqlite3* raw = OpenRaw(file);
    Zyn::Db::SQLite::YDb db{Zyn::File::YPath(Zyn::YString(file)), Zyn::YString()};
    db.Initialize();
    const Zyn::YString value(s_bulkValue);
    const Zyn::YString sql(select ? s_bulkSelect : s_bulkInsert);
    long long sum = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        ResetBulkTable(raw, select);
        state.ResumeTiming();
        db.Perform(
            [&]() {
                std::unique_ptr<Zyn::Db::YQueryBase> reused;
                for (int i = 0; i < s_bulk; ++i)
                {
                    // A query per statement lives for its statement only.
                    std::unique_ptr<Zyn::Db::YQueryBase> own;
                    if (!reuse)
                        own = db.AllocateQuery(sql);
                    else if (!reused)
                        reused = db.AllocateQuery(sql);
                    else
                        reused->Reset();
                    Zyn::Db::YQueryBase& query = reuse ? *reused : *own;
                    const unsigned int n = static_cast<unsigned int>(i);
                    if (select)
                    {
                        query.BindUint32((n * 7919u) % s_bulk);
                        query.Step();
                        if (!query.IsEnd())
                            sum += static_cast<long long>(query.GetString(0).size());
                    }
                    else
                    {
                        query.BindUint32(n);
                        query.BindUint32(n * 7);
                        query.BindString(value);
                        query.Step();
                    }
                }
            },
            select ? Zyn::Db::DEFERRED : Zyn::Db::EXCLUSIVE);
    }
    benchmark::DoNotOptimize(sum);
    db.Deinitialize();
    sqlite3_close(raw);
    state.SetItemsProcessed(state.iterations() * s_bulk);
}
BENCHMARK(BM_LayerBulk)
    ->ArgNames({"select", "reuse"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(s_bulkIterations)
    ->Repetitions(s_bulkRepetitions)
    ->ReportAggregatesOnly(true);

} // namespace
