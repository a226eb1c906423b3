// Backups of real trees through real streams and passes, driven as the
// appliance drives them: the change test against the agent database across
// backups, the joint end of each pass for two streams, and the errors that
// fail a stream's batch instead of a file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Corvane/Database/YCommitRecord.h"
#include "ObjectTestSupport.h"
#include "Zyn/IO/YCommand.h"
#include "Zyn/JSON/YValue.h"
#include "Zyn/Match/AnyDescriptor.h"
#include "Zyn/Profile/SystemProfile.h"
#include "Zyn/Util/Uuid.h"
#include "ZynTest/AgentTest.h"
#include "ZynTest/RecordingLogger.h"
#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"
#include "zovIzizod/File/YSelectionPathDescriptor.h"

namespace
{
using namespace ObjectTest;
using Corvane::Database::YDatabase;

::testing::Environment* const kTaskLayer =
    ::testing::AddGlobalTestEnvironment(new TaskLayerEnvironment);

// What one backup showed.
struct Outcome
{
    // Path -> the change test's verdict ("New", "Changed", "Unchanged",
    // "Duplicate"), from the object's lines.
    std::map<std::string, std::string> verdicts;
    // file_status of each group_metadata piece, by group.
    std::map<unsigned int, std::string> statuses;
    std::vector<std::string> pieceTypes;
    // The metadata text of each group_metadata piece.
    std::vector<std::string> metadata;
    unsigned long long changed = 0;
    unsigned long long unchanged = 0;
    unsigned long long includes = 0;
    unsigned int commitRequired = 0;
    int finalState = -1;
    bool failed = false;
    std::string failure;
};

std::string Param(const std::string& key, const std::string& value)
{
    return "\"" + key + "\":\"" + value + "\"";
}

// The appliance's side of the backups of one object: its commit records
// between backups and a database id counter.
class Appliance
{
public:
    explicit Appliance(const std::string& client)
        : m_client(client)
    {
    }

    // One backup job: open with the known commit records, streams pulling
    // until no more files, commits, close. Each stream on a thread.
    Outcome Backup(const std::string& root, unsigned int streams, ZynTest::RecordingLogger& log)
    {
        if (advanceClock)
            JobTest::TestClock::Advance(10);
        Outcome outcome;
        ProbeJob probe(BACKUP, m_client);
        probe.Object()->AddDescriptor(Backup::File::YSelectionPathDescriptor(
            Zyn::File::YPath(Zyn::YString(root)), Zyn::Match::AnyDescriptor(),
            Backup::File::YSelectionDescriptor::RECURSION_TREE,
            Backup::File::YSelectionDescriptor::SELECTION_INCLUDE, true));
        const std::size_t linesBefore = log.LinesContaining(" dbId: ").size();
        std::string commits = "[";
        for (const std::string& record : m_records)
            commits += (commits.size() > 1 ? "," : "") + record;
        commits += "]";
        const ZynTest::CaughtError opened = probe.Run("object_open", "\"qov_commits\":" + commits);
        if (opened.raised)
        {
            outcome.failed = true;
            outcome.failure = opened.summary;
            return outcome;
        }
        if (afterOpen)
            afterOpen();
        std::vector<std::string> ids;
        for (unsigned int s = 0; s < streams; ++s)
        {
            Command created;
            probe.Run("stream_create", R"("buffer_size":1048576,"max_hashes":100,"max_files":50)",
                      &created);
            ids.push_back(created.reply->GetReplyResult<Zyn::YString>("stream_id"));
        }
        std::mutex mutex;
        std::vector<std::string> records;
        std::vector<std::thread> threads;
        for (const std::string& id : ids)
            threads.emplace_back([&, id] {
                const std::string record = Pull(probe, id, outcome, mutex);
                std::lock_guard<std::mutex> lock(mutex);
                if (!record.empty())
                    records.push_back(record);
            });
        for (std::thread& thread : threads)
            thread.join();
        outcome.finalState = probe.Object()->GetFileState();
        const boost::shared_ptr<YProbeObject> object = probe.Object();
        outcome.changed = object->GetCounter(YObjectBase::kChangedCounter);
        outcome.unchanged = object->GetCounter(YObjectBase::kUnchangedCounter);
        outcome.includes = object->GetCounter(Corvane::File::YFileAction::INCLUDE);
        for (const std::string& id : ids)
            probe.Run("stream_close", Param("stream_id", id));
        const ZynTest::CaughtError closed = probe.Run("object_close", R"("backup_succeeded":true)");
        if (closed.raised)
        {
            outcome.failed = true;
            outcome.failure += closed.summary;
        }
        if (!outcome.failed)
            m_records = records;
        const std::vector<Zyn::YString> lines = log.LinesContaining(" dbId: ");
        for (std::size_t i = linesBefore; i < lines.size(); ++i)
        {
            const std::string line = lines[i];
            for (const char* verdict : {"New", "Changed", "Unchanged", "Duplicate"})
            {
                const std::string mark = std::string(verdict) + ": ";
                const std::size_t at = line.find(mark);
                if (at == std::string::npos)
                    continue;
                const std::size_t begin = at + mark.size();
                outcome.verdicts[line.substr(begin, line.rfind(" dbId: ") - begin)] = verdict;
                break;
            }
        }
        return outcome;
    }

