// Open and close of backup and restore objects over real agent databases:
// the commit-record test, the database held only while open, malformed
// closes, reopening, and the database binding's warnings and commits.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "Corvane/Core/YWarning.h"
#include "Corvane/Database/YCommitRecord.h"
#include "ObjectTestSupport.h"
#include "Zyn/IO/YCommand.h"
#include "Zyn/Profile/SystemProfile.h"
#include "Zyn/Util/Uuid.h"
#include "ZynTest/AgentTest.h"
#include "ZynTest/RecordingLogger.h"
#include "ZynTest/RunProgram.h"

namespace
{
using namespace ObjectTest;
using Corvane::Database::YCommitRecord;
using Corvane::Database::YDatabase;

::testing::Environment* const kTaskLayer =
    ::testing::AddGlobalTestEnvironment(new TaskLayerEnvironment);

std::string DatabaseFile(const std::string& name)
{
    return ZynTest::GetAgentTestDirectory() + "/database/" + name + ".db";
}

bool Exists(const std::string& path)
{
    struct stat status;
    return ::stat(path.c_str(), &status) == 0;
}

std::string RecordJson(unsigned long long sessionTime, const std::string& streamId,
                       const std::string& commitId)
{
    return R"({"backup_session_time":)" + std::to_string(sessionTime) + R"(,"stream_id":")" +
           streamId + R"(","commit_id":")" + commitId + R"("})";
}

// Writes one commit record into the object's database: an open, a commit of
// group 0 of a stream, and a successful close.
std::string CommitOnce(ProbeJob& probe, const std::string& qovCommits)
{
    EXPECT_FALSE(probe.Run("object_open", R"("qov_commits":)" + qovCommits).raised);
    const Zyn::Type::YUuid commitId = Zyn::Util::GenerateUuid();
    probe.Object()->DatabaseCommit("bs77", 0, commitId);
    EXPECT_FALSE(probe.Run("object_close", R"("backup_succeeded":true)").raised);
    return RecordJson(probe.job->GetSessionTime(), "bs77", std::string(commitId.GetString()));
}

// The commit-record test at "object_open": a table of the appliance's
// records against those the database holds.
TEST(OpenClose, CommitRecordsDecideTheOpen)
{
    ZynTest::ScopedRecordingLogger logger({510});
    const std::string client = "open-records";
    std::string stored;
    {
        ProbeJob first(BACKUP, client);
        stored = CommitOnce(first, "[]");
    }
    const std::string other =
        RecordJson(1, "bs77", std::string(Zyn::Util::GenerateUuid().GetString()));
    struct Case
    {
        std::string qovCommits;
        unsigned int code;
    };
    const std::vector<Case> cases = {
        {"[" + stored + "]", 0},
        {"[" + stored + "," + stored + "]", 0}, // a set: the repeat counts once
        {"[]", 516},
        {"[" + other + "]", 516},
        {"[" + stored + "," + other + "]", 516},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        SCOPED_TRACE("case " + std::to_string(i));
        ProbeJob probe(BACKUP, client);
        const ZynTest::CaughtError error =
            probe.Run("object_open", R"("qov_commits":)" + cases[i].qovCommits);
        EXPECT_EQ(error.code, cases[i].code) << error.summary;
        EXPECT_EQ(probe.Object()->IsOpen(), cases[i].code == 0);
        if (cases[i].code == 516)
        {
            EXPECT_EQ(error.info.rfind("Cannot open object when DB is out of sync:\n"
                                       "QOV commit records: [",
                                       0),
                      0u)
                << error.info;
            // Released: a database of this name can be opened again at once.
            EXPECT_FALSE(probe.Object()->GetDatabase());
            YDatabase again(client + " - Files", YDatabase::CorruptionCallback(), false);
            EXPECT_EQ(again.GetCommits().size(), 1u);
        }
        else
        {
            EXPECT_FALSE(probe.Run("object_close", R"("backup_succeeded":false)").raised);
        }
    }
    EXPECT_FALSE(logger->LinesContaining("qovCommits:").empty());
    EXPECT_FALSE(logger->LinesContaining("agentCommits:").empty());
}

