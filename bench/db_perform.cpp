// Units of work per second through the database layer (Perform with one
// insert and one indexed select) beside the same statements through the raw
// SQLite C API, on 1 and 4 threads, in the same run on the same kind of file.
// Both open WAL, synchronous NORMAL and foreign keys on; the raw side keeps
// its compiled statements per thread, as a user of the C API would, and waits
// for locks with sqlite3_busy_timeout. Reported: units per second, and the
// median and 99th percentile of one unit's latency.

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

} // namespace