    // Runs once the object is open (and its database loaded).
    std::function<void()> afterOpen;
    // Each backup starts ten seconds after the one before; unset, in the
    // same second.
    bool advanceClock = true;

private:
    // One stream's requests until it has no more files; returns its last
    // commit record as JSON.
    std::string Pull(ProbeJob& probe, const std::string& id, Outcome& outcome, std::mutex& mutex)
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
                std::lock_guard<std::mutex> lock(mutex);
                outcome.failed = true;
                outcome.failure += error.summary;
                return false;
            }
            committed = maxGroup;
            record = R"({"backup_session_time":)" + std::to_string(probe.job->GetSessionTime()) +
                     "," + Param("stream_id", id) + "," + Param("commit_id", commitId.GetString()) +
                     "}";
            return true;
        };
        for (int request = 0; request < 10000; ++request)
        {
            Command pieces;
            const ZynTest::CaughtError error = probe.Run(
                "stream_pieces_get", Param("stream_id", id) + ",\"skip_hashes\":[]", &pieces);
            if (error.raised)
            {
                std::lock_guard<std::mutex> lock(mutex);
                outcome.failed = true;
                outcome.failure += error.summary;
                return record;
            }
            Zyn::JSON::YArray ids;
            for (const auto& value : pieces.reply->GetReplyResult<Zyn::JSON::YArray>("pieces"))
            {
                const Zyn::JSON::YObject& piece = value->AsObject();
                const std::string type = piece.Get<Zyn::YString>("piece_type", 15);
                const unsigned int group = piece.Get<unsigned int>("group_id", 15);
                maxGroup = std::max(maxGroup, group);
                std::lock_guard<std::mutex> lock(mutex);
                outcome.pieceTypes.push_back(type);
                if (type != "group_metadata")
                    continue;
                const std::string status = piece.Get<Zyn::YString>("file_status", 15);
                outcome.statuses[group] = status;
                outcome.metadata.push_back(piece.Get<Zyn::YString>("metadata", 15));
                if (status == "new" || status == "dir_to_file" || status == "file_to_dir")
                {
                    Zyn::JSON::YObject entry;
                    entry.Set<unsigned int>("group_id", group);
                    entry.Set<unsigned long long>("database_id", ++m_nextDatabaseId);
                    ids.push_back(Zyn::JSON::YValue::Create<Zyn::JSON::YObject>(std::move(entry)));
                }
            }
            if (!ids.empty())
            {
                Command set =
                    MakeCommand("stream_set_database_ids",
                                "{\"object_id\":\"" + std::string(probe.Object()->GetObjectId()) +
                                    "\"," + Param("stream_id", id) + "}");
                set.request->SetRequestParam<Zyn::JSON::YArray>("database_ids", std::move(ids));
                const ZynTest::CaughtError failed = ZynTest::CatchYError(
                    [&] { probe.job->ServiceCommand("stream", nullptr, set.request, set.reply); });
                if (failed.raised)
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    outcome.failed = true;
                    outcome.failure += failed.summary;
                    return record;
                }
            }
            if (pieces.reply->GetReplyResult<bool>("commit_required"))
            {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    ++outcome.commitRequired;
                }
                if (!commit())
                    return record;
            }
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

