// The object's agent database on 1,000,000 records (10,000 with
// ZYN_BENCH_BRIEF, the test suite's run):
// - CheckChanged hits (an unchanged file: found on disk, kept in memory and
//   written back in batches of 10,000; also without the write-back) and
//   misses (a new file: looked up and kept in memory), beside the same
//   lookups as raw prepared SELECTs through SQLite's C API on a copy of the
//   file;
// - a whole rebuild (begin, 100 "object_database_rebuild_data" commands of
//   10,000 rows each parsed from their wire text, end), beside Python's json
//   decoding the same texts and sqlite3 inserting their rows into a table of
//   the same schema in one transaction, then making the same unique path
//   index (its own figure, timed inside Python, is reported as manual time).

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>

#include "Corvane/Core/YJobBackupBase.h"
#include "Corvane/Core/YObjectLockManager.h"
#include "Corvane/Database/YDatabase.h"
#include "Corvane/Factory/YClassFactory.h"
#include "Corvane/File/FileStatus.h"
#include "Corvane/File/YFileAction.h"
#include "Corvane/Object/YObject.h"
#include "Corvane/Object/YObjectInfo.h"
#include "Corvane/Object/YRootContainer.h"
#include "Zyn/File/PathMap.h"
#include "Zyn/IO/YCommand.h"
#include "Zyn/JSON/YObject.h"
#include "Zyn/Profile/SystemProfile.h"
#include "Zyn/Thread/TaskLayer.h"

#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"

namespace
{
constexpr unsigned int kRowsPerCommand = 10000;
constexpr unsigned long long kRowSessionTime = 1700000000;

bool Brief()
{
    static const bool s_brief = std::getenv("ZYN_BENCH_BRIEF") != nullptr;
    return s_brief;
}

unsigned int Records()
{
    return Brief() ? 10000 : 1000000;
}

int Repetitions()
{
    return Brief() ? 1 : 5;
}

// Lookups per CheckChanged repetition: every repetition uses paths no
// earlier one used, so a hit is always a file not yet seen this session.
unsigned int LookupsPerRepetition()
{
    return Brief() ? 1000 : Records() / static_cast<unsigned int>(Repetitions()) / 3;
}

std::string FilePath(unsigned int i)
{
    return "/data/d" + std::to_string(i % 1000) + "/file" + std::to_string(i);
}

std::string Hash(unsigned int i)
{
    char text[41];
    std::snprintf(text, sizeof(text), "%032x%08x", i * 2654435761u, i);
    return text;
}

unsigned long long Size(unsigned int i)
{
    return 100 + i % 977;
}

void Check(int rc, sqlite3* db, const char* what)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
        throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

// The benchmark's own object kind: a plain object whose unchanged files are
// marked unchanged.
class YBenchFactory : public YClassFactory
{
public:
    YBenchFactory()
    {
        m_rootInfo->m_childInfos.clear();
        boost::shared_ptr<YObjectInfo> info = boost::make_shared<YObjectInfo>();
        info->m_name = "Files";
        info->m_classId = 1820;
        info->m_subClassId = 7;
        info->m_flags = 2;
        info->m_recoverableErrors = true;
        info->m_className = "Bench";
        m_rootInfo->m_childInfos.push_back(info);
    }
    boost::shared_ptr<YObject>
    InstantiateObject_Internal(YObjectBase* parent,
                               boost::shared_ptr<YObjectInfo> info) const override
    {
        if (info->m_className == "Bench")
            return Own(new YObject(parent, info));
        return YClassFactory::InstantiateObject_Internal(parent, info);
    }
};

// One backup job with the object, the rebuild's command texts (also in
// files for the reference), and the agent's database made once by a
// rebuild and copied for the raw lookups.
class Fixture
{
public:
    Fixture()
    {
        Zyn::Thread::InitializeTaskLayer();
        for (unsigned int id : {3u, 9u})
            Zyn::File::SetPathMap(id, Zyn::File::YPath(Zyn::YString(m_dir.Path())));
        m_job.reset(new YJobBackup(m_factory, m_locks, "bench", YJobBase::SNAP_MODE_FULL));
        m_job->SetupRootContainer();
        Backup::YJobPath path;
        path.AppendComponent(Backup::YJobPath::Component("Files", "", 1820, 7));
        m_job->SetSelection(path);
        m_object = m_job->GetRootContainer()->Iterate(false).at(0);
        MakeTexts();
        Rebuild();
        std::filesystem::copy_file(m_dir / "bench - Files.db", m_dir / "raw.db");
        Check(sqlite3_open((m_dir / "raw.db").c_str(), &m_raw), m_raw, "open");
        Check(sqlite3_exec(m_raw, "PRAGMA cache_size = -10240;", nullptr, nullptr, nullptr), m_raw,
              "pragma");
        m_order.resize(Records());
        for (unsigned int i = 0; i < Records(); ++i)
            m_order[i] = i;
        std::shuffle(m_order.begin(), m_order.end(), std::mt19937(42));
    }
    ~Fixture()
    {
        sqlite3_close(m_raw);
        m_object.reset();
        m_job->GetRootContainer()->Deinitialize();
        m_job.reset();
        Zyn::Thread::DeinitializeTaskLayer();
    }

