// The statistics of an object as the appliance reads them ("object_stats_get"
// through Python's json), their counters under eight streams, the periodic
// task (database moves, performance lines, its stop before a close or a
// destructor goes on) and the state dumps.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Corvane/Database/DatabaseLog.h"
#include "Corvane/Database/tests/VolumeSources.h"
#include "ObjectTestSupport.h"
#include "Zyn/File/PathMap.h"
#include "Zyn/IO/YCommand.h"
#include "Zyn/JSON/Parser.h"
#include "Zyn/Match/AnyDescriptor.h"
#include "Zyn/Profile/SystemProfile.h"
#include "Zyn/Util/Uuid.h"
#include "ZynTest/RecordingLogger.h"
#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"
#include "zovIzizod/File/YSelectionPathDescriptor.h"
#include "zovIzizod/Volume/YVolumeManager.h"

namespace
{
using namespace ObjectTest;
using Corvane::Database::YDatabase;
using Corvane::File::YFileAction;

::testing::Environment* const kTaskLayer =
    ::testing::AddGlobalTestEnvironment(new TaskLayerEnvironment);

const unsigned int kLogStreamPerformance = 0x2000026;
const unsigned int kLogSystemPerformance = 0x2000027;
const char* const kActionNames[] = {"EMPTY",      "NO_MORE_FILES", "FLUSH_REPLY", "COMMIT_REQUIRED",
                                    "INCLUDE",    "EXCLUDE",       "REMOVE",      "FILE_ERROR",
                                    "ENUM_ERROR", "TIMEOUT"};

std::string Param(const std::string& key, const std::string& value)
{
    return "\"" + key + "\":\"" + value + "\"";
}

void SelectTree(YObjectBase& object, const std::string& root)
{
    object.AddDescriptor(Backup::File::YSelectionPathDescriptor(
        Zyn::File::YPath(Zyn::YString(root)), Zyn::Match::AnyDescriptor(),
        Backup::File::YSelectionDescriptor::RECURSION_TREE,
        Backup::File::YSelectionDescriptor::SELECTION_INCLUDE, true));
}

// The reply's result of "object_stats_get" as JSON text.
std::string ReadStats(ProbeJob& probe)
{
    Command command;
    const ZynTest::CaughtError error = probe.Run("object_stats_get", "", &command);
    EXPECT_FALSE(error.raised) << error.summary;
    if (error.raised)
        return "{}";
    const boost::shared_ptr<Zyn::JSON::YValue>& result = command.reply->FindOpt("result");
    return result ? std::string(result->Stringify(false)) : std::string("<no result>");
}

// Checks the statistics' JSON form as Python reads it: exactly the members
// (written in key order, as every object is), every number an unsigned
// 64-bit integer, the streams in id order (as
// text) and the totals their sums. Prints "ok".
const char kCheckStats[] = R"(
import json, sys
streams = int(sys.argv[1])
r = json.loads(sys.stdin.read(), object_pairs_hook=lambda pairs: pairs)
actions = ["EMPTY", "NO_MORE_FILES", "FLUSH_REPLY", "COMMIT_REQUIRED", "INCLUDE", "EXCLUDE",
           "REMOVE", "FILE_ERROR", "ENUM_ERROR", "TIMEOUT"]
top = ["interval", "total_size", "total_size_sent", "total_size_skipped", "total_actions",
       "changed_files", "unchanged_files", "stream_stats_array"] + actions + \
      ["system_performance_info"]
keys = ["interval", "size_data", "size_sent", "size_skipped", "time_in_pieces",
        "time_waiting_for_background", "time_in_background", "time_in_next_file",
        "time_waiting_for_first_action", "current_file", "stream_id", "piece_reader_stats"]
reader = ["piece_total", "piece_file_read", "piece_hash_total", "piece_hash_piece",
          "piece_hash_stream"]
def number(value, where):
    assert type(value) is int and 0 <= value < 2**64, (where, value)
assert sorted(k for k, _ in r) == sorted(top), [k for k, _ in r]
d = dict(r)
for k in top[:7] + actions:
    number(d[k], k)
assert d["system_performance_info"] == "", d["system_performance_info"]
assert d["total_actions"] == sum(d[a] for a in actions), d
records = []
for pairs in d["stream_stats_array"]:
    assert sorted(k for k, _ in pairs) == sorted(keys), [k for k, _ in pairs]
    s = dict(pairs)
    for k in keys[:9]:
        number(s[k], k)
    assert type(s["current_file"]) is str and type(s["stream_id"]) is str
    assert sorted(k for k, _ in s["piece_reader_stats"]) == sorted(reader), s
    for k, v in s["piece_reader_stats"]:
        number(v, k)
    records.append(s)
ids = [s["stream_id"] for s in records]
assert len(ids) == streams and ids == sorted(ids), ids
for total, each in [("total_size", "size_data"), ("total_size_sent", "size_sent"),
                    ("total_size_skipped", "size_skipped")]:
    assert d[total] == sum(s[each] for s in records), (total, d[total])
print("ok")
)";