std::string RunTool(const std::vector<std::string>& argv)
{
    const ZynTest::ProgramResult result = ZynTest::RunProgram(argv, "");
    EXPECT_EQ(result.exitStatus, 0) << argv[0];
    return result.output;
}

// The verdicts of the tree's own entries (the selection's parents excluded).
std::map<std::string, std::string> Within(const Outcome& outcome, const std::string& root)
{
    std::map<std::string, std::string> inside;
    for (const auto& entry : outcome.verdicts)
        if (entry.first.compare(0, root.size(), root) == 0)
            inside.insert(entry);
    return inside;
}

class BackupPasses : public ::testing::Test
{
protected:
    BackupPasses()
        : logger({510, 0x200001e})
    {
        Zyn::Profile::Put<Zyn::YString>("configuration", "nextFileTimeout", "20 minutes");
        root = dir.Path() + "/tree";
        ::mkdir(root.c_str(), 0755);
        ::mkdir((root + "/sub").c_str(), 0755);
        ZynTest::WriteFile(root + "/a", "alpha");
        ZynTest::WriteFile(root + "/b", std::string(70000, 'b'));
        ZynTest::WriteFile(root + "/sub/c", "gamma");
        ZynTest::WriteFile(root + "/sub/d", "delta");
        ::symlink("c", (root + "/sub/e").c_str());
    }

    JobTest::TestClock clock;
    ZynTest::ScopedRecordingLogger logger;
    ZynTest::TempDir dir;
    std::string root;
};

// The first backup finds everything new, the second everything unchanged;
// then each kind of change is seen for exactly the entry it touched.
TEST_F(BackupPasses, ChangesAreFoundAcrossBackups)
{
    Appliance appliance("passes");
    const Outcome first = appliance.Backup(root, 2, *logger);
    ASSERT_FALSE(first.failed) << first.failure;
    EXPECT_EQ(first.finalState, 6);
    const std::map<std::string, std::string> all = {
        {root, "New"},           {root + "/a", "New"},     {root + "/b", "New"},
        {root + "/sub", "New"},  {root + "/sub/c", "New"}, {root + "/sub/d", "New"},
        {root + "/sub/e", "New"}};
    EXPECT_EQ(Within(first, root), all);
    EXPECT_EQ(first.changed, first.includes);

    const Outcome second = appliance.Backup(root, 2, *logger);
    ASSERT_FALSE(second.failed) << second.failure;
    std::map<std::string, std::string> unchanged = all;
    for (auto& entry : unchanged)
        entry.second = "Unchanged";
    EXPECT_EQ(Within(second, root), unchanged);
    EXPECT_GE(second.unchanged, unchanged.size());
    for (const auto& status : second.statuses)
        EXPECT_NE(status.second, "new");

    struct Change
    {
        std::vector<std::string> command;
        std::string changed;
    };
    const std::vector<Change> changes = {
        {{"touch", "-m", "-d", "@1000000000", root + "/a"}, root + "/a"},
        {{"chmod", "600", root + "/sub/c"}, root + "/sub/c"},
        {{"chown", "12345:12345", root + "/sub/d"}, root + "/sub/d"},
        {{"setfattr", "-n", "user.test", "-v", "1", root + "/b"}, root + "/b"},
        {{"setfattr", "-n", "user.test", "-v", "2", root + "/b"}, root + "/b"},
        {{"ln", "-sfn", "d", root + "/sub/e"}, root + "/sub/e"},
    };
    for (const Change& change : changes)
    {
        SCOPED_TRACE(change.command[0]);
        // Directory times are put back, so only the entry itself changed.
        struct stat before;
        const std::string parent = change.changed.substr(0, change.changed.rfind('/'));
        ASSERT_EQ(::stat(parent.c_str(), &before), 0);
        RunTool(change.command);
        const timespec times[2] = {before.st_atim, before.st_mtim};
        ::utimensat(AT_FDCWD, parent.c_str(), times, 0);
        const Outcome outcome = appliance.Backup(root, 2, *logger);
        ASSERT_FALSE(outcome.failed) << outcome.failure;
        std::map<std::string, std::string> expected = unchanged;
        expected[change.changed] = "Changed";
        EXPECT_EQ(Within(outcome, root), expected);
    }

    // Same size, new content, the times put back: the metadata is the same,
    // so the file counts as unchanged (content is never read for the test).
    {
        struct stat before;
        ASSERT_EQ(::stat((root + "/sub/c").c_str(), &before), 0);
        ZynTest::WriteFile(root + "/sub/c", "GAMMA");
        ::chmod((root + "/sub/c").c_str(), before.st_mode & 07777);
        const timespec times[2] = {before.st_atim, before.st_mtim};
        ::utimensat(AT_FDCWD, (root + "/sub/c").c_str(), times, 0);
        const Outcome outcome = appliance.Backup(root, 1, *logger);
        ASSERT_FALSE(outcome.failed) << outcome.failure;
        EXPECT_EQ(Within(outcome, root), unchanged);
    }
}