    // Runs one command on the object, parsed from its wire text.
    void Run(const std::string& text)
    {
        const Zyn::IO::YCommand::Ptr request =
            Zyn::IO::YCommand::Create(Zyn::JSON::YObject(Zyn::YString(text)));
        Zyn::IO::YCommand::Ptr reply = Zyn::IO::YCommand::CreateReply(request, true);
        m_job->ServiceCommand("object", nullptr, request, reply);
    }

    std::string Command(const std::string& method, const std::string& members)
    {
        return R"({"command_type":"request","command_id":")" + std::to_string(++m_commandId) +
               R"(","method":")" + method + R"(","params":{"object_id":")" +
               std::string(m_object->GetObjectId()) + "\"" +
               (members.empty() ? "" : "," + members) + "}}";
    }

    // The whole rebuild through the object's commands.
    void Rebuild()
    {
        Run(Command("object_database_rebuild_begin", R"("qov_commits":[])"));
        for (const std::string& text : m_texts)
            Run(text);
        Run(Command("object_database_rebuild_end", R"("commit_records":[)" + m_commit + "]"));
    }

    void MakeTexts()
    {
        m_commit = R"({"backup_session_time":)" + std::to_string(kRowSessionTime) +
                   R"(,"stream_id":"bs1","commit_id":"00000000-0000-0000-0000-000000000001"})";
        for (unsigned int first = 0; first < Records(); first += kRowsPerCommand)
        {
            std::string rows;
            rows.reserve(kRowsPerCommand * 170);
            for (unsigned int i = first; i < first + kRowsPerCommand && i < Records(); ++i)
            {
                rows += (i == first ? R"({"path":")" : R"(,{"path":")") + FilePath(i) +
                        R"(","is_directory":false,"backup_session_time":)" +
                        std::to_string(kRowSessionTime) + R"(,"metadata_size":)" +
                        std::to_string(Size(i)) + R"(,"database_id":)" + std::to_string(i + 1) +
                        R"(,"metadata_hash":")" + Hash(i) + "\"}";
            }
            m_texts.push_back(
                Command("object_database_rebuild_data", R"("file_records":[)" + rows + "]"));
            const std::string file = m_dir / ("rows" + std::to_string(m_files.size()) + ".json");
            std::ofstream(file, std::ios::binary) << m_texts.back();
            m_files.push_back(file);
        }
    }

    boost::shared_ptr<Corvane::Database::YDatabase> Database()
    {
        m_object->EnsureDatabaseLoaded();
        return m_object->GetDatabase();
    }

