// Jobs that go while their objects still answer, and the scripts that go
// with their jobs: a destroy (as "job_destroy" and the cleanup time-out do it
// through the job manager) during a slow close and during a pending
// "stream_pieces_get" answers both commands and frees the job once they
// have answered; a pre-execute script that ignores SIGTERM and leaves a
// child is ended with its whole group, its object lock given back; a
// script's time-out fails its job; what a script leaves running in its
// group is ended; a group recorded by a killed agent is ended.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Corvane/Core/YJobManager.h"
#include "Corvane/Object/YScriptRunner.h"
#include "Corvane/Object/tests/LeafObjectSupport.h"
#include "ObjectTestSupport.h"
#include "Zyn/File/PathMap.h"
#include "Zyn/IO/YCommand.h"
#include "Zyn/Profile/SystemProfile.h"
#include "ZynTest/AgentTest.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/RecordingLogger.h"
#include "ZynTest/TempDir.h"

extern char** environ;

namespace
{
using namespace LeafTest;
using JobTest::Command;
using JobTest::MakeCommand;

::testing::Environment* const kTaskLayer =
    ::testing::AddGlobalTestEnvironment(new ObjectTest::TaskLayerEnvironment);

// Waits for condition, checking every 10 ms, for at most limit.
bool WaitFor(const std::function<bool()>& condition,
             std::chrono::seconds limit = std::chrono::seconds(60))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::string ReadText(const std::string& path)
{
    std::ifstream file(path);
    std::string text;
    std::getline(file, text);
    return text;
}

// A process that lives (not a zombie).
bool Alive(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(file, text))
        return false;
    const std::string::size_type close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// A reply given later, as the command service waits for it.
struct Answer
{
    std::mutex mutex;
    std::condition_variable done;
    bool answered = false;
    unsigned int code = 0;
    std::string info;

    bool Wait(std::chrono::seconds limit = std::chrono::seconds(60))
    {
        std::unique_lock<std::mutex> lock(mutex);
        return done.wait_for(lock, limit, [this] { return answered; });
    }
};

YDeferredReply::Ptr Later(const Command& command, const std::shared_ptr<Answer>& answer)
{
    return YDeferredReply::Create(command.request, [answer](const Zyn::IO::YCommand::Ptr&,
                                                            const Zyn::IO::YCommand::Ptr& reply) {
        std::lock_guard<std::mutex> lock(answer->mutex);
        if (reply && reply->GetError().IsErrorSet())
        {
            answer->code = reply->GetError().GetCcode();
            answer->info = reply->GetError().GetInfo();
        }
        answer->answered = true;
        answer->done.notify_all();
    });
}

// The selection of a directory below the file-systems object.
Backup::YJobPath Selection(const std::string& directory)
{
    Backup::YJobPath path;
    path.AppendComponent(
        Backup::YJobPath::Component("File Systems", "", kFileSystemsClass, kFileSystemsSubClass));
    std::string::size_type start = 1;
    while (start < directory.size())
    {
        std::string::size_type end = directory.find('/', start);
        if (end == std::string::npos)
            end = directory.size();
        path.AppendComponent(Backup::YJobPath::Component(directory.substr(start, end - start), "",
                                                         Backup::YJobPath::CLASS_DIRECTORY, 0));
        start = end + 1;
    }
    return path;
}

class JobLifetime : public ::testing::Test
{
protected:
    JobLifetime()
    {
        tree = dir.Path() + "/tree";
        ::mkdir(tree.c_str(), 0755);
        ZynTest::WriteFile(tree + "/a", "alpha");
        ZynTest::WriteFile(tree + "/b", "beta");
    }
    ~JobLifetime() override
    {
        for (const char* key : {"preExecuteScript", "postExecuteScript", "scriptTimeout"})
            Zyn::Profile::Put<Zyn::YString>("configuration", key, "");
        Zyn::Profile::Put<Zyn::YString>("configuration", "jobTimeout", "4 hours");
    }

    // A script file run by /bin/sh, as the profile names it.
    std::string Script(const std::string& name, const std::string& body)
    {
        const std::string path = dir.Path() + "/" + name;
        ZynTest::WriteFile(path, body);
        return "/bin/sh " + path;
    }