// A racer swaps the names of two files over and over while the tree is
// backed up again and again: every metadata sent describes one file (its
// size and its attribute agree), whichever file a name held when it was
// read, and no backup fails for it.
TEST_F(BackupPasses, MetadataSentIsOneFilesWhileNamesAreSwapped)
{
    const std::string x = root + "/x";
    const std::string y = root + "/y";
    ZynTest::WriteFile(x, "xx");
    ZynTest::WriteFile(y, "yyy");
    ASSERT_EQ(::setxattr(x.c_str(), "user.who", "x", 1, 0), 0);
    ASSERT_EQ(::setxattr(y.c_str(), "user.who", "y", 1, 0), 0);
    Appliance appliance("swaps");
    const Outcome first = appliance.Backup(root, 2, *logger);
    ASSERT_FALSE(first.failed) << first.failure;

    std::atomic<bool> stop{false};
    std::atomic<unsigned long> swaps{0};
    std::thread racer([&] {
        while (!stop.load())
            if (::renameat2(AT_FDCWD, x.c_str(), AT_FDCWD, y.c_str(), RENAME_EXCHANGE) == 0)
                ++swaps;
    });
    // The first backup's metadata counts too: under the race a run may
    // send none of the two files (each found replaced since it was listed).
    std::vector<Outcome> outcomes{first};
    for (int run = 0; run < 6; ++run)
        outcomes.push_back(appliance.Backup(root, 2, *logger));
    stop = true;
    racer.join();
    ASSERT_GT(swaps.load(), 0u);

    unsigned int checked = 0;
    for (const Outcome& outcome : outcomes)
    {
        ASSERT_FALSE(outcome.failed) << outcome.failure;
        for (const std::string& text : outcome.metadata)
        {
            const char* cursor = text.c_str();
            const Zyn::JSON::YObject metadata = Zyn::JSON::YValue::Parse(&cursor)->AsObject();
            const Zyn::JSON::YObject attributes =
                metadata.Get<Zyn::JSON::YObject>("extended_attributes", 15);
            const Zyn::YString who = attributes.GetOpt<Zyn::YString>("user.who", Zyn::YString());
            if (who.empty())
                continue;
            ++checked;
            // "x" and "y" in base64.
            EXPECT_EQ(metadata.Get<unsigned long long>("size", 15), who == "eA==" ? 2u : 3u)
                << text;
        }
    }
    EXPECT_GT(checked, 0u);
}

// Two backups of one object in the same second: the second takes none of
// the first's records for its own, so it sends every change and reports the
// removal made between them.
TEST_F(BackupPasses, BackupsInOneSecondSendEveryChange)
{
    Appliance appliance("onesecond");
    ASSERT_FALSE(appliance.Backup(root, 1, *logger).failed);
    appliance.advanceClock = false;
    for (const std::string& path : {root + "/a", root + "/b", root + "/sub/c"})
        RunTool({"touch", "-m", "-d", "@1000000000", path});
    RunTool({"rm", root + "/sub/d"});
    const Outcome second = appliance.Backup(root, 1, *logger);
    ASSERT_FALSE(second.failed) << second.failure;
    const std::map<std::string, std::string> verdicts = Within(second, root);
    for (const std::string& path : {root + "/a", root + "/b", root + "/sub/c"})
    {
        const auto found = verdicts.find(path);
        ASSERT_NE(found, verdicts.end()) << path;
        EXPECT_EQ(found->second, "Changed") << path;
    }
    EXPECT_EQ(verdicts.count(root + "/sub/d"), 0u);
    EXPECT_EQ(std::count(second.pieceTypes.begin(), second.pieceTypes.end(), "remove"), 1);
}