    ZynTest::TempDir m_dir;
    YBenchFactory m_factory;
    YObjectLockManager m_locks;
    std::unique_ptr<YJobBackup> m_job;
    boost::shared_ptr<YObject> m_object;
    std::vector<std::string> m_texts;
    std::vector<std::string> m_files;
    std::string m_commit;
    unsigned long long m_commandId = 0;
    sqlite3* m_raw = nullptr;
    // The records in a shuffled order; each CheckChanged repetition takes the
    // next unused stretch.
    std::vector<unsigned int> m_order;
    unsigned int m_nextHit = 0;
    unsigned int m_nextMiss = 0;
};

Fixture& GetFixture()
{
    static Fixture s_fixture;
    return s_fixture;
}

// hit: an unchanged file, else a new one. Without writeBack the unchanged
// records stay in memory (the write-back threshold is raised for the run).
void CheckChanged(benchmark::State& state, bool hit, bool writeBack = true)
{
    Fixture& f = GetFixture();
    Zyn::Profile::Put<Zyn::YString>("configuration", "unchangedFlushThreshold",
                                    writeBack ? "10000" : "4000000000");
    const boost::shared_ptr<Corvane::Database::YDatabase> database = f.Database();
    // Pending records of earlier repetitions go: each starts as a pass does.
    database->DeleteAllUncommittedFileRecords();
    unsigned int& next = hit ? f.m_nextHit : f.m_nextMiss;
    if (hit && next + static_cast<std::size_t>(state.max_iterations) > f.m_order.size())
    {
        state.SkipWithError("no unused records left");
        return;
    }
    // Unchanged (0) or new.
    const unsigned int expected = hit ? 0u : Corvane::File::FILE_STATUS_NEW;
    for (auto _ : state)
    {
        const unsigned int i = hit ? f.m_order[next] : Records() + next;
        ++next;
        YObjectBase::FileOpenInfo info;
        info.metadataHash = Hash(i);
        info.metadataSize = Size(i);
        Corvane::File::YFileAction action = Corvane::File::YFileAction::Include(
            Zyn::File::YPath(Zyn::YString(FilePath(i))), false, "bs1");
        action.m_groupId = 1;
        const std::pair<unsigned int, unsigned long long> result =
            f.m_object->CheckChanged("bs1", info, action);
        if (result.first != expected)
        {
            state.SkipWithError("unexpected status");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetLabel(hit ? "unchanged file" : "new file");
}

void BM_CheckChangedHit(benchmark::State& state)
{
    CheckChanged(state, true);
}

// The lookups alone: what the write-back of unchanged rows adds shows
// against the figure above.
void BM_CheckChangedHitNoWriteBack(benchmark::State& state)
{
    CheckChanged(state, true, false);
}

void BM_CheckChangedMiss(benchmark::State& state)
{
    CheckChanged(state, false);
}

// The same lookups as one prepared SELECT of the row by its stored path,
// reading the columns the change test compares.
void RawSelect(benchmark::State& state, bool hit)
{
    Fixture& f = GetFixture();
    sqlite3_stmt* select = nullptr;
    Check(sqlite3_prepare_v2(f.m_raw,
                             "SELECT path, isDirectory, backupSessionTime, metadataSize, "
                             "databaseId, metadataHash FROM file_info WHERE path = ?;",
                             -1, &select, nullptr),
          f.m_raw, "prepare");
    unsigned int next = 0;
    for (auto _ : state)
    {
        const unsigned int i = hit ? f.m_order[next++ % f.m_order.size()] : Records() + next++;
        const std::string path = FilePath(i) + "/";
        sqlite3_bind_text(select, 1, path.c_str(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
        const int rc = sqlite3_step(select);
        if (rc != (hit ? SQLITE_ROW : SQLITE_DONE))
        {
            state.SkipWithError("unexpected row");
            break;
        }
        if (rc == SQLITE_ROW)
        {
            benchmark::DoNotOptimize(sqlite3_column_int(select, 1));
            benchmark::DoNotOptimize(sqlite3_column_int64(select, 2));
            benchmark::DoNotOptimize(sqlite3_column_int64(select, 3));
            benchmark::DoNotOptimize(sqlite3_column_int64(select, 4));
            benchmark::DoNotOptimize(sqlite3_column_text(select, 5));
        }
        sqlite3_reset(select);
    }
    sqlite3_finalize(select);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_RawSelectHit(benchmark::State& state)
{
    RawSelect(state, true);
}

void BM_RawSelectMiss(benchmark::State& state)
{
    RawSelect(state, false);
}

void BM_Rebuild(benchmark::State& state)
{
    Fixture& f = GetFixture();
    // The lookups' pending records go; the rebuild's begin lets the
    // database go when it is done.
    f.Database()->DeleteAllUncommittedFileRecords();
    for (auto _ : state)
        f.Rebuild();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * Records()));
}

// Python's json and sqlite3 over the same texts into a fresh file of the
// agent's schema, timed inside Python (start-up and reading the files left
// out).
void BM_PythonJsonSqlite(benchmark::State& state)
{
    Fixture& f = GetFixture();
    static const char kScript[] = R"py(import json, os, sqlite3, sys, time
target = sys.argv[1]
texts = []
for name in sys.argv[2:]:
    with open(name, "rb") as f:
        texts.append(f.read())
if os.path.exists(target):
    os.remove(target)
c = sqlite3.connect(target, isolation_level=None)
c.execute("PRAGMA cache_size = -10240")
c.execute("CREATE TABLE file_info_rebuild(path varchar NOT NULL, isDirectory boolean NOT NULL, "
          "backupSessionTime uint64 NOT NULL, metadataSize uint64 NOT NULL, "
          "databaseId uint64 NOT NULL, metadataHash varchar NOT NULL)")
start = time.perf_counter()
c.execute("BEGIN")
n = 0
for text in texts:
    rows = json.loads(text)["params"]["file_records"]
    c.executemany("INSERT INTO file_info_rebuild VALUES (?, ?, ?, ?, ?, ?)",
                  ((r["path"] + "/", int(r["is_directory"]), r["backup_session_time"],
                    r["metadata_size"], r["database_id"], r["metadata_hash"]) for r in rows))
    n += len(rows)
c.execute("CREATE UNIQUE INDEX path_index ON file_info_rebuild(path)")
c.execute("ALTER TABLE file_info_rebuild RENAME TO file_info")
c.execute("COMMIT")
print(time.perf_counter() - start, n)
)py";
    std::vector<std::string> argv{ZynTest::PythonProgram(), "-c", kScript, f.m_dir / "python.db"};
    argv.insert(argv.end(), f.m_files.begin(), f.m_files.end());
    for (auto _ : state)
    {
        const ZynTest::ProgramResult result = ZynTest::RunProgram(argv);
        double seconds = 0;
        unsigned long rows = 0;
        if (result.exitStatus != 0 ||
            std::sscanf(result.output.c_str(), "%lf %lu", &seconds, &rows) != 2 ||
            rows != Records())
        {
            state.SkipWithError("python failed");
            break;
        }
        state.SetIterationTime(seconds);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * Records()));
}

BENCHMARK(BM_CheckChangedHit)
    ->Iterations(LookupsPerRepetition())
    ->Repetitions(Repetitions())
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_CheckChangedHitNoWriteBack)
    ->Iterations(LookupsPerRepetition())
    ->Repetitions(Repetitions())
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_RawSelectHit)
    ->Iterations(LookupsPerRepetition())
    ->Repetitions(Repetitions())
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_CheckChangedMiss)
    ->Iterations(LookupsPerRepetition())
    ->Repetitions(Repetitions())
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_RawSelectMiss)
    ->Iterations(LookupsPerRepetition())
    ->Repetitions(Repetitions())
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_Rebuild)
    ->Iterations(1)
    ->Repetitions(Brief() ? 1 : 3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_PythonJsonSqlite)
    ->Iterations(1)
    ->Repetitions(Brief() ? 1 : 3)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->ReportAggregatesOnly(true);
} // namespace
