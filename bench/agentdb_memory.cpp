// Memory of the agent database's table of pending records: the resident
// bytes one record costs with 100,000 and 1,000,000 records waiting in
// memory (a full backup whose groups are not committed yet), with paths of a
// generated tree (directories of 20 files, three levels) and the metadata
// hash and stream id the agent stores. Beside it, the same records' bytes as
// SQLite's C API keeps them in an in-memory table with the same key (the
// outside reference); the figure that counts is bytes_per_record.
// ZYN_BENCH_BRIEF shrinks the counts a hundredfold.

#include <malloc.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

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
const char kStream[] = "6f1c2a9e-5b1d-4a8e-9f0b-3c2d1e0f9a8b";

unsigned int Count(const benchmark::State& state)
{
    return static_cast<unsigned int>(state.range(0)) /
           (std::getenv("ZYN_BENCH_BRIEF") != nullptr ? 100 : 1);
}

// Resident bytes of the process now, after giving freed memory back.
double ResidentBytes()
{
    malloc_trim(0);
    std::ifstream statm("/proc/self/statm");
    unsigned long long size = 0;
    unsigned long long resident = 0;
    statm >> size >> resident;
    return static_cast<double>(resident) * 4096.0;
}

std::string TreePath(unsigned int i)
{
    return "/home/user/tree/d" + std::to_string(i / 8000) + "/d" + std::to_string(i / 400 % 20) +
           "/d" + std::to_string(i / 20 % 20) + "/file_" + std::to_string(i) + ".dat";
}

// 72 hexadecimal digits, as the metadata hash is stored.
std::string Hash(unsigned int i)
{
    char text[80];
    std::snprintf(text, sizeof text, "%08x%064x", i, i * 2654435761u);
    return text;
}

class Fixture
{
public:
    Fixture()
    {
        Zyn::Thread::InitializeTaskLayer();
        Zyn::File::SetPathMap(3, Zyn::File::YPath(Zyn::YString(m_dir.Path())));
        Zyn::File::SetPathMap(9, Zyn::File::YPath(Zyn::YString(m_dir.Path())));
        m_database.reset(new YDatabase("memory", YDatabase::CorruptionCallback(), false));
    }
    ~Fixture()
    {
        m_database.reset();
        Zyn::Thread::DeinitializeTaskLayer();
    }

    ZynTest::TempDir m_dir;
    std::unique_ptr<YDatabase> m_database;
};

Fixture& GetFixture()
{
    static Fixture s_fixture;
    return s_fixture;
}

void PendingRecords(benchmark::State& state)
{
    Fixture& f = GetFixture();
    const unsigned int count = Count(state);
    double perRecord = 0;
    for (auto _ : state)
    {
        const double before = ResidentBytes();
        for (unsigned int i = 0; i < count; ++i)
        {
            f.m_database->Add(YFileRecord(Zyn::File::YPath(Zyn::YString(TreePath(i))), false,
                                          kSession, 300 + i % 200, 0, Zyn::YString(Hash(i)),
                                          kStream, i + 1));
        }
        perRecord = (ResidentBytes() - before) / count;
        state.PauseTiming();
        f.m_database->DeleteAllUncommittedFileRecords();
        state.ResumeTiming();
    }
    state.counters["bytes_per_record"] = perRecord;
    state.counters["MB_at_count"] = perRecord * count / 1e6;
    state.SetItemsProcessed(state.iterations() * count);
}

// The reference: the same rows in SQLite's in-memory table with a unique
// key on the path.
void RawMemoryTable(benchmark::State& state)
{
    const unsigned int count = Count(state);
    double perRecord = 0;
    for (auto _ : state)
    {
        const double before = ResidentBytes();
        sqlite3* db = nullptr;
        sqlite3_open(":memory:", &db);
        sqlite3_exec(db,
                     "PRAGMA cache_size=-4000000; CREATE TABLE t(path TEXT PRIMARY KEY, "
                     "isDirectory INT, time INT, size INT, id INT, hash TEXT, stream TEXT, "
                     "grp INT); BEGIN;",
                     nullptr, nullptr, nullptr);
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?,0,?,?,0,?,?,?)", -1, &insert, nullptr);
        for (unsigned int i = 0; i < count; ++i)
        {
            const std::string path = TreePath(i);
            const std::string hash = Hash(i);
            sqlite3_bind_text(insert, 1, path.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(insert, 2, kSession.GetSeconds());
            sqlite3_bind_int64(insert, 3, 300 + i % 200);
            sqlite3_bind_text(insert, 4, hash.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 5, kStream, -1, SQLITE_STATIC);
            sqlite3_bind_int64(insert, 6, i + 1);
            sqlite3_step(insert);
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
        perRecord = (ResidentBytes() - before) / count;
        state.PauseTiming();
        sqlite3_close(db);
        state.ResumeTiming();
    }
    state.counters["bytes_per_record"] = perRecord;
    state.counters["MB_at_count"] = perRecord * count / 1e6;
    state.SetItemsProcessed(state.iterations() * count);
}

BENCHMARK(PendingRecords)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(RawMemoryTable)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