    // A backup job through the manager with the tree selected; its file-
    // systems object in object.
    std::string Create(const std::string& client = "lifetime")
    {
        Command command = JobTest::CreateRequest(R"({"type":"backup","client_id":")" + client +
                                                 R"(","snapshot_type":"full"})");
        manager.CreateJob(factory, locks, nullptr, command.request, command.reply);
        const std::string id = command.reply->GetReplyResult<Zyn::YString>("job_id");
        const boost::shared_ptr<YJobBase> job = manager.GetJob(id);
        job->SetSelection(Selection(tree));
        return id;
    }

    std::string ObjectId(const std::string& id)
    {
        return std::string(FileSystemsOf(*manager.GetJob(id))->GetObjectId());
    }

    // Runs a command on the job and waits for its answer.
    ZynTest::CaughtError Run(const std::string& id, const std::string& method,
                             const std::string& members = "")
    {
        std::string params = "{\"object_id\":\"" + ObjectId(id) + "\"";
        if (!members.empty())
            params += "," + members;
        params += "}";
        Command command = MakeCommand(method, params);
        const boost::shared_ptr<YJobBase> job = manager.GetJob(id);
        return ZynTest::CatchYError([&] {
            job->ServiceCommand(JobTest::FirstToken(method), nullptr, command.request,
                                command.reply);
        });
    }

    // Begins and opens the job's backup.
    void BeginAndOpen(const std::string& id)
    {
        ASSERT_FALSE(ZynTest::CatchYError([&] { manager.GetJob(id)->Begin(); }).raised);
        const ZynTest::CaughtError opened = Run(id, "object_open", R"("qov_commits":[])");
        ASSERT_FALSE(opened.raised) << opened.summary;
    }

    // Sends a command that answers later; returns its answer.
    std::shared_ptr<Answer> Send(const std::string& id, const std::string& method,
                                 const std::string& members)
    {
        const std::shared_ptr<Answer> answer = std::make_shared<Answer>();
        Command command =
            MakeCommand(method, "{\"object_id\":\"" + ObjectId(id) + "\"," + members + "}");
        YDeferredReply::Ptr deferred = Later(command, answer);
        boost::shared_ptr<Zyn::IO::YCommand> reply = command.reply;
        manager.GetJob(id)->ServiceObjectCommand(JobTest::FirstToken(method), nullptr, deferred,
                                                 reply);
        EXPECT_FALSE(reply) << method << " answered at once";
        return answer;
    }

    ZynTest::TempDir dir;
    std::string tree;
    YLeafClassFactory factory{false};
    YObjectLockManager locks;
    YJobManager manager;
};

// "job_destroy" from another session while the close runs its 3 s
// post-execute script: the close is answered, the job leaves the map at once
// and is freed once the close has answered.
TEST_F(JobLifetime, DestroyDuringASlowClose)
{
    const std::string started = dir.Path() + "/started";
    Zyn::Profile::Put<Zyn::YString>(
        "configuration", "postExecuteScript",
        Script("post.sh",
               "echo $$ > " + started + ".tmp; mv " + started + ".tmp " + started + "; sleep 3\n"));
    const std::string id = Create();
    BeginAndOpen(id);
    boost::weak_ptr<YJobBase> weak = manager.GetJob(id);
    const std::shared_ptr<Answer> closed = Send(id, "object_close", R"("backup_succeeded":true)");
    ASSERT_TRUE(WaitFor([&] { return !ReadText(started).empty(); }));
    std::thread second([&] { manager.DestroyJob(id); });
    second.join();
    EXPECT_FALSE(manager.JobExists(id));
    ASSERT_TRUE(closed->Wait());
    // Answered: done, or refused with a code because the job went.
    if (closed->code != 0)
    {
        EXPECT_EQ(closed->code, 514u) << closed->info;
    }
    EXPECT_TRUE(WaitFor([&] { return weak.expired(); }));
    // The script went with its job.
    EXPECT_TRUE(WaitFor([&] { return !Alive(std::stoi(ReadText(started))); }));
}