std::string CheckStats(const std::string& text, unsigned int streams)
{
    return ZynTest::RunPython(kCheckStats, text, {std::to_string(streams)});
}

unsigned long long Number(const Zyn::JSON::YObject& stats, const char* key)
{
    return stats.Get<unsigned long long>(key, 15);
}

Zyn::JSON::YObject Parse(const std::string& text)
{
    return Zyn::JSON::Parse(text.c_str())->AsObject();
}

// What the object handed to its streams, counted beside it.
struct Handed
{
    std::atomic<unsigned long long> counts[YObjectBase::kActionTypeCount] = {};
    std::mutex mutex;
    std::map<std::string, unsigned int> includes;
};

// One backup of a tree with some streams, each pulling on a thread of its
// own as the appliance does. The statistics are read once every stream has
// had its last file, and again after the streams were closed.
struct BackupRun
{
    std::string statsWhileOpen;
    std::string statsAfterClose;
    unsigned long long handed[YObjectBase::kActionTypeCount] = {};
    std::map<std::string, unsigned int> includes;
    std::string failure;
};

class Appliance
{
public:
    explicit Appliance(const std::string& client)
        : m_client(client)
    {
    }

    BackupRun Backup(const std::string& root, unsigned int streams)
    {
        JobTest::TestClock::Advance(10);
        BackupRun run;
        ProbeJob probe(BACKUP, m_client);
        const boost::shared_ptr<YProbeObject> object = probe.Object();
        SelectTree(*object, root);
        Handed handed;
        YProbeObject* raw = object.get();
        object->nextFile = [raw, &handed](const Zyn::YString& id) {
            YFileAction action = raw->YObject::NextFile(id);
            ++handed.counts[action.m_type];
            if (action.m_type == YFileAction::INCLUDE)
            {
                std::lock_guard<std::mutex> lock(handed.mutex);
                ++handed.includes[std::string(action.m_path.AsUnixPath())];
            }
            return action;
        };
        std::string commits = "[";
        for (const std::string& record : m_records)
            commits += (commits.size() > 1 ? "," : "") + record;
        commits += "]";
        const ZynTest::CaughtError opened = probe.Run("object_open", "\"qov_commits\":" + commits);
        if (opened.raised)
        {
            run.failure = opened.summary;
            return run;
        }
        if (afterOpen)
            afterOpen(*object);
        std::vector<std::string> ids;
        for (unsigned int s = 0; s < streams; ++s)
        {
            Command created;
            probe.Run("stream_create", R"("buffer_size":1048576,"max_hashes":100,"max_files":20)",
                      &created);
            ids.push_back(created.reply->GetReplyResult<Zyn::YString>("stream_id"));
        }
        std::mutex mutex;
        std::vector<std::string> records;
        std::vector<std::thread> threads;
        for (const std::string& id : ids)
            threads.emplace_back([&, id] {
                std::string failure;
                const std::string record = Pull(probe, id, failure);
                std::lock_guard<std::mutex> lock(mutex);
                run.failure += failure;
                if (!record.empty())
                    records.push_back(record);
            });
        for (std::thread& thread : threads)
            thread.join();
        run.statsWhileOpen = ReadStats(probe);
        for (const std::string& id : ids)
            probe.Run("stream_close", Param("stream_id", id));
        run.statsAfterClose = ReadStats(probe);
        const ZynTest::CaughtError closed = probe.Run("object_close", R"("backup_succeeded":true)");
        run.failure += closed.summary;
        object->nextFile = nullptr;
        for (unsigned int type = 0; type < YObjectBase::kActionTypeCount; ++type)
            run.handed[type] = handed.counts[type].load();
        run.includes = handed.includes;
        if (run.failure.empty())
            m_records = records;
        return run;
    }