// A database file is named after the client id and the encoded object name
// and is held only while the object is open.
TEST(OpenClose, DatabaseIsNamedAndHeldOnlyWhileOpen)
{
    ProbeJob probe(BACKUP, "c1", {ProbeKind{"a/b\\c", 1820, 9, 2, true}});
    // The name cannot come through a job path: the object is made directly.
    boost::shared_ptr<YObjectInfo> info = probe.factory.GetRootInfo()->m_childInfos[0];
    boost::shared_ptr<YObject> object =
        probe.factory.InstantiateObject(probe.job->GetRootContainer().get(), info, "a/b\\c", "");
    EXPECT_EQ(std::string(object->GetDatabaseName()), "c1 - a%2Eb%5Bc");
    object->EnsureDatabaseLoaded();
    EXPECT_TRUE(Exists(DatabaseFile("c1 - a%2Eb%5Bc")));
    // A second load opens nothing and warns of nothing.
    object->EnsureDatabaseLoaded();
    EXPECT_TRUE(object->GetAndClearBackupWarnings().empty());
    // Held: another database of the name is refused.
    const ZynTest::CaughtError held = ZynTest::ExpectYError(
        [] { YDatabase("c1 - a%2Eb%5Bc", YDatabase::CorruptionCallback(), false); });
    EXPECT_EQ(held.code, 311u);
    object->Deinitialize();
}

// Random bytes in place of the database: the object warns DATABASE_CORRUPT
// and opens over an emptied database (whose empty record set then matches).
TEST(OpenClose, CorruptDatabaseWarnsAndStartsEmpty)
{
    const std::string client = "corrupt";
    {
        std::ofstream file(DatabaseFile(client + " - Files"), std::ios::binary);
        for (int i = 0; i < 8192; ++i)
            file.put(static_cast<char>((i * 7919) % 251));
    }
    ProbeJob probe(BACKUP, client);
    EXPECT_FALSE(probe.Run("object_open", R"("qov_commits":[])").raised);
    const std::vector<YWarning> warnings = probe.Object()->GetAndClearBackupWarnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].GetCode(), YWarning::DATABASE_CORRUPT);
    EXPECT_FALSE(probe.Run("object_close", R"("backup_succeeded":false)").raised);
}

// Closes: "backup_succeeded" true compacts, false does not; a close without
// it fails and leaves the object open with its streams and database; a
// close of a closed object only logs.
TEST(OpenClose, ClosesAndTheirOutcomes)
{
    ZynTest::ScopedRecordingLogger logger({510, 0x200001e});
    Zyn::Profile::Put<Zyn::YString>("debug", "databaseCompactFragmentationThreshold", "0");
    struct Case
    {
        std::string members;
        unsigned int code;
        bool openAfter;
        std::size_t compactions;
    };
    const std::vector<Case> cases = {
        {R"("backup_succeeded":false)", 0, false, 0},
        {R"("backup_succeeded":true)", 0, false, 1},
        {"", 59, true, 0},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        SCOPED_TRACE("case " + std::to_string(i));
        const Case& c = cases[i];
        ProbeJob probe(BACKUP, "closes" + std::to_string(i));
        ASSERT_FALSE(probe.Run("object_open", R"("qov_commits":[])").raised);
        Command created;
        ASSERT_FALSE(probe
                         .Run("stream_create",
                              R"("buffer_size":65536,"max_hashes":1,"max_files":1)", &created)
                         .raised);
        const std::size_t before = logger->LinesContaining("fragmented, compacting").size();
        const ZynTest::CaughtError error = probe.Run("object_close", c.members);
        EXPECT_EQ(error.code, c.code) << error.summary;
        EXPECT_EQ(probe.Object()->IsOpen(), c.openAfter);
        EXPECT_EQ(probe.Object()->GetBackupStreams().GetStreamIdList().size(),
                  c.openAfter ? 1u : 0u);
        EXPECT_EQ(static_cast<bool>(probe.Object()->GetDatabase()), c.openAfter);
        EXPECT_EQ(logger->LinesContaining("fragmented, compacting").size() - before, c.compactions);
        if (c.openAfter)
        {
            EXPECT_FALSE(probe.Run("object_close", R"("backup_succeeded":false)").raised);
        }
        // Closing again only logs.
        EXPECT_FALSE(probe.Run("object_close", R"("backup_succeeded":true)").raised);
    }
    EXPECT_FALSE(logger->LinesContaining("Closing an already closed object").empty());
    EXPECT_FALSE(
        logger->LinesContaining("The QOV indicated that the backup failed for object: ").empty());
    Zyn::Profile::Put<Zyn::YString>("debug", "databaseCompactFragmentationThreshold", "0.4");
}