// The cleanup time-out finds the job idle while its close still runs: the
// close holds the job, so the job is destroyed by a later run once the
// close has answered.
TEST_F(JobLifetime, CleanupTimeOutDuringASlowClose)
{
    JobTest::TestClock clock;
    Zyn::Profile::Put<Zyn::YString>("configuration", "jobTimeout", "2s");
    // The script's own limit would otherwise be the job time-out.
    Zyn::Profile::Put<Zyn::YString>("configuration", "scriptTimeout", "none");
    const std::string started = dir.Path() + "/started";
    Zyn::Profile::Put<Zyn::YString>(
        "configuration", "postExecuteScript",
        Script("post.sh",
               "echo $$ > " + started + ".tmp; mv " + started + ".tmp " + started + "; sleep 3\n"));
    const std::string id = Create();
    BeginAndOpen(id);
    boost::weak_ptr<YJobBase> weak = manager.GetJob(id);
    const std::shared_ptr<Answer> closed = Send(id, "object_close", R"("backup_succeeded":true)");
    ASSERT_TRUE(WaitFor([&] { return !ReadText(started).empty(); }));
    JobTest::TestClock::Advance(60);
    manager.DestroyTimedOutJobs(factory, locks);
    ASSERT_TRUE(closed->Wait());
    EXPECT_EQ(closed->code, 0u) << closed->info;
    EXPECT_TRUE(WaitFor([&] {
        JobTest::TestClock::Advance(60);
        manager.DestroyTimedOutJobs(factory, locks);
        return !manager.JobExists(id) && weak.expired();
    }));
}

// "job_destroy" while a "stream_pieces_get" waits for its batch, which is
// held in a file open: the command is answered with a code, the job freed.
TEST_F(JobLifetime, DestroyDuringAPendingPiecesRequest)
{
    const std::string id = Create();
    BeginAndOpen(id);
    boost::weak_ptr<YJobBase> weak = manager.GetJob(id);
    Command created = MakeCommand(
        "stream_create", "{\"object_id\":\"" + ObjectId(id) +
                             R"(","buffer_size":1048576,"max_hashes":100,"max_files":50})");
    ASSERT_FALSE(ZynTest::CatchYError([&] {
                     manager.GetJob(id)->ServiceCommand("stream", nullptr, created.request,
                                                        created.reply);
                 }).raised);
    const std::string stream = created.reply->GetReplyResult<Zyn::YString>("stream_id");
    struct Gate
    {
        std::atomic<int> entered{0};
        std::atomic<bool> open{false};
    };
    const std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    FileSystemsOf(*manager.GetJob(id))
        ->SetFileFactory([gate](Backup::File::YFile::OPEN_MODE mode, const Zyn::File::YPath& path,
                                const Backup::File::YWalkEntry* entry) {
            ++gate->entered;
            // Bounded, so that a destroy that waits for the batch fails the
            // test instead of hanging it.
            WaitFor([&] { return gate->open.load(); }, std::chrono::seconds(5));
            std::unique_ptr<Backup::File::YFile> file(new Backup::File::YFile());
            if (entry != nullptr && mode == Backup::File::YFile::OPEN_MODE_BACKUP)
                file->OpenAt(*entry);
            else
                file->Open(mode, path, 16);
            return file;
        });
    const std::shared_ptr<Answer> pieces =
        Send(id, "stream_pieces_get", R"("stream_id":")" + stream + R"(","skip_hashes":[])");
    ASSERT_TRUE(WaitFor([&] { return gate->entered.load() > 0; }));
    std::thread second([&] { manager.DestroyJob(id); });
    second.join();
    EXPECT_FALSE(manager.JobExists(id));
    gate->open = true;
    // Answered: with the pieces the batch had, or refused with a code.
    ASSERT_TRUE(pieces->Wait());
    EXPECT_TRUE(WaitFor([&] { return weak.expired(); }));
}