    // Runs once the object is open.
    std::function<void(YObjectBase&)> afterOpen;

private:
    // One stream's requests until it has no more files; returns its last
    // commit record as JSON.
    std::string Pull(ProbeJob& probe, const std::string& id, std::string& failure)
    {
        unsigned int maxGroup = 0;
        unsigned int committed = 0;
        std::string record;
        auto commit = [&]() -> bool {
            const Zyn::Type::YUuid commitId = Zyn::Util::GenerateUuid();
            const ZynTest::CaughtError error =
                probe.Run("stream_database_commit",
                          Param("stream_id", id) + ",\"group_id\":" + std::to_string(maxGroup) +
                              "," + Param("commit_id", commitId.GetString()));
            if (error.raised)
            {
                failure += error.summary;
                return false;
            }
            committed = maxGroup;
            record = R"({"backup_session_time":)" + std::to_string(probe.job->GetSessionTime()) +
                     "," + Param("stream_id", id) + "," + Param("commit_id", commitId.GetString()) +
                     "}";
            return true;
        };
        for (int request = 0; request < 100000; ++request)
        {
            Command pieces;
            const ZynTest::CaughtError error = probe.Run(
                "stream_pieces_get", Param("stream_id", id) + ",\"skip_hashes\":[]", &pieces);
            if (error.raised)
            {
                failure += error.summary;
                return record;
            }
            Zyn::JSON::YArray databaseIds;
            for (const auto& value : pieces.reply->GetReplyResult<Zyn::JSON::YArray>("pieces"))
            {
                const Zyn::JSON::YObject& piece = value->AsObject();
                const unsigned int group = piece.Get<unsigned int>("group_id", 15);
                maxGroup = std::max(maxGroup, group);
                if (piece.Get<Zyn::YString>("piece_type", 15) != "group_metadata")
                    continue;
                const std::string status = piece.Get<Zyn::YString>("file_status", 15);
                if (status == "new" || status == "dir_to_file" || status == "file_to_dir")
                {
                    Zyn::JSON::YObject entry;
                    entry.Set<unsigned int>("group_id", group);
                    entry.Set<unsigned long long>("database_id", ++m_nextDatabaseId);
                    databaseIds.push_back(
                        Zyn::JSON::YValue::Create<Zyn::JSON::YObject>(std::move(entry)));
                }
            }
            if (!databaseIds.empty())
            {
                Command set =
                    MakeCommand("stream_set_database_ids",
                                "{\"object_id\":\"" + std::string(probe.Object()->GetObjectId()) +
                                    "\"," + Param("stream_id", id) + "}");
                set.request->SetRequestParam<Zyn::JSON::YArray>("database_ids",
                                                                std::move(databaseIds));
                const ZynTest::CaughtError failed = ZynTest::CatchYError(
                    [&] { probe.job->ServiceCommand("stream", nullptr, set.request, set.reply); });
                if (failed.raised)
                {
                    failure += failed.summary;
                    return record;
                }
            }
            if (pieces.reply->GetReplyResult<bool>("commit_required") && !commit())
                return record;
            if (pieces.reply->GetReplyResult<bool>("no_more_files"))
                break;
        }
        if (maxGroup >= committed)
            commit();
        return record;
    }

    std::string m_client;
    std::vector<std::string> m_records;
    std::atomic<unsigned long long> m_nextDatabaseId{1000};
};

class Statistics : public ::testing::Test
{
protected:
    Statistics()
    {
        Zyn::Profile::Put<Zyn::YString>("configuration", "nextFileTimeout", "20 minutes");
        root = dir.Path() + "/tree";
        ::mkdir(root.c_str(), 0755);
        entries.push_back(root);
        for (int d = 0; d < 8; ++d)
        {
            const std::string sub = root + "/d" + std::to_string(d);
            ::mkdir(sub.c_str(), 0755);
            entries.push_back(sub);
            for (int f = 0; f < 12; ++f)
            {
                const std::string file = sub + "/f" + std::to_string(f);
                const std::size_t size = static_cast<std::size_t>(d * 977 + f * 131 + 1);
                ZynTest::WriteFile(file, std::string(size, static_cast<char>('a' + f)));
                entries.push_back(file);
                fileBytes += size;
            }
        }
    }

    JobTest::TestClock clock;
    ZynTest::TempDir dir;
    std::string root;
    std::vector<std::string> entries;
    unsigned long long fileBytes = 0;
};