// A directory replaced by a file: dir_to_file with a fresh group, and the
// removal of the old entries.
TEST_F(BackupPasses, DirectoryReplacedByFile)
{
    Appliance appliance("dirtofile");
    ASSERT_FALSE(appliance.Backup(root, 1, *logger).failed);
    RunTool({"rm", "-r", root + "/sub"});
    ZynTest::WriteFile(root + "/sub", "now a file");
    const Outcome outcome = appliance.Backup(root, 1, *logger);
    ASSERT_FALSE(outcome.failed) << outcome.failure;
    EXPECT_EQ(Within(outcome, root)[root + "/sub"], "Changed");
    unsigned int dirToFile = 0;
    for (const auto& status : outcome.statuses)
        dirToFile += status.second == "dir_to_file" ? 1 : 0;
    EXPECT_EQ(dirToFile, 1u);
    EXPECT_NE(std::find(outcome.pieceTypes.begin(), outcome.pieceTypes.end(), "remove"),
              outcome.pieceTypes.end());
}

// Two streams end each pass together: the pass moves on only when both
// reported its end with nothing uncommitted, and the stream that ends a
// pass for all is not told to wait.
TEST_F(BackupPasses, TwoStreamsEndThePassesTogether)
{
    Appliance appliance("twostreams");
    const Outcome outcome = appliance.Backup(root, 2, *logger);
    ASSERT_FALSE(outcome.failed) << outcome.failure;
    EXPECT_EQ(outcome.finalState, 6);
    EXPECT_FALSE(logger->LinesContaining("Starting SecondPass").empty());
    EXPECT_FALSE(logger->LinesContaining("Starting DetectRemoves").empty());
    EXPECT_FALSE(logger->LinesContaining("No more files to back up").empty());
    // Each stream had its groups committed before a pass could end.
    EXPECT_GE(outcome.commitRequired, 2u);
}

// A failing SQLite write (a trigger on file_info) fails the commit: the
// stream's batch and the backup fail, nothing is recorded as committed, and
// the next backup opens with the commit records of the one before.
TEST_F(BackupPasses, FailedCommitRecordsNothing)
{
    Appliance appliance("sqlitefail");
    ASSERT_FALSE(appliance.Backup(root, 1, *logger).failed);
    const std::string database =
        ZynTest::GetAgentTestDirectory() + "/database/sqlitefail - Files.db";
    const std::string addTrigger =
        "import sqlite3, sys\n"
        "c = sqlite3.connect(sys.argv[1])\n"
        "c.execute(\"CREATE TRIGGER refuse BEFORE INSERT ON file_info BEGIN "
        "SELECT RAISE(ABORT, 'refused by test'); END\")\n"
        "c.execute(\"CREATE TRIGGER refuse_update BEFORE UPDATE ON file_info BEGIN "
        "SELECT RAISE(ABORT, 'refused by test'); END\")\n"
        "c.commit()\n";
    // Added behind the open database's back: the agent checks its schema
    // when it opens the file.
    appliance.afterOpen = [&] { ZynTest::RunPython(addTrigger, "", {database}); };
    RunTool({"chmod", "640", root + "/a"});
    const Outcome failed = appliance.Backup(root, 1, *logger);
    appliance.afterOpen = nullptr;
    EXPECT_TRUE(failed.failed);
    EXPECT_NE(failed.failure.find("refused by test"), std::string::npos) << failed.failure;
    ZynTest::RunPython("import sqlite3, sys\n"
                       "c = sqlite3.connect(sys.argv[1])\n"
                       "c.execute('DROP TRIGGER refuse')\n"
                       "c.execute('DROP TRIGGER refuse_update')\n"
                       "c.commit()\n",
                       "", {database});
    const Outcome after = appliance.Backup(root, 1, *logger);
    ASSERT_FALSE(after.failed) << after.failure;
    EXPECT_EQ(Within(after, root)[root + "/a"], "Changed");
}