// A pre-execute script that ignores SIGTERM and starts a child that ignores
// it too: the destroy ends the group (SIGKILL after the grace), the begin
// fails, the object lock is free for the next job and nothing of the script
// is left.
TEST_F(JobLifetime, DestroyEndsAStubbornPreExecuteScriptAndItsChild)
{
    ZynTest::ScopedRecordingLogger log({510});
    const std::string pids = dir.Path() + "/pids";
    Zyn::Profile::Put<Zyn::YString>(
        "configuration", "preExecuteScript",
        Script("pre.sh", "trap '' TERM\n(trap '' TERM; sleep 120) &\necho $$ $! > " + pids +
                             ".tmp\nmv " + pids + ".tmp " + pids + "\nsleep 120\n"));
    const std::string id = Create();
    boost::weak_ptr<YJobBase> weak = manager.GetJob(id);
    ZynTest::CaughtError begun;
    std::thread first([&] {
        const boost::shared_ptr<YJobBase> job = manager.GetJob(id);
        begun = ZynTest::CatchYError([&] { job->Begin(); });
    });
    ASSERT_TRUE(WaitFor([&] { return !ReadText(pids).empty(); }));
    const std::string text = ReadText(pids);
    const pid_t script = std::stoi(text);
    const pid_t child = std::stoi(text.substr(text.find(' ') + 1));
    manager.DestroyJob(id);
    const auto destroyed = std::chrono::steady_clock::now();
    first.join();
    // Within the grace and then some, on a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - destroyed, std::chrono::seconds(30));
    EXPECT_EQ(begun.code, 514u) << begun.summary;
    EXPECT_NE(begun.info.find("pre-execute script"), std::string::npos) << begun.info;
    EXPECT_TRUE(WaitFor([&] { return !Alive(script) && !Alive(child); }));
    EXPECT_TRUE(WaitFor([&] { return weak.expired(); }));

    // The lock went with the job: a new job's backup begins and opens.
    Zyn::Profile::Put<Zyn::YString>("configuration", "preExecuteScript", "");
    const std::string next = Create();
    BeginAndOpen(next);
    EXPECT_FALSE(Run(next, "object_close", R"("backup_succeeded":false)").raised);
}

// The agent's stop cancels every job and waits for the commands holding
// them within a bound: a begin running a stubborn script ends within the
// script's grace, and a job a command never lets go is left to that holder.
TEST_F(JobLifetime, StopIsBoundedWhateverAHookDoes)
{
    ZynTest::ScopedRecordingLogger log({510});
    const std::string pids = dir.Path() + "/pids";
    Zyn::Profile::Put<Zyn::YString>("configuration", "preExecuteScript",
                                    Script("pre.sh", "trap '' TERM\necho $$ > " + pids +
                                                         ".tmp\nmv " + pids + ".tmp " + pids +
                                                         "\nsleep 120\n"));
    const std::string running = Create("stop-running");
    Zyn::Profile::Put<Zyn::YString>("configuration", "preExecuteScript", "");
    const std::string held = Create("stop-held");
    boost::shared_ptr<YJobBase> holder = manager.GetJob(held);
    Zyn::Profile::Put<Zyn::YString>("configuration", "preExecuteScript",
                                    Script("pre.sh", "trap '' TERM\necho $$ > " + pids +
                                                         ".tmp\nmv " + pids + ".tmp " + pids +
                                                         "\nsleep 120\n"));
    ZynTest::CaughtError begun;
    std::thread first([&] {
        const boost::shared_ptr<YJobBase> job = manager.GetJob(running);
        begun = ZynTest::CatchYError([&] { job->Begin(); });
    });
    ASSERT_TRUE(WaitFor([&] { return !ReadText(pids).empty(); }));
    const pid_t script = std::stoi(ReadText(pids));
    const auto stopped = std::chrono::steady_clock::now();
    manager.Shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(30));
    first.join();
    EXPECT_EQ(begun.code, 514u) << begun.summary;
    EXPECT_TRUE(WaitFor([&] { return !Alive(script); }));
    EXPECT_EQ(log->LinesContaining("YJobManager stop: job " + held +
                                   " is still held by a running command")
                  .size(),
              1u);
    EXPECT_TRUE(holder->IsCancelled());
    holder.reset();
}

// scriptTimeout ends a script that runs too long and fails the job's begin
// naming it; "none" and an unset value (the job time-out) let it run.
TEST_F(JobLifetime, ScriptTimeOutFailsTheBegin)
{
    const std::string command = Script("slow.sh", "sleep 60\n");
    Zyn::Profile::Put<Zyn::YString>("configuration", "preExecuteScript", command);
    Zyn::Profile::Put<Zyn::YString>("configuration", "scriptTimeout", "1s");
    const std::string id = Create();
    const ZynTest::CaughtError begun = ZynTest::CatchYError([&] { manager.GetJob(id)->Begin(); });
    EXPECT_EQ(begun.code, 176u) << begun.summary;
    EXPECT_NE(begun.info.find("pre-execute script /bin/sh timed out"), std::string::npos)
        << begun.info;
    // Its locks go with it.
    manager.DestroyJob(id);

    Zyn::Profile::Put<Zyn::YString>("configuration", "preExecuteScript",
                                    Script("quick.sh", "sleep 2\n"));
    for (const char* setting : {"none", ""})
    {
        SCOPED_TRACE(setting);
        Zyn::Profile::Put<Zyn::YString>("configuration", "scriptTimeout", setting);
        Zyn::Profile::Put<Zyn::YString>("configuration", "jobTimeout", "1 hour");
        const std::string other = Create(std::string("timeout") + setting);
        EXPECT_FALSE(ZynTest::CatchYError([&] { manager.GetJob(other)->Begin(); }).raised);
        manager.DestroyJob(other);
    }
}