// Eight streams back a tree up twice. Every counter equals what the streams
// were handed (the unchanged files counted, not handed), the sizes add up
// to the tree's data, and Python reads the form: ten action keys, the
// streams in id order, totals, every number an unsigned 64-bit integer.
TEST_F(Statistics, CountersAreExactUnderEightStreams)
{
    Appliance appliance("stats8");
    for (int backup = 0; backup < 2; ++backup)
    {
        SCOPED_TRACE(backup == 0 ? "first backup" : "second backup");
        const BackupRun run = appliance.Backup(root, 8);
        ASSERT_EQ(run.failure, "");
        EXPECT_EQ(CheckStats(run.statsWhileOpen, 8), "ok\n");
        EXPECT_EQ(CheckStats(run.statsAfterClose, 0), "ok\n");

        const Zyn::JSON::YObject open = Parse(run.statsWhileOpen);
        for (unsigned int type = 0; type < YObjectBase::kActionTypeCount; ++type)
        {
            if (type == YFileAction::INCLUDE)
                continue;
            EXPECT_EQ(Number(open, kActionNames[type]), run.handed[type]) << kActionNames[type];
        }
        const unsigned long long include = Number(open, "INCLUDE");
        const unsigned long long changed = Number(open, "changed_files");
        const unsigned long long unchanged = Number(open, "unchanged_files");
        EXPECT_EQ(changed, run.handed[YFileAction::INCLUDE]);
        EXPECT_EQ(include, changed + unchanged);
        for (const auto& path : run.includes)
            EXPECT_EQ(path.second, 1u) << path.first;
        unsigned int treeHanded = 0;
        for (const std::string& entry : entries)
            treeHanded += run.includes.count(entry);
        if (backup == 0)
        {
            // All new: each entry handed once, nothing unchanged, and every
            // data byte hashed and sent.
            EXPECT_EQ(treeHanded, entries.size());
            EXPECT_EQ(unchanged, 0u);
            EXPECT_EQ(Number(open, "total_size"), fileBytes);
            EXPECT_EQ(Number(open, "total_size_sent") + Number(open, "total_size_skipped"),
                      fileBytes);
        }
        else
        {
            EXPECT_EQ(treeHanded, 0u);
            EXPECT_GE(unchanged, entries.size());
            EXPECT_EQ(Number(open, "total_size"), 0u);
        }

        // Closing the streams takes them and their sizes out; the object's
        // counts stay, and time goes on.
        const Zyn::JSON::YObject closed = Parse(run.statsAfterClose);
        for (const char* key : {"total_size", "total_size_sent", "total_size_skipped"})
            EXPECT_EQ(Number(closed, key), 0u) << key;
        for (const char* key : kActionNames)
            EXPECT_EQ(Number(closed, key), Number(open, key)) << key;
        for (const char* key : {"total_actions", "changed_files", "unchanged_files"})
            EXPECT_EQ(Number(closed, key), Number(open, key)) << key;
        EXPECT_GE(Number(closed, "interval"), Number(open, "interval"));
    }
}

// A directory replaced by a file next to an errored path: its dir_to_file
// INCLUDE is suppressed, taken back from the INCLUDE count, and counts as
// neither changed nor unchanged.
TEST_F(Statistics, SuppressedIncludeCountsNeither)
{
    ZynTest::ScopedRecordingLogger logger({510});
    Appliance appliance("suppressed");
    ASSERT_EQ(appliance.Backup(root, 2).failure, "");
    const std::string replaced = root + "/d3";
    ZynTest::RunProgram({"rm", "-r", replaced}, "");
    ZynTest::WriteFile(replaced, "now a file");
    appliance.afterOpen = [&](YObjectBase& object) {
        object.IsRecoverableBackupFileError(Zyn::File::YPath(Zyn::YString(replaced + "/f0")),
                                            Zyn::Exception::YError());
    };
    const BackupRun run = appliance.Backup(root, 2);
    ASSERT_EQ(run.failure, "");
    EXPECT_EQ(
        logger->LinesContaining("Suppressing INCLUDE file action with FILE_STATUS_DIR_TO_FILE")
            .size(),
        1u);
    EXPECT_EQ(run.includes.count(replaced), 0u);
    const Zyn::JSON::YObject stats = Parse(run.statsWhileOpen);
    EXPECT_EQ(Number(stats, "INCLUDE"),
              Number(stats, "changed_files") + Number(stats, "unchanged_files"));
    EXPECT_EQ(Number(stats, "changed_files"), run.handed[YFileAction::INCLUDE]);
    // The tree's other entries, unchanged, are all that was judged in it.
    EXPECT_GE(Number(stats, "unchanged_files"), entries.size() - 13);
    for (unsigned int type = 0; type < YObjectBase::kActionTypeCount; ++type)
    {
        if (type != YFileAction::INCLUDE)
        {
            EXPECT_EQ(Number(stats, kActionNames[type]), run.handed[type]) << kActionNames[type];
        }
    }
}

// Reading resets nothing: two readings in a row repeat the counts, with an
// interval that does not go back. An object without streams has an empty
// array and zero totals.
TEST_F(Statistics, ReadingTwiceChangesNothing)
{
    ProbeJob probe(BACKUP, "twice");
    const std::string first = ReadStats(probe);
    EXPECT_EQ(CheckStats(first, 0), "ok\n");
    const std::string second = ReadStats(probe);
    const Zyn::JSON::YObject a = Parse(first);
    const Zyn::JSON::YObject b = Parse(second);
    EXPECT_GE(Number(b, "interval"), Number(a, "interval"));
    for (const char* key : {"total_size", "total_size_sent", "total_size_skipped", "total_actions",
                            "changed_files", "unchanged_files"})
    {
        EXPECT_EQ(Number(a, key), 0u) << key;
        EXPECT_EQ(Number(b, key), 0u) << key;
    }
}

