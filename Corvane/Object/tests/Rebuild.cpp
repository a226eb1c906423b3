// The rebuild of an object's agent database over real commands and real
// database files: the states and their commands, the guard against a begin
// while the object is open or another begin runs, and the rebuilt file read
// back by Python's sqlite3, after which the appliance's records open the
// object again.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Corvane/Database/YCommitRecord.h"
#include "ObjectTestSupport.h"
#include "Zyn/IO/YCommand.h"
#include "Zyn/Util/Uuid.h"
#include "ZynTest/AgentTest.h"
#include "ZynTest/RecordingLogger.h"
#include "ZynTest/RunProgram.h"

namespace
{
using namespace ObjectTest;

::testing::Environment* const kTaskLayer =
    ::testing::AddGlobalTestEnvironment(new TaskLayerEnvironment);

std::string DatabaseFile(const std::string& client)
{
    return ZynTest::GetAgentTestDirectory() + "/database/" + client + " - Files.db";
}

std::string RecordJson(unsigned long long sessionTime, const std::string& streamId,
                       const std::string& commitId)
{
    return R"({"backup_session_time":)" + std::to_string(sessionTime) + R"(,"stream_id":")" +
           streamId + R"(","commit_id":")" + commitId + R"("})";
}

std::string NewRecord(unsigned long long sessionTime, const std::string& streamId)
{
    return RecordJson(sessionTime, streamId, std::string(Zyn::Util::GenerateUuid().GetString()));
}

std::string RowJson(const std::string& path, bool directory, unsigned long long sessionTime,
                    unsigned long long size, unsigned long long id, const std::string& hash)
{
    return R"({"path":")" + path + R"(","is_directory":)" + (directory ? "true" : "false") +
           R"(,"backup_session_time":)" + std::to_string(sessionTime) + R"(,"metadata_size":)" +
           std::to_string(size) + R"(,"database_id":)" + std::to_string(id) +
           R"(,"metadata_hash":")" + hash + R"("})";
}

// Stores one commit record in the object's database through a backup open,
// a commit and a successful close; returns its JSON form.
std::string CommitOnce(const std::string& client)
{
    ProbeJob probe(BACKUP, client);
    EXPECT_FALSE(probe.Run("object_open", R"("qov_commits":[])").raised);
    const Zyn::Type::YUuid commitId = Zyn::Util::GenerateUuid();
    probe.Object()->DatabaseCommit("bs77", 0, commitId);
    EXPECT_FALSE(probe.Run("object_close", R"("backup_succeeded":true)").raised);
    return RecordJson(probe.job->GetSessionTime(), "bs77", std::string(commitId.GetString()));
}

// What the database file holds, read by Python's sqlite3: the file rows
// ordered by path, then "commits", the commit rows ordered, then the tables.
std::string ReadDatabase(const std::string& client)
{
    return ZynTest::RunPython(R"(import sqlite3, sys
c = sqlite3.connect(sys.argv[1])
for r in c.execute("SELECT path, isDirectory, backupSessionTime, metadataSize, databaseId, "
                   "metadataHash FROM file_info ORDER BY path"):
    print("|".join(str(v) for v in r))
print("commits")
for r in c.execute("SELECT backupSessionTime, streamId, commitId FROM commit_info ORDER BY 1, 2"):
    print("|".join(str(v) for v in r))
print(",".join(r[0] for r in c.execute(
    "SELECT name FROM sqlite_master WHERE name LIKE 'file_info%' OR name = 'path_index' "
    "ORDER BY name")))
)",
                              "", {DatabaseFile(client)});
}

// One command of a rebuild script and what it must give.
struct Step
{
    std::string method;
    std::string members;
    unsigned int code;
    std::string text;  // the start of the error's text
    int stateAfter;    // the rebuild state afterwards
    int rebuildNeeded; // the begin's answer: 0, 1, or -1 for none
    bool databaseHeld; // whether the object holds its database afterwards
};