// A file listed for a forced read error gives a recoverable read error of
// that file; the backup goes on and the path is an errored path, of which
// no record is kept: the next backup sends it as new.
TEST_F(BackupPasses, ForcedReadErrorIsTheFilesOwn)
{
    Zyn::Profile::Put<Zyn::YString>("debug", "testForceFileReadErrorOnPath", root + "/b");
    Appliance appliance("forced");
    const Outcome outcome = appliance.Backup(root, 1, *logger);
    Zyn::Profile::Put<Zyn::YString>("debug", "testForceFileReadErrorOnPath", "");
    ASSERT_FALSE(outcome.failed) << outcome.failure;
    EXPECT_NE(std::find(outcome.pieceTypes.begin(), outcome.pieceTypes.end(), "file_error"),
              outcome.pieceTypes.end());
    EXPECT_EQ(Within(outcome, root).size(), 7u);
    const Outcome next = appliance.Backup(root, 1, *logger);
    ASSERT_FALSE(next.failed) << next.failure;
    EXPECT_EQ(Within(next, root)[root + "/b"], "New");
}

// With a time-out of a millisecond over an unchanged tree the object
// answers TIMEOUT between files and still gets through its passes with the
// same verdicts. The tree is large enough that judging it takes well over a
// millisecond however fast each entry is.
TEST_F(BackupPasses, TimeoutsOverAnUnchangedTree)
{
    const unsigned int many = 600;
    ::mkdir((root + "/many").c_str(), 0755);
    for (unsigned int i = 0; i < many; ++i)
        ZynTest::WriteFile(root + "/many/" + std::to_string(i), "x");
    const std::size_t entries = 7 + 1 + many;
    Appliance appliance("timeouts");
    ASSERT_FALSE(appliance.Backup(root, 1, *logger).failed);
    JobTest::TestClock::Advance(10);
    ProbeJob probe(BACKUP, "timeouts");
    probe.Object()->AddDescriptor(Backup::File::YSelectionPathDescriptor(
        Zyn::File::YPath(Zyn::YString(root)), Zyn::Match::AnyDescriptor(),
        Backup::File::YSelectionDescriptor::RECURSION_TREE,
        Backup::File::YSelectionDescriptor::SELECTION_INCLUDE, true));
    // The commit records the first backup left.
    const std::set<Corvane::Database::YCommitRecord> records =
        YDatabase("timeouts - Files", YDatabase::CorruptionCallback(), false).GetCommits();
    std::string commits = "[";
    for (const Corvane::Database::YCommitRecord& record : records)
        commits +=
            (commits.size() > 1 ? "," : "") +
            std::string(
                Zyn::JSON::YValue::Create<Corvane::Database::YCommitRecord>(record)->Stringify(
                    false));
    commits += "]";
    ASSERT_FALSE(probe.Run("object_open", "\"qov_commits\":" + commits).raised);
    Command created;
    probe.Run("stream_create", R"("buffer_size":65536,"max_hashes":1,"max_files":1)", &created);
    const Zyn::YString stream = created.reply->GetReplyResult<Zyn::YString>("stream_id");
    Zyn::Profile::Put<Zyn::YString>("configuration", "nextFileTimeout", "1 millisecond");
    const std::size_t before = logger->LinesContaining("Unchanged: " + root).size();
    std::map<std::string, unsigned int> types;
    // Until the tree's entries were judged (the selection's parents, which
    // other programs change, are not committed here).
    for (int i = 0;
         i < 100000 && logger->LinesContaining("Unchanged: " + root).size() - before < entries; ++i)
    {
        Corvane::File::YFileAction action;
        try
        {
            Corvane::File::YFileAction next = probe.Object()->NextFile(stream);
            action.Swap(next);
        }
        catch (const Zyn::Exception::YError& error)
        {
            // A call that judged the last entry and went on to the end of
            // the pass: the selection's parents, changed by other programs,
            // are not committed here, and the pass refuses to end over them.
            EXPECT_EQ(error.GetCcode(), 521u) << error.GetDescription();
            break;
        }
        ++types[std::string(Corvane::File::YFileAction::ActionToString(action.m_type))];
        if (action.m_type == Corvane::File::YFileAction::INCLUDE)
        {
            EXPECT_NE(std::string(action.m_path.AsUnixPath()).rfind(root, 0), 0u)
                << action.m_path.AsUnixPath();
        }
    }
    Zyn::Profile::Put<Zyn::YString>("configuration", "nextFileTimeout", "20 minutes");
    // On the files still, or past them where the call that judged the last
    // entry went on to the end of the pass.
    const int state = probe.Object()->GetFileState();
    EXPECT_TRUE(state == 3 || state == 6) << state;
    EXPECT_GT(types["TIMEOUT"], 0u);
    EXPECT_EQ(logger->LinesContaining("Unchanged: " + root).size() - before, entries);
    EXPECT_FALSE(logger->LinesContaining("Reached NextFile() Timeout: ").empty());
    EXPECT_FALSE(probe.Run("object_close", R"("backup_succeeded":false)").raised);
}