// A restore object reports its restore streams as they keep their figures:
// after a command the stream's interval and time in commands have moved on,
// while the figures only a backup stream has stay 0.
TEST_F(Statistics, RestoreStreamsReportTheirOwnFigures)
{
    ProbeJob probe(RESTORE, "restorestats");
    ASSERT_FALSE(probe.Run("object_open").raised);
    Command created;
    ASSERT_FALSE(probe.Run("stream_create", "", &created).raised);
    const std::string id = created.reply->GetReplyResult<Zyn::YString>("stream_id");
    const ZynTest::CaughtError sent =
        probe.Run("stream_pieces_send", Param("stream_id", id) + ",\"pieces\":[]");
    EXPECT_FALSE(sent.raised) << sent.summary;
    const std::string text = ReadStats(probe);
    EXPECT_EQ(CheckStats(text, 1), "ok\n");
    const std::string check = ZynTest::RunPython(R"(
import json, sys
s = json.loads(sys.stdin.read())["stream_stats_array"][0]
assert s["stream_id"] == sys.argv[1], s
assert s["interval"] > 0 and s["time_in_pieces"] > 0, s
for k in ["size_sent", "size_skipped", "time_in_next_file", "time_waiting_for_first_action"]:
    assert s[k] == 0, (k, s)
assert all(v == 0 for v in s["piece_reader_stats"].values()), s
print("ok")
)",
                                                 text, {id});
    EXPECT_EQ(check, "ok\n");
    EXPECT_FALSE(probe.Run("object_close").raised);
}
} // namespace

namespace
{
// The performance lines of the periodic task, by the log types enabled:
// none writes nothing (and builds no statistics); either one writes both
// lines, the first with the statistics as JSON; a restore job never writes
// them.
TEST(PeriodicTask, PerformanceLinesFollowTheLogTypes)
{
    struct Case
    {
        std::vector<unsigned int> types;
        JobKind kind;
        bool written;
    };
    const std::vector<Case> cases = {
        {{}, BACKUP, false},
        {{kLogStreamPerformance}, BACKUP, true},
        {{kLogSystemPerformance}, BACKUP, true},
        {{kLogStreamPerformance, kLogSystemPerformance}, BACKUP, true},
        {{kLogStreamPerformance, kLogSystemPerformance}, RESTORE, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        const Case& c = cases[i];
        SCOPED_TRACE("case " + std::to_string(i));
        ProbeJob probe(c.kind, "perf" + std::to_string(i));
        ASSERT_FALSE(
            probe.Run("object_open", c.kind == BACKUP ? R"("qov_commits":[])" : "").raised);
        // The task is run here, not by the timer.
        probe.Object()->StopPeriodicTask();
        Command created;
        probe.Run("stream_create",
                  c.kind == BACKUP ? R"("buffer_size":65536,"max_hashes":1,"max_files":1)" : "",
                  &created);
        ZynTest::ScopedRecordingLogger logger({510});
        Zyn::Log::YRegistrar& registrar = Zyn::Log::GetGlobalRegistrar();
        for (unsigned int type : c.types)
            registrar.EnableMessage(type);
        probe.Object()->Every30SecondsTasks();
        for (unsigned int type : c.types)
            registrar.DisableMessage(type);
        const std::vector<Zyn::YString> stats = logger->LinesContaining("Performance Stats:");
        const std::vector<Zyn::YString> system =
            logger->LinesContaining("System Performance Stats:");
        ASSERT_EQ(stats.size(), c.written ? 2u : 0u);
        ASSERT_EQ(system.size(), c.written ? 1u : 0u);
        if (c.written)
        {
            std::string line = stats[0] == system[0] ? stats[1] : stats[0];
            line = line.substr(line.find("Performance Stats:") + 18);
            EXPECT_EQ(CheckStats(line, 1), "ok\n") << line;
            // The system text is empty here.
            const std::string tail = system[0];
            EXPECT_EQ(tail.substr(tail.find("System Performance Stats:")),
                      "System Performance Stats:\n");
        }
        EXPECT_FALSE(
            probe.Run("object_close", c.kind == BACKUP ? R"("backup_succeeded":false)" : "")
                .raised);
    }
}

// The timer's first run comes at the open: the performance lines appear
// without anything asking for them.
TEST(PeriodicTask, FirstRunComesWithTheOpen)
{
    ZynTest::ScopedRecordingLogger logger({510, kLogStreamPerformance});
    ProbeJob probe(BACKUP, "firstrun");
    ASSERT_FALSE(probe.Run("object_open", R"("qov_commits":[])").raised);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (logger->LinesContaining("System Performance Stats:").empty() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(logger->LinesContaining("System Performance Stats:").size(), 1u);
    EXPECT_FALSE(probe.Run("object_close", R"("backup_succeeded":false)").raised);
    // Stopped at the close: no run after it.
    const std::size_t lines = logger->LinesContaining("Performance Stats:").size();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(logger->LinesContaining("Performance Stats:").size(), lines);
}

// The database moves of the periodic task over volumes whose free space the
// test sets: "own" holds the database directory, "a" and "b" take moves.
class PeriodicMove : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const char* sub : {"/own", "/own/database", "/a", "/b"})
            ASSERT_EQ(0, ::mkdir((m_root.Path() + sub).c_str(), 0700));
        m_source = boost::make_shared<DatabaseTest::ControlledVolumeSource>();
        m_source->Add(Own(), 1, 100 * kGiB);
        m_source->Add(A(), 2, 10 * kGiB);
        m_source->Add(B(), 3, 20 * kGiB);
        m_manager.reset(new Backup::Volume::YVolumeManager(m_source));
        YDatabase::SetVolumeManager(m_manager.get());
        m_savedDatabaseDir = Zyn::File::GetPathMap(9);
        Zyn::File::SetPathMap(9, Zyn::File::YPath(Zyn::YString(Own() + "/database")));
    }
    void TearDown() override
    {
        Zyn::Profile::Put<Zyn::YString>("debug", "forceDatabaseMove", "false");
        YDatabase::SetVolumeManager(nullptr);
        Zyn::File::SetPathMap(9, m_savedDatabaseDir);
    }