// The rebuild states against the three commands and "object_open": each
// case a script on a fresh object whose database holds one commit record
// (the placeholder "STORED" stands for its JSON form).
TEST(Rebuild, StatesAndCommands)
{
    ZynTest::ScopedRecordingLogger logger({510});
    const std::string other = NewRecord(1, "bs9");
    const std::string row = RowJson("/data/a", false, 7, 10, 1, "h1");
    const std::string begin = R"("qov_commits":[])";
    const std::string end = R"("commit_records":[])";
    struct Case
    {
        std::string name;
        std::vector<Step> steps;
        std::string fileRows; // file_info afterwards, "" for empty
        bool keepsRecord;     // whether the stored commit record is still there
    };
    const std::vector<Case> cases = {
        {"in sync, any order and repeated",
         {{"object_database_rebuild_begin", R"("qov_commits":[STORED,STORED])", 0, "", 0, 0,
           false}},
         "",
         true},
        {"check only",
         {{"object_database_rebuild_begin", R"("check_only":true,"qov_commits":[)" + other + "]", 0,
           "", 0, 1, false}},
         "",
         true},
        {"check only false rebuilds",
         {{"object_database_rebuild_begin", R"("check_only":false,"qov_commits":[)" + other + "]",
           0, "", 1, 1, true},
          {"object_database_rebuild_end", end, 0, "", 0, -1, false}},
         "",
         false},
        {"empty set forces, a second begin and an open are refused",
         {{"object_database_rebuild_begin", begin, 0, "", 1, 1, true},
          {"object_database_rebuild_begin", begin, 182,
           "Cannot start DB rebuild when rebuild state = 1", 1, -1, true},
          {"object_open", begin, 182,
           "Cannot open object when DB rebuild busy: rebuild state = 1\nQOV commit records: []", 1,
           -1, true},
          {"object_database_rebuild_data", R"("file_records":[)" + row + "]", 0, "", 2, -1, true},
          {"object_database_rebuild_begin", begin, 182,
           "Cannot start DB rebuild when rebuild state = 2", 2, -1, true},
          {"object_database_rebuild_end", R"("commit_records":[)" + other + "]", 0, "", 0, -1,
           false}},
         "/data/a/|0|7|10|1|h1\n",
         false},
        {"data and end while idle",
         {{"object_database_rebuild_data", "", 182,
           "Cannot receive rebuild rows when rebuild state = 0\nDatabase rebuild rows: <missing>",
           0, -1, false},
          {"object_database_rebuild_data", R"("file_records":[)" + row + "]", 182,
           "Cannot receive rebuild rows when rebuild state = 0\nDatabase rebuild rows: [", 0, -1,
           false},
          {"object_database_rebuild_end", "", 182,
           "Cannot end DB rebuild when rebuild state = 0\nDatabase commit records: <missing>", 0,
           -1, false}},
         "",
         true},
        {"empty batch, end without rows",
         {{"object_database_rebuild_begin", begin, 0, "", 1, 1, true},
          {"object_database_rebuild_data", R"("file_records":[])", 0, "", 2, -1, true},
          {"object_database_rebuild_end", end, 0, "", 0, -1, false}},
         "",
         false},
        {"malformed commands change nothing",
         {{"object_database_rebuild_begin", "", 59, "Required field missing qov_commits", 0, -1,
           false},
          {"object_database_rebuild_begin", begin, 0, "", 1, 1, true},
          {"object_database_rebuild_data",
           R"("file_records":[)" + row + R"(,{"path":"/data/b","is_directory":false}])", 59,
           "Required field missing", 1, -1, true},
          {"object_database_rebuild_end", "", 59, "Required field missing commit_records", 1, -1,
           true},
          {"object_database_rebuild_end", R"("commit_records":[{"stream_id":"bs1"}])", 59,
           "Required field missing", 1, -1, true},
          {"object_database_rebuild_data", R"("file_records":[)" + row + "]", 0, "", 2, -1, true},
          {"object_database_rebuild_end", end, 0, "", 0, -1, false}},
         "/data/a/|0|7|10|1|h1\n",
         false},
        {"one path twice refuses its batch whole, in one batch or across two",
         {{"object_database_rebuild_begin", begin, 0, "", 1, 1, true},
          {"object_database_rebuild_data", R"("file_records":[)" + row + "," + row + "]", 58,
           "The rebuild already holds a record of the path \"/data/a/\"", 1, -1, true},
          {"object_database_rebuild_data", R"("file_records":[)" + row + "]", 0, "", 2, -1, true},
          {"object_database_rebuild_data",
           R"("file_records":[)" + RowJson("/data/b", false, 7, 10, 2, "h2") + "," + row + "]", 58,
           "The rebuild already holds a record of the path", 2, -1, true},
          {"object_database_rebuild_end", end, 0, "", 0, -1, false}},
         "/data/a/|0|7|10|1|h1\n",
         false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string client = "rebuild-states" + std::to_string(i);
        const std::string stored = CommitOnce(client);
        ProbeJob probe(BACKUP, client);
        for (std::size_t s = 0; s < c.steps.size(); ++s)
        {
            const Step& step = c.steps[s];
            SCOPED_TRACE("step " + std::to_string(s) + " " + step.method);
            std::string members = step.members;
            for (std::string::size_type at = members.find("STORED"); at != std::string::npos;
                 at = members.find("STORED"))
                members.replace(at, 6, stored);
            Command command;
            const ZynTest::CaughtError error = probe.Run(step.method, members, &command);
            EXPECT_EQ(error.code, step.code) << error.summary;
            EXPECT_EQ(error.info.rfind(step.text, 0), 0u) << error.info;
            EXPECT_EQ(probe.Object()->GetRebuildState(), step.stateAfter);
            EXPECT_EQ(static_cast<bool>(probe.Object()->GetDatabase()), step.databaseHeld);
            EXPECT_FALSE(probe.Object()->IsOpen());
            if (step.rebuildNeeded >= 0)
            {
                EXPECT_EQ(command.reply->GetReplyResult<bool>("rebuild_needed"),
                          step.rebuildNeeded == 1);
            }
        }
        if (probe.Object()->GetRebuildState() != 0)
            continue; // an abandoned rebuild: the file is the agent's
        const std::string read = ReadDatabase(client);
        const std::string commits = read.substr(read.find("commits\n") + 8);
        EXPECT_EQ(read.substr(0, read.find("commits\n")), c.fileRows);
        EXPECT_EQ(commits.find("|bs77|") != std::string::npos, c.keepsRecord) << commits;
    }
    EXPECT_EQ(logger->LinesContaining("Database is already in sync: not rebuilding").size(), 1u);
    EXPECT_EQ(logger->LinesContaining("has not been started due to check_only").size(), 1u);
    EXPECT_FALSE(logger->LinesContaining("rebuild forced via empty qov commits set").empty());
    EXPECT_EQ(logger->LinesContaining("rebuild occurring because commits out of sync").size(), 1u);
    EXPECT_EQ(logger->LinesContaining("Rebuild occurred with no rows being sent. Rebuild state = 1")
                  .size(),
              1u);
}

// A begin while the object is open for a backup is refused and changes
// nothing: the backup keeps its database and its records.
TEST(Rebuild, BeginWhileOpenIsRefused)
{
    const std::string client = "rebuild-open";
    const std::string stored = CommitOnce(client);
    ProbeJob probe(BACKUP, client);
    ASSERT_FALSE(probe.Run("object_open", R"("qov_commits":[)" + stored + "]").raised);
    boost::shared_ptr<Corvane::Database::YDatabase> held = probe.Object()->GetDatabase();
    for (const std::string& members :
         std::vector<std::string>{R"("qov_commits":[])", R"("check_only":true,"qov_commits":[])"})
    {
        const ZynTest::CaughtError error = probe.Run("object_database_rebuild_begin", members);
        EXPECT_EQ(error.code, 182u);
        EXPECT_EQ(error.info, "Cannot start DB rebuild while the object is open");
    }
    EXPECT_TRUE(probe.Object()->IsOpen());
    EXPECT_EQ(probe.Object()->GetDatabase(), held);
    EXPECT_EQ(probe.Object()->GetRebuildState(), 0);
    EXPECT_EQ(held->GetCommits().size(), 1u);
    held.reset();
    EXPECT_FALSE(probe.Run("object_close", R"("backup_succeeded":false)").raised);
    // Another job's object of the name cannot start a rebuild while this
    // one holds the database either.
    ProbeJob holder(BACKUP, client);
    const ZynTest::CaughtError opened =
        holder.Run("object_open", R"("qov_commits":[)" + stored + "]");
    ASSERT_FALSE(opened.raised) << opened.summary;
    ProbeJob second(BACKUP, client);
    EXPECT_EQ(second.Run("object_database_rebuild_begin", R"("qov_commits":[])").code, 311u);
    EXPECT_EQ(second.Object()->GetRebuildState(), 0);
    EXPECT_FALSE(holder.Run("object_close", R"("backup_succeeded":false)").raised);
}

// Two begins at once, and a begin racing a backup open: exactly one of each
// pair wins, the other is refused with 182.
TEST(Rebuild, RacingBeginsOneWins)
{
    const std::string client = "rebuild-race";
    for (int round = 0; round < 20; ++round)
    {
        SCOPED_TRACE("round " + std::to_string(round));
        const bool withOpen = round % 2 == 1;
        ProbeJob probe(BACKUP, client);
        std::atomic<int> ready(0);
        ZynTest::CaughtError errors[2];
        Command commands[2];
        std::vector<std::thread> threads;
        for (int t = 0; t < 2; ++t)
            threads.emplace_back([&, t] {
                ++ready;
                while (ready.load() < 2)
                {
                }
                const std::string method =
                    withOpen && t == 1 ? "object_open" : "object_database_rebuild_begin";
                errors[t] = probe.Run(method, R"("qov_commits":[])", &commands[t]);
            });
        for (std::thread& thread : threads)
            thread.join();
        ASSERT_NE(errors[0].raised, errors[1].raised) << errors[0].summary << errors[1].summary;
        const int loser = errors[0].raised ? 0 : 1;
        EXPECT_EQ(errors[loser].code, 182u) << errors[loser].summary;
        const bool openWon = withOpen && loser == 0;
        EXPECT_EQ(probe.Object()->IsOpen(), openWon);
        EXPECT_EQ(probe.Object()->GetRebuildState(), openWon ? 0 : 1);
        if (openWon)
        {
            EXPECT_FALSE(probe.Run("object_close", R"("backup_succeeded":false)").raised);
        }
        else
        {
            EXPECT_TRUE(commands[1 - loser].reply->GetReplyResult<bool>("rebuild_needed"));
            EXPECT_FALSE(probe.Run("object_database_rebuild_end", R"("commit_records":[])").raised);
        }
        EXPECT_FALSE(probe.Object()->GetDatabase());
    }
}

// Commit records that differ refuse the open (516); a rebuild in batches
// leaves file_info holding exactly the rows sent and commit_info the
// records given, and those records then open the object.
TEST(Rebuild, RebuiltDatabaseHoldsTheRowsAndOpens)
{
    ZynTest::ScopedRecordingLogger logger({510});
    const std::string client = "rebuild-rows";
    const std::string stored = CommitOnce(client);
    const std::string first = NewRecord(1700000000, "bs1");
    const std::string second = NewRecord(1700000000, "bs2");
    const std::string appliance = "[" + first + "," + second + "]";
    ProbeJob probe(BACKUP, client);
    EXPECT_EQ(probe.Run("object_open", R"("qov_commits":)" + appliance).code, 516u);
    Command begun;
    ASSERT_FALSE(
        probe.Run("object_database_rebuild_begin", R"("qov_commits":)" + appliance, &begun).raised);
    EXPECT_TRUE(begun.reply->GetReplyResult<bool>("rebuild_needed"));
    std::string expected;
    for (int batch = 0; batch < 3; ++batch)
    {
        std::string rows;
        for (int i = 0; i < 50; ++i)
        {
            const int n = batch * 50 + i;
            const std::string path = "/data/d" + std::to_string(n / 10) + "/f" + std::to_string(n);
            const bool directory = n % 25 == 0;
            const unsigned long long size = 1000ull * n + 1;
            const unsigned long long id = 5000000000ull + n;
            const std::string hash = "hash" + std::to_string(n);
            rows += (rows.empty() ? "" : ",") +
                    RowJson(path, directory, 1700000000 - n, size, id, hash);
            // Stored with a trailing separator.
            expected += path + "/|" + (directory ? "1" : "0") + "|" +
                        std::to_string(1700000000 - n) + "|" + std::to_string(size) + "|" +
                        std::to_string(id) + "|" + hash + "\n";
        }
        ASSERT_FALSE(
            probe.Run("object_database_rebuild_data", R"("file_records":[)" + rows + "]").raised);
    }
    ASSERT_FALSE(
        probe.Run("object_database_rebuild_end", R"("commit_records":)" + appliance).raised);
    const std::string read = ReadDatabase(client);
    std::vector<std::string> lines;
    for (std::string::size_type at = 0; at < expected.size();)
    {
        const std::string::size_type next = expected.find('\n', at) + 1;
        lines.push_back(expected.substr(at, next - at));
        at = next;
    }
    std::sort(lines.begin(), lines.end());
    std::string sorted;
    for (const std::string& line : lines)
        sorted += line;
    const std::string::size_type commitsAt = read.find("commits\n");
    EXPECT_EQ(read.substr(0, commitsAt), sorted);
    const std::string tail = read.substr(commitsAt + 8);
    EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n'), 3);
    EXPECT_NE(tail.find("1700000000|bs1|"), std::string::npos) << tail;
    EXPECT_NE(tail.find("1700000000|bs2|"), std::string::npos) << tail;
    EXPECT_EQ(tail.find("bs77"), std::string::npos) << tail;
    EXPECT_NE(tail.find("\nfile_info,path_index\n"), std::string::npos) << tail;
    // The object's records no longer include the old one: the old set is
    // refused, the appliance's opens.
    EXPECT_EQ(probe.Run("object_open", R"("qov_commits":[)" + stored + "]").code, 516u);
    ASSERT_FALSE(probe.Run("object_open", R"("qov_commits":)" + appliance).raised);
    // The rebuilt rows answer the passes' questions.
    EXPECT_EQ(probe.Object()->GetFileDatabaseId(Zyn::File::YPath(Zyn::YString("/data/d0/f7"))),
              5000000007u);
    EXPECT_FALSE(probe.Run("object_close", R"("backup_succeeded":false)").raised);
    EXPECT_EQ(logger->LinesContaining("Database rebuild data: command received 50 rows").size(),
              3u);
    EXPECT_EQ(logger->LinesContaining("Database rebuild end: Database rebuild is complete").size(),
              1u);
}

// Rows whose paths name no job path are refused when they arrive, each
// batch whole: nothing of it is stored, the rebuild goes on, and the rebuilt
// database opens for the next backup, whose passes name every record.
TEST(Rebuild, RowsThatNameNoJobPathAreRefusedWhole)
{
    const std::string client = "rebuild-paths";
    ProbeJob probe(BACKUP, client);
    ASSERT_FALSE(probe.Run("object_database_rebuild_begin", R"("qov_commits":[])").raised);
    const std::string good = RowJson("/data/good", false, 7, 10, 1, "h1");
    const struct
    {
        std::string path; // as JSON text
        std::string why;
    } bad[] = {
        {"/data/../etc", "a \".\" or \"..\" component"},
        {"/data/./x", "a \".\" or \"..\" component"},
        {"/data/..", "a \".\" or \"..\" component"},
        {"/data//x", "an empty component"},
        {"/data/x\\u0000y", "a NUL in the path"},
    };
    for (const auto& c : bad)
    {
        SCOPED_TRACE(c.path);
        const ZynTest::CaughtError error = probe.Run(
            "object_database_rebuild_data",
            R"("file_records":[)" + good + "," + RowJson(c.path, false, 7, 10, 2, "h2") + "]");
        EXPECT_EQ(error.code, 58u) << error.summary;
        EXPECT_EQ(error.info.rfind("Database rebuild row refused (" + c.why + "): ", 0), 0u)
            << error.info;
        EXPECT_EQ(probe.Object()->GetRebuildState(), 1);
    }
    ASSERT_FALSE(
        probe.Run("object_database_rebuild_data", R"("file_records":[)" + good + "]").raised);
    const std::string record = NewRecord(1700000000, "bs1");
    ASSERT_FALSE(
        probe.Run("object_database_rebuild_end", R"("commit_records":[)" + record + "]").raised);
    const std::string read = ReadDatabase(client);
    EXPECT_EQ(read.substr(0, read.find("commits\n")), "/data/good/|0|7|10|1|h1\n");
    ProbeJob next(BACKUP, client);
    EXPECT_FALSE(next.Run("object_open", R"("qov_commits":[)" + record + "]").raised);
    EXPECT_FALSE(next.Run("object_close", R"("backup_succeeded":false)").raised);
}

// An end that fails returns the object to closed and lets the database go:
// the object opens again for a new rebuild (a trigger refuses the end's
// commit records).
TEST(Rebuild, FailedEndLeavesTheObjectUsable)
{
    const std::string client = "rebuild-failed-end";
    ProbeJob probe(BACKUP, client);
    ASSERT_FALSE(probe.Run("object_database_rebuild_begin", R"("qov_commits":[])").raised);
    ASSERT_FALSE(probe
                     .Run("object_database_rebuild_data",
                          R"("file_records":[)" + RowJson("/data/a", false, 7, 10, 1, "h1") + "]")
                     .raised);
    ZynTest::RunPython("import sqlite3, sys\n"
                       "c = sqlite3.connect(sys.argv[1])\n"
                       "c.execute('CREATE TRIGGER refuse BEFORE INSERT ON commit_info '\n"
                       "          'BEGIN SELECT RAISE(ABORT, \\'refused\\'); END')\n"
                       "c.commit()\n",
                       "", {DatabaseFile(client)});
    const std::string record = NewRecord(1700000000, "bs1");
    const ZynTest::CaughtError ended =
        probe.Run("object_database_rebuild_end", R"("commit_records":[)" + record + "]");
    EXPECT_TRUE(ended.raised);
    EXPECT_EQ(probe.Object()->GetRebuildState(), 0);
    EXPECT_FALSE(probe.Object()->GetDatabase());
    // Usable once the fault is gone: not refused as busy (182); the records
    // did not arrive, so the open asks for a rebuild (516), and the new one
    // completes and opens.
    ZynTest::RunPython("import sqlite3, sys\n"
                       "c = sqlite3.connect(sys.argv[1])\n"
                       "c.execute('DROP TRIGGER refuse')\n"
                       "c.commit()\n",
                       "", {DatabaseFile(client)});
    ProbeJob next(BACKUP, client);
    EXPECT_EQ(next.Run("object_open", R"("qov_commits":[)" + record + "]").code, 516u);
    const ZynTest::CaughtError begun =
        next.Run("object_database_rebuild_begin", R"("qov_commits":[])");
    ASSERT_FALSE(begun.raised) << begun.summary;
    ASSERT_FALSE(
        next.Run("object_database_rebuild_end", R"("commit_records":[)" + record + "]").raised);
    EXPECT_FALSE(next.Run("object_open", R"("qov_commits":[)" + record + "]").raised);
    EXPECT_FALSE(next.Run("object_close", R"("backup_succeeded":false)").raised);
}
} // namespace