// A script that ends while a child it started runs on: the child is ended
// and logged, the begin goes on.
TEST_F(JobLifetime, WhatAScriptLeavesRunningIsEnded)
{
    ZynTest::ScopedRecordingLogger log({510});
    const std::string childFile = dir.Path() + "/child";
    Zyn::Profile::Put<Zyn::YString>("configuration", "preExecuteScript",
                                    Script("leave.sh", "sleep 120 &\necho $! > " + childFile +
                                                           ".tmp\nmv " + childFile + ".tmp " +
                                                           childFile + "\n"));
    const std::string id = Create();
    EXPECT_FALSE(ZynTest::CatchYError([&] { manager.GetJob(id)->Begin(); }).raised);
    const pid_t child = std::stoi(ReadText(childFile));
    EXPECT_TRUE(WaitFor([&] { return !Alive(child); }));
    EXPECT_EQ(log->LinesContaining("The pre-execute script left processes running in its group: " +
                                   std::to_string(child) + " (sleep)")
                  .size(),
              1u);
}

// A record left by an agent that is gone: its script's group is ended when
// the next job manager starts; a record of a running agent is left alone.
TEST_F(JobLifetime, GroupOfAKilledAgentIsEndedAtStart)
{
    const std::string records =
        std::string(Zyn::File::GetPathMap(9).AsUnixPath().c_str()) + "/running-scripts";
    ::mkdir(records.c_str(), 0700);
    // The script: a group of its own, as the agent starts it.
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    ::posix_spawnattr_setpgroup(&attributes, 0);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    const char* argv[] = {"/bin/sleep", "120", nullptr};
    pid_t script = 0;
    ASSERT_EQ(
        ::posix_spawn(&script, argv[0], nullptr, &attributes, const_cast<char**>(argv), environ),
        0);
    ::posix_spawnattr_destroy(&attributes);
    // The agent that started it: a process that has ended.
    pid_t agent = ::fork();
    if (agent == 0)
        ::_exit(0);
    ::waitpid(agent, nullptr, 0);
    auto startOf = [](pid_t pid) {
        std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        std::getline(file, text);
        std::istringstream rest(text.substr(text.rfind(')') + 2));
        std::string field;
        for (int i = 0; i < 20 && rest >> field; ++i)
        {
        }
        return field;
    };
    ZynTest::WriteFile(
        records + "/script-" + std::to_string(agent) + "-" + std::to_string(script) + ".run",
        std::to_string(script) + " " + startOf(script) + " " + std::to_string(agent) + " 1\n");
    // Another record naming this (running) process as its agent.
    ZynTest::WriteFile(records + "/script-" + std::to_string(::getpid()) + "-" +
                           std::to_string(script) + ".run",
                       std::to_string(script) + " " + startOf(script) + " " +
                           std::to_string(::getpid()) + " " + startOf(::getpid()) + "\n");
    {
        YJobManager restarted;
    }
    int status = 0;
    ASSERT_EQ(::waitpid(script, &status, 0), script);
    EXPECT_TRUE(WIFSIGNALED(status));
    struct stat st;
    EXPECT_NE(::stat((records + "/script-" + std::to_string(agent) + "-" + std::to_string(script) +
                      ".run")
                         .c_str(),
                     &st),
              0);
    EXPECT_EQ(::stat((records + "/script-" + std::to_string(::getpid()) + "-" +
                      std::to_string(script) + ".run")
                         .c_str(),
                     &st),
              0);
    ::unlink(
        (records + "/script-" + std::to_string(::getpid()) + "-" + std::to_string(script) + ".run")
            .c_str());
}
} // namespace