    std::string Own() const { return m_root.Path() + "/own"; }
    std::string A() const { return m_root.Path() + "/a"; }
    std::string B() const { return m_root.Path() + "/b"; }
    static std::string Moved(const std::string& volume)
    {
        return volume + "/" + Corvane::Database::kMovedDirectoryName;
    }
    // The DATABASE_MOVED parameters the object recorded, drained.
    static std::vector<std::string> MovedWarnings(YObjectBase& object)
    {
        std::vector<std::string> moves;
        for (const YWarning& warning : object.GetAndClearBackupWarnings())
        {
            EXPECT_EQ(warning.GetCode(), YWarning::DATABASE_MOVED);
            EXPECT_EQ(warning.GetParams().size(), 1u);
            if (!warning.GetParams().empty())
                moves.push_back(warning.GetParams()[0]);
        }
        return moves;
    }
    std::string CurrentDirectory(YObjectBase& object) const
    {
        const std::string path = object.GetDatabase()->GetCurrentPath().AsUnixPath();
        return path.substr(0, path.rfind('/'));
    }

    static constexpr unsigned long long kGiB = 1ULL << 30;
    ZynTest::TempDir m_root;
    boost::shared_ptr<DatabaseTest::ControlledVolumeSource> m_source;
    std::unique_ptr<Backup::Volume::YVolumeManager> m_manager;
    Zyn::File::YPath m_savedDatabaseDir{Zyn::YString()};
};