// The end of a pass asked for by a stream the object does not hold fails
// that stream's batch, not a file.
TEST_F(BackupPasses, UnknownStreamFailsTheBatch)
{
    ProbeJob probe(BACKUP, "nopass");
    ASSERT_FALSE(probe.Run("object_open", R"("qov_commits":[])").raised);
    const boost::shared_ptr<YProbeObject> object = probe.Object();
    // No stream holds the pass: the stream id is unknown to the managers,
    // so ending the pass fails the batch rather than a file.
    const ZynTest::CaughtError error = ZynTest::ExpectYError([&] {
        for (int i = 0; i < 100000; ++i)
            object->NextFile("bs-none");
    });
    EXPECT_EQ(error.code, 58u);
    EXPECT_EQ(error.info, "Invalid streamId: bs-none");
    EXPECT_FALSE(probe.Run("object_close", R"("backup_succeeded":false)").raised);
}
} // namespace

namespace
{
// Two streams over passes with nothing to send, asked directly: the first
// to end a pass waits (FLUSH_REPLY), the one that ends it for both moves the
// object on and draws from the next pass at once; after the last pass both
// get NO_MORE_FILES. Each transition is a progress the waiters see.
TEST(BackupPassStates, StreamsEndEachPassTogether)
{
    ProbeJob probe(BACKUP, "states");
    ASSERT_FALSE(probe.Run("object_open", R"("qov_commits":[])").raised);
    const boost::shared_ptr<YProbeObject> object = probe.Object();
    std::vector<Zyn::YString> streams;
    for (int i = 0; i < 2; ++i)
    {
        Command created;
        probe.Run("stream_create", R"("buffer_size":65536,"max_hashes":1,"max_files":1)", &created);
        streams.push_back(created.reply->GetReplyResult<Zyn::YString>("stream_id"));
    }
    using Corvane::File::YFileAction;
    struct Step
    {
        int stream;
        YFileAction::ActionType type;
        std::string tag;
        int stateAfter;
    };
    const std::vector<Step> steps = {
        {0, YFileAction::FLUSH_REPLY, "objectbase_state_transition", 3},
        {0, YFileAction::FLUSH_REPLY, "objectbase_state_transition", 3},
        // Ends the second pass for both, then the empty remove pass for itself.
        {1, YFileAction::FLUSH_REPLY, "objectbase_state_transition", 4},
        // Ends the remove pass for both and finds no further pass.
        {0, YFileAction::NO_MORE_FILES, "objectbase", 6},
        {1, YFileAction::NO_MORE_FILES, "objectbase", 6},
    };
    for (std::size_t i = 0; i < steps.size(); ++i)
    {
        SCOPED_TRACE("step " + std::to_string(i));
        const unsigned long long progress = object->GetProgressCount();
        const YFileAction action = object->NextFile(streams[steps[i].stream]);
        EXPECT_EQ(action.m_type, steps[i].type);
        EXPECT_EQ(std::string(action.GetSourceTag()), steps[i].tag);
        EXPECT_EQ(object->GetFileState(), steps[i].stateAfter);
        if (i == 2 || i == 3)
        {
            EXPECT_GT(object->GetProgressCount(), progress);
        }
    }
    // A waiting stream is woken by the progress of another.
    std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        object->NextFile(streams[0]);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(object->WaitForProgress(Zyn::Time::YDuration(Zyn::Time::PRECISION_SECOND, 5)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    other.join();
    EXPECT_FALSE(probe.Run("object_close", R"("backup_succeeded":false)").raised);
}
} // namespace