// A second open of an open object changes nothing; an open after the
// object's passes ran is refused before anything changes.
TEST(OpenClose, ReopenIsHarmlessOrRefused)
{
    ZynTest::ScopedRecordingLogger logger({510});
    ProbeJob probe(BACKUP, "reopen");
    ASSERT_FALSE(probe.Run("object_open", R"("qov_commits":[])").raised);
    const int state = probe.Object()->GetFileState();
    EXPECT_EQ(state, 3);
    Command again;
    EXPECT_FALSE(probe.Run("object_open", R"("qov_commits":[])", &again).raised);
    EXPECT_EQ(logger
                  ->LinesContaining(
                      "Non-fatal programming error: BackupOpen called on already-opened object")
                  .size(),
              1u);
    EXPECT_FALSE(again.reply->FindOpt("result"));
    EXPECT_FALSE(probe.Run("object_close", R"("backup_succeeded":false)").raised);
    const ZynTest::CaughtError refused = probe.Run("object_open", R"("qov_commits":[])");
    EXPECT_EQ(refused.code, 182u);
    EXPECT_FALSE(probe.Object()->IsOpen());
    EXPECT_FALSE(probe.Object()->GetDatabase());
    EXPECT_EQ(probe.Object()->GetFileState(), state);
}

// The services the streams call fail on a closed object with code 1, and
// record nothing.
TEST(OpenClose, ClosedObjectRefusesTheStreamServices)
{
    ProbeJob probe(BACKUP, "closed");
    const boost::shared_ptr<YProbeObject> object = probe.Object();
    const Zyn::File::YPath path(Zyn::YString("/tmp/x"));
    struct Case
    {
        std::function<void()> call;
        std::string operation;
    };
    const std::vector<Case> cases = {
        {[&] { object->NextFile("bs1"); }, "NextFile"},
        {[&] {
             object->SetDatabaseIds({{path, 42}});
         },
         "SetDatabaseIds"},
        {[&] { object->DatabaseCommit("bs1", 1, Zyn::Util::GenerateUuid()); }, "DatabaseCommit"},
        {[&] { object->IsRecoverableBackupFileError(path, Zyn::Exception::YError()); },
         "IsRecoverableBackupFileError"},
        {[&] { object->IsRecoverableBackupEnumError(path, Zyn::Exception::YError()); },
         "IsRecoverableBackupEnumError"},
        {[&] {
             object->IsRecoverableRestoreFileError(Backup::YJobPath(), Zyn::Exception::YError());
         },
         "IsRecoverableRestoreFileError"},
        {[&] { object->ConvertLegacyRestorePath(path, false); }, "ConvertLegacyRestorePath"},
    };
    for (const Case& c : cases)
    {
        const ZynTest::CaughtError error = ZynTest::ExpectYError(c.call);
        EXPECT_EQ(error.code, 1u) << c.operation;
        EXPECT_EQ(error.info, "Cannot call " + c.operation + " on a closed object");
    }
    EXPECT_FALSE(object->IsChildOrParentOfErroredPath(path));
    // Without a database the passes' questions have their empty answers.
    EXPECT_EQ(object->GetFileDatabaseId(path), 0u);
    EXPECT_FALSE(object->WasBackedUpThisJob(path));
    EXPECT_FALSE(object->UncommittedGroupsExist());
}

// Recoverable errors are the object kind's answer; the errored path is
// recorded either way.
TEST(OpenClose, RecoverableErrorsFollowTheKind)
{
    ProbeJob probe(BACKUP, "recoverable");
    ASSERT_FALSE(probe.Run("object_open", R"("qov_commits":[])", nullptr, "Files").raised);
    ASSERT_FALSE(probe.Run("object_open", R"("qov_commits":[])", nullptr, "Filters").raised);
    const Zyn::File::YPath path(Zyn::YString("/Users/a/x"));
    // The failed file's pending record goes at once.
    const boost::shared_ptr<YDatabase> database = probe.Object("Files")->GetDatabase();
    database->Add(
        Corvane::Database::YFileRecord(path, false, Zyn::Time::YUtc(1), 1, 0, "h", "bs1", 1));
    EXPECT_TRUE(
        probe.Object("Files")->IsRecoverableBackupFileError(path, Zyn::Exception::YError()));
    EXPECT_FALSE(database->Find(path));
    EXPECT_FALSE(
        probe.Object("Filters")->IsRecoverableBackupEnumError(path, Zyn::Exception::YError()));
    for (const char* name : {"Files", "Filters"})
    {
        const boost::shared_ptr<YProbeObject> object = probe.Object(name);
        EXPECT_TRUE(object->IsChildOrParentOfErroredPath(path)) << name;
        EXPECT_TRUE(object->IsChildOrParentOfErroredPath(Zyn::File::YPath(Zyn::YString("/Users"))));
        EXPECT_TRUE(
            object->IsChildOrParentOfErroredPath(Zyn::File::YPath(Zyn::YString("/Users/a/x/y"))));
        EXPECT_FALSE(
            object->IsChildOrParentOfErroredPath(Zyn::File::YPath(Zyn::YString("/Users/a/xy"))));
        EXPECT_FALSE(
            probe.Run("object_close", R"("backup_succeeded":false)", nullptr, name).raised);
    }
}