// [debug] forceDatabaseMove moves the database once, at the open's first
// run, to the candidate with the most room, with one warning; later runs do
// not force again, and a run that moves nothing warns nothing. A volume
// running short still moves it.
TEST_F(PeriodicMove, ForcedMoveHappensOnce)
{
    ZynTest::ScopedRecordingLogger logger({510});
    Zyn::Profile::Put<Zyn::YString>("debug", "forceDatabaseMove", "true");
    ProbeJob probe(BACKUP, "forced");
    const boost::shared_ptr<YProbeObject> object = probe.Object();
    ASSERT_FALSE(probe.Run("object_open", R"("qov_commits":[])").raised);
    std::vector<std::string> moves;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (moves.empty() && std::chrono::steady_clock::now() < deadline)
    {
        moves = MovedWarnings(*object);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    object->StopPeriodicTask();
    EXPECT_EQ(moves, std::vector<std::string>{Moved(B())});
    EXPECT_EQ(CurrentDirectory(*object), Moved(B()));
    EXPECT_EQ(logger->LinesContaining("Forcing database move because of config option.").size(),
              1u);

    for (int run = 0; run < 2; ++run)
        object->Every30SecondsTasks();
    EXPECT_TRUE(MovedWarnings(*object).empty());
    EXPECT_EQ(CurrentDirectory(*object), Moved(B()));
    EXPECT_EQ(logger->LinesContaining("Forcing database move because of config option.").size(),
              1u);

    m_source->SetFree(B(), kGiB - 1);
    object->Every30SecondsTasks();
    EXPECT_EQ(MovedWarnings(*object), std::vector<std::string>{Moved(Own())});
    EXPECT_EQ(CurrentDirectory(*object), Moved(Own()));
    EXPECT_FALSE(probe.Run("object_close", R"("backup_succeeded":false)").raised);
}

// A forced move that finds no room fails the run (the timer drops the
// error) and leaves the option to be read again: the next run with room
// moves and warns, the one after does not.
TEST_F(PeriodicMove, FailedForcedMoveIsTriedAgain)
{
    m_source->SetFree(A(), 0);
    m_source->SetFree(B(), 0);
    Zyn::Profile::Put<Zyn::YString>("debug", "forceDatabaseMove", "true");
    ProbeJob probe(BACKUP, "retried");
    const boost::shared_ptr<YProbeObject> object = probe.Object();
    ASSERT_FALSE(probe.Run("object_open", R"("qov_commits":[])").raised);
    object->StopPeriodicTask();
    const ZynTest::CaughtError error = ZynTest::CatchYError([&] { object->Every30SecondsTasks(); });
    EXPECT_EQ(error.code, 275u);
    EXPECT_TRUE(MovedWarnings(*object).empty());
    EXPECT_EQ(CurrentDirectory(*object), Own() + "/database");

    m_source->SetFree(A(), 10 * kGiB);
    object->Every30SecondsTasks();
    EXPECT_EQ(MovedWarnings(*object), std::vector<std::string>{Moved(A())});
    object->Every30SecondsTasks();
    EXPECT_TRUE(MovedWarnings(*object).empty());
    EXPECT_EQ(CurrentDirectory(*object), Moved(A()));
    EXPECT_FALSE(probe.Run("object_close", R"("backup_succeeded":false)").raised);
}
} // namespace

namespace
{
// A kind of object whose periodic task takes a while and then writes a
// member of its own: a close or a destruction that did not wait for the
// running task would let it write into a closed object or freed memory.
class YSlowTaskObject : public YProbeObject
{
public:
    YSlowTaskObject(YObjectBase* parent, boost::shared_ptr<YObjectInfo> info)
        : YProbeObject(parent, std::move(info))
    {
    }
    ~YSlowTaskObject() override { s_destroyed = true; }

    void Every30SecondsTasks() override
    {
        s_started = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        m_runs.push_back(IsOpen());
        s_finishedWhileAlive = !s_destroyed.load();
        YProbeObject::Every30SecondsTasks();
    }

    std::vector<bool> m_runs;
    static std::atomic<bool> s_started;
    static std::atomic<bool> s_destroyed;
    static std::atomic<bool> s_finishedWhileAlive;
};
std::atomic<bool> YSlowTaskObject::s_started{false};
std::atomic<bool> YSlowTaskObject::s_destroyed{false};
std::atomic<bool> YSlowTaskObject::s_finishedWhileAlive{false};

class YSlowTaskFactory : public YProbeFactory
{
public:
    boost::shared_ptr<YObject>
    InstantiateObject_Internal(YObjectBase* parent,
                               boost::shared_ptr<YObjectInfo> info) const override
    {
        if (info->m_className == "Probe")
            return Own(new YSlowTaskObject(parent, info));
        return YProbeFactory::InstantiateObject_Internal(parent, info);
    }
};

// A backup job over the slow kind, opened; its task's first run started.
struct SlowTaskJob
{
    SlowTaskJob()
    {
        YSlowTaskObject::s_started = false;
        YSlowTaskObject::s_destroyed = false;
        YSlowTaskObject::s_finishedWhileAlive = false;
        job.reset(new YJobBackup(factory, locks, "slowtask", YJobBase::SNAP_MODE_FULL));
        job->SetupRootContainer();
        job->SetSelection(
            PathOf({{FilesKind().name, FilesKind().classId, FilesKind().subClassId}}));
        object = boost::dynamic_pointer_cast<YSlowTaskObject>(
            *job->GetRootContainer()->Iterate(false).begin());
    }
    ZynTest::CaughtError Run(const std::string& method, const std::string& members)
    {
        Command command =
            MakeCommand(method, "{\"object_id\":\"" + std::string(object->GetObjectId()) + "\"," +
                                    members + "}");
        return ZynTest::CatchYError([&] {
            job->ServiceCommand(JobTest::FirstToken(method), nullptr, command.request,
                                command.reply);
        });
    }
    void OpenAndWaitForTheTask()
    {
        ASSERT_FALSE(Run("object_open", R"("qov_commits":[])").raised);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!YSlowTaskObject::s_started && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(YSlowTaskObject::s_started);
    }

    YSlowTaskFactory factory;
    YObjectLockManager locks;
    std::unique_ptr<YJobBase> job;
    boost::shared_ptr<YSlowTaskObject> object;
};

// "object_close" stops the task, waiting for the running one, before the
// object closes: the task saw the object still open.
TEST(PeriodicTaskStop, CloseWaitsForTheRunningTask)
{
    SlowTaskJob slow;
    slow.OpenAndWaitForTheTask();
    EXPECT_FALSE(slow.Run("object_close", R"("backup_succeeded":false)").raised);
    ASSERT_EQ(slow.object->m_runs.size(), 1u);
    EXPECT_TRUE(slow.object->m_runs[0]);
    slow.job->GetRootContainer()->Deinitialize();
}

// The job dropped while the task runs: the object's owner stops the task,
// waiting for it, before any destructor runs.
TEST(PeriodicTaskStop, DestructionWaitsForTheRunningTask)
{
    {
        SlowTaskJob slow;
        slow.OpenAndWaitForTheTask();
        slow.object.reset();
        slow.job->GetRootContainer()->Deinitialize();
        slow.job.reset();
    }
    EXPECT_TRUE(YSlowTaskObject::s_destroyed);
    EXPECT_TRUE(YSlowTaskObject::s_finishedWhileAlive);
}
} // namespace

namespace
{
std::string IndentAsDumped(const std::string& dump)
{
    std::string indented;
    std::size_t start = 0;
    while (start < dump.size())
    {
        const std::size_t end = dump.find('\n', start);
        indented += "\t" + dump.substr(start, end - start + 1);
        start = end + 1;
    }
    return indented;
}

// The dump of an object without streams, line by line; with streams, each
// stream's own dump under a line naming it, every line behind a tab; and the
// one-line header only when its log type is enabled.
TEST(ObjectDump, LinesAndStreamDumps)
{
    ProbeJob probe(BACKUP, "dump");
    const boost::shared_ptr<YProbeObject> object = probe.Object();
    const std::string name = object->GetLogDisplayName();
    EXPECT_EQ(std::string(object->LogDumpString()), "Object name: '" + name + "'\n" +
                                                        "m_groupCount = 0\n"
                                                        "fsPathToJobPathCache\n"
                                                        "Streams awaiting state transition map:\n"
                                                        "Committed before remove step map:\n"
                                                        "m_descriptorsFinal = 0\n"
                                                        "Backup streams:\n"
                                                        "Restore streams:\n");

    ZynTest::TempDir dir;
    ZynTest::WriteFile(dir.Path() + "/one", "1");
    SelectTree(*object, dir.Path());
    ASSERT_FALSE(probe.Run("object_open", R"("qov_commits":[])").raised);
    std::vector<Zyn::YString> ids;
    for (int i = 0; i < 2; ++i)
    {
        Command created;
        probe.Run("stream_create", R"("buffer_size":65536,"max_hashes":1,"max_files":1)", &created);
        ids.push_back(created.reply->GetReplyResult<Zyn::YString>("stream_id"));
    }
    // One stream ends the first pass (the selection's parents) and waits
    // for the other.
    const std::string waiting = ids[0];
    int calls = 0;
    while (object->NextFile(waiting).m_type != YFileAction::FLUSH_REPLY && ++calls < 100)
        ;
    ASSERT_LT(calls, 100);
    const std::string dump = object->LogDumpString();
    std::sort(ids.begin(), ids.end());
    std::string streams = "Backup streams:\n";
    for (const Zyn::YString& id : ids)
        streams += "LogDump for backup stream: " + std::string(id) + "\n" +
                   IndentAsDumped(object->GetBackupStreams().Get(id)->LogDumpString());
    streams += "Restore streams:\n";
    ASSERT_GE(dump.size(), streams.size());
    EXPECT_EQ(dump.substr(dump.size() - streams.size()), streams);
    EXPECT_NE(
        dump.find("Streams awaiting state transition map:\n\t Stream: " + waiting + " value: 1\n"),
        std::string::npos)
        << dump;
    EXPECT_NE(dump.find("\t Path: "), std::string::npos) << dump;

    ZynTest::ScopedRecordingLogger logger({0x200001e});
    object->LogDump(0x200001e);
    object->LogDump(kLogSystemPerformance);
    const std::vector<Zyn::YString> lines = logger->LinesContaining("Dump object '");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Dump object '" + name + "'"), std::string::npos);
    EXPECT_FALSE(probe.Run("object_close", R"("backup_succeeded":false)").raised);
}
} // namespace