// Database ids: a miss is cached as 0 and refreshed in place by
// SetDatabaseIds; backed-up-this-job follows the session time.
TEST(OpenClose, DatabaseIdsAndTheirCache)
{
    ProbeJob probe(BACKUP, "ids");
    ASSERT_FALSE(probe.Run("object_open", R"("qov_commits":[])").raised);
    const boost::shared_ptr<YProbeObject> object = probe.Object();
    const Zyn::File::YPath path(Zyn::YString("/data/file"));
    EXPECT_EQ(object->GetFileDatabaseId(path), 0u);
    // A pending record of this session, as the change test adds it.
    object->GetDatabase()->Add(Corvane::Database::YFileRecord(
        path, false, Zyn::Time::YUtc(static_cast<long long>(probe.job->GetSessionTime())), 10, 0,
        "hash", "bs1", 1));
    EXPECT_EQ(object->GetFileDatabaseId(path), 0u); // the cached miss
    object->SetDatabaseIds({{path, 42}});
    EXPECT_EQ(object->GetFileDatabaseId(path), 42u);
    EXPECT_TRUE(object->WasBackedUpThisJob(path));
    const ZynTest::CaughtError unknown = ZynTest::ExpectYError([&] {
        object->SetDatabaseIds({{Zyn::File::YPath(Zyn::YString("/nowhere")), 1}});
    });
    EXPECT_EQ(unknown.code, 58u);
    EXPECT_FALSE(probe.Run("object_close", R"("backup_succeeded":false)").raised);
}

// A whole selection repeated finds the children made by the first.
TEST(OpenClose, RepeatedWholeSelectionReusesTheChildren)
{
    ProbeJob probe(BACKUP, "whole");
    const boost::shared_ptr<YRootContainer> root = probe.job->GetRootContainer();
    const std::vector<boost::shared_ptr<YObject>> before = root->Iterate(false);
    root->SetSelection(Backup::YJobPath());
    root->SetSelection(Backup::YJobPath());
    EXPECT_EQ(root->Iterate(false), before);
    const ZynTest::CaughtError error = ZynTest::ExpectYError([&] {
        root->SetSelection(PathOf({{"Nope", 1815, 99}}));
    });
    EXPECT_EQ(error.code, 58u);
    EXPECT_EQ(error.info.rfind("Could not find suitable object info to instantiate: ", 0), 0u);
}

// A restore object opens once and closes its restore streams.
TEST(OpenClose, RestoreOpenAndClose)
{
    ZynTest::ScopedRecordingLogger logger({0x200001e});
    ProbeJob probe(RESTORE, "restore");
    int opened = 0;
    boost::shared_ptr<Zyn::Signal::YConnection> connection =
        probe.Object()->m_restoreOpenedSignal.Connect([&opened](YObjectBase&) { ++opened; });
    EXPECT_FALSE(probe.Run("object_open").raised);
    EXPECT_FALSE(probe.Run("object_open").raised);
    EXPECT_EQ(opened, 1);
    EXPECT_FALSE(probe.Run("stream_create").raised);
    EXPECT_EQ(probe.Object()->GetRestoreStreams().GetStreamIdList().size(), 1u);
    EXPECT_FALSE(probe.Run("object_close").raised);
    EXPECT_TRUE(probe.Object()->GetRestoreStreams().GetStreamIdList().empty());
    EXPECT_FALSE(probe.Run("object_close").raised);
    EXPECT_FALSE(logger->LinesContaining("Warning: Opening a previously opened object").empty());
    EXPECT_FALSE(logger->LinesContaining("Warning: Closing an unopened object").empty());
}
} // namespace
