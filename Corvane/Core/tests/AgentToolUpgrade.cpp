// The self-upgrade driven directly: the upload's lock and hash rules as a
// table, lock ids, the private upgrade directory and its refusals, and, in a
// mount namespace with tmpfs over /var/lib and /tmp (traced), a 50 MiB
// installer uploaded in random chunks and started once, as root, with exactly
// its three arguments, in a session of its own, and reaped.
#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "AgentToolSupport.h"
#include "Zyn/Crypto/YSha1Hasher.h"
#include "Zyn/Environment/HostInfo.h"

#include "ZynTest/AgentTest.h"
#include "ZynTest/Bytes.h"
#include "ZynTest/MountKeeping.h"
#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"

using AgentToolTest::ErrorCode;
using AgentToolTest::ErrorInfo;
using AgentToolTest::ReadFile;
using AgentToolTest::Request;
using AgentToolTest::WriteFile;
using Zyn::IO::YCommand;

namespace
{
::testing::Environment* const s_taskLayer =
    ::testing::AddGlobalTestEnvironment(new AgentToolTest::TaskLayerEnvironment);

// Names the variable through which a test hands over the record file's path. It is set before
// anything is started, and ReadRuns() later reads the runs back from that same path.
const char kRecordVariable[] = "AGENT_TOOL_INSTALLER_RECORD";
// Set to 1 only by the traced test when it runs a copy of this program. The child test skips
// itself without it, so a plain run of all the tests never mounts anything over /tmp or /var/lib.
const char kChildVariable[] = "AGENT_TOOL_UPGRADE_CHILD";

std::string InstallerProgram()
{
    return std::string(ZYN_TEST_HELPER_DIR) + "/corvane_Core_helper_TestInstaller";
}

// The digits come out in lower case. The comparison with sha1sum's output depends on that, and it
// is what makes Upper() a real change of the hash.
std::string Sha1Hex(const std::string& bytes)
{
    return Zyn::Crypto::Sha1(bytes.data(), bytes.size()).AsHex();
}

std::string Upper(std::string text)
{
    // toupper() is undefined for negative values other than EOF, and a plain char may be signed,
    // hence the step through unsigned char.
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// One run of the test installer, as it recorded it.
struct InstallerRun
{
    int pid = 0;
    // Starts at -1 so that a record lacking its "uid" line cannot pass for a run as root, which is
    // 0.
    int uid = -1;
    bool sessionLeader = false;
    std::string exe;
    std::string sha1;
    std::vector<std::string> arguments;
};

// The record is a list of "key value" lines, where "run" opens an entry and "end" closes it. An
// entry counts only once its "end" has been read, so a record caught half written yields only the
// finished runs.
std::vector<InstallerRun> ReadRuns(const std::string& record)
{
    std::vector<InstallerRun> runs;
    std::string text;
    try
    {
        text = ReadFile(record);
    }
    catch (const std::exception&)
    {
        // Before the first installer writes, there is no record. That counts as no runs rather
        // than as an error, because WaitForRuns() polls from that moment on.
        return runs;
    }
    InstallerRun run;
    for (const std::string& line : ZynTest::Lines(text))
    {
        const std::string::size_type blank = line.find(' ');
        // Only the first blank splits the line: "arg -silent=Yes" gives "arg" and "-silent=Yes",
        // and a value with blanks of its own stays whole. A line without a blank, such as "end",
        // becomes the key with an empty value.
        const std::string key = line.substr(0, blank);
        const std::string value = blank == std::string::npos ? "" : line.substr(blank + 1);
        // Starting from a fresh object drops the arguments of the run before, which would
        // otherwise pile up in the next one.
        if (key == "run")
            run = InstallerRun();
        else if (key == "pid")
            run.pid = std::stoi(value);
        else if (key == "uid")
            run.uid = std::stoi(value);
        else if (key == "session_leader")
            run.sessionLeader = value == "1";
        else if (key == "exe")
            run.exe = value;
        else if (key == "sha1")
            run.sha1 = value;
        else if (key == "arg")
            run.arguments.push_back(value);
        else if (key == "end")
            runs.push_back(run);
    }
    return runs;
}

// Waits up to ten seconds for the record to hold count runs.
// The installer hashes what it received (50 MiB under strace in one test), so
// a loaded machine may take a while.
std::vector<InstallerRun> WaitForRuns(const std::string& record, std::size_t count)
{
    // The limit is sixty seconds. The record is read before the clock is checked, so it is read at
    // least once. On a timeout the runs found so far are returned, which may be fewer than count,
    // so callers must check the size themselves.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<InstallerRun> runs;
    while ((runs = ReadRuns(record)).size() < count && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return runs;
}

// True once pid is no process at all (reaped, not a zombie), within seconds.
bool WaitUntilReaped(int pid)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A zombie keeps its /proc entry until its parent has waited for it, so only the entry's
    // absence shows that the process was reaped and did not merely exit.
    const std::string proc = "/proc/" + std::to_string(pid);
    while (::access(proc.c_str(), F_OK) == 0)
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Sends the upgrade commands straight to the tool and returns the reply of the same call. It
// remembers no lock id: the test passes one each time and can therefore send a stale or wrong one
// on purpose. It keeps only a reference, so the tool must outlive it.
class Upload
{
public:
    explicit Upload(YAgentTool& tool)
        : m_tool(tool)
    {
    }

    // force has three states: -1 leaves "force_upgrade" out of the request, 0 sends false and 1
    // sends true. The session id replaces the one set by Request(). Passing the lock id currently
    // held makes the start count as the holder's own, which needs no force.
    YCommand::Ptr Start(const std::string& sessionId, int force = -1)
    {
        const YCommand::Ptr request = Request("agent_tool_upgrade_start");
        request->SetSessionId(Zyn::YString(sessionId));
        if (force >= 0)
            request->SetRequestParam<bool>("force_upgrade", force != 0);
        return m_tool.ServiceCommand(request);
    }
    YCommand::Ptr Data(const std::string& lockId, const std::string& chunk)
    {
        const YCommand::Ptr request = Request("agent_tool_upgrade_data");
        request->SetRequestParam<Zyn::YString>("lock_id", Zyn::YString(lockId));
        request->SetRequestParam<Zyn::Memory::YHeap<unsigned char>>("binary",
                                                                    AgentToolTest::Heap(chunk));
        return m_tool.ServiceCommand(request);
    }
    // The hash must cover the chunks accepted since the start or since the last mismatch,
    // whichever came later.
    YCommand::Ptr End(const std::string& lockId, const std::string& hash)
    {
        const YCommand::Ptr request = Request("agent_tool_upgrade_end");
        request->SetRequestParam<Zyn::YString>("lock_id", Zyn::YString(lockId));
        request->SetRequestParam<Zyn::YString>("hash", Zyn::YString(hash));
        return m_tool.ServiceCommand(request);
    }
    // Carries all chunks and the hash in one request and needs no lock id, since nothing is kept
    // between commands.
    YCommand::Ptr OneShot(const std::vector<std::string>& chunks, const std::string& hash)
    {
        const YCommand::Ptr request = Request("agent_tool_upgrade");
        request->SetRequestParam<Zyn::JSON::YArray>("binary", AgentToolTest::DataArray(chunks));
        request->SetRequestParam<Zyn::YString>("hash", Zyn::YString(hash));
        return m_tool.ServiceCommand(request);
    }
    // Meant for the reply to a granted start; a refused one has a Null "lock_id".
    static std::string LockId(const YCommand::Ptr& reply)
    {
        return reply->GetReplyResult<Zyn::YString>("lock_id");
    }

private:
    YAgentTool& m_tool;
};

// A tool whose upgrade base is a private directory of the test.
class AgentToolUpgrade : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Only the path is chosen here and the directory is not made. The tool creates it at the
        // first start, and the test of the base's ownership needs the name free to put a symlink
        // there.
        m_base = m_dir / "qov";
        // This setting is static and so outlives the fixture's tool, which is why TearDown() sets
        // it again.
        YAgentToolBase::SetUpgradeBaseForTesting(Zyn::File::YPath(Zyn::YString(m_base)));
        m_record = m_dir / "record";
        ::setenv(kRecordVariable, m_record.c_str(), 1);
        m_installer = ReadFile(InstallerProgram());
        m_tool.reset(new YAgentTool(m_jobs));
    }
    void TearDown() override
    {
        // Destroying the tool finishes its running command and removes an unused upgrade
        // directory, so it comes first, while the test's base and record variable are still set.
        m_tool.reset();
        YAgentToolBase::SetUpgradeBaseForTesting(Zyn::File::YPath(Zyn::YString()));
        ::unsetenv(kRecordVariable);
    }

    // The tool picks the directory's name, so the path is asked from it each time. Not to be
    // called once m_tool has been reset.
    std::string InstallerPath() const
    {
        return m_tool->GetUpgradeDirectory().AsUnixPath() + "/qovagent-installer";
    }

    ZynTest::TempDir m_dir;
    std::string m_base;
    std::string m_record;
    std::string m_installer;
    // Declared before m_tool and therefore destroyed after it, as the tool is built on this
    // manager.
    YJobManager m_jobs;
    std::unique_ptr<YAgentTool> m_tool;
};

TEST_F(AgentToolUpgrade, LockAndHashRulesAsATable)
{
    Upload upload(*m_tool);
    // The two parts always join to the whole installer; with an odd size the second is one byte
    // longer, such as 2 and 3 bytes of 5.
    const std::string half = m_installer.substr(0, m_installer.size() / 2);
    const std::string rest = m_installer.substr(m_installer.size() / 2);

    // An empty lock id grants nothing while idle.
    EXPECT_EQ(525u, ErrorCode(upload.Data("", "x")));
    EXPECT_EQ(525u, ErrorCode(upload.End("", Sha1Hex(""))));

    // A start while free: a lock and an empty installer in a 0700 directory.
    const YCommand::Ptr first = upload.Start("appliance-a");
    ASSERT_EQ(0u, ErrorCode(first)) << ErrorInfo(first);
    const std::string lock = Upload::LockId(first);
    EXPECT_EQ("", ReadFile(InstallerPath()));
    struct stat status;
    ASSERT_EQ(0, ::stat(m_tool->GetUpgradeDirectory().AsUnixPath().c_str(), &status));
    // The mask 07777 also takes in the setuid, setgid and sticky bits, so none of them may be set
    // either.
    EXPECT_EQ(0700u, status.st_mode & 07777);
    ASSERT_EQ(0, ::stat(m_base.c_str(), &status));
    EXPECT_EQ(0700u, status.st_mode & 07777);

    // Another session without force: told who holds it; nothing changes.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const YCommand::Ptr refused = upload.Start("appliance-b", 0);
    // Passes only if "lock_id" is Null: a refused session learns who holds the lock from
    // "lock_held_by" but is granted none itself.
    EXPECT_FALSE(refused->GetReplyResultType("lock_id") != Zyn::JSON::ValueType::Null);
    EXPECT_EQ(lock, refused->GetReplyResult<Zyn::YString>("lock_held_by"));
    // The time is in nanoseconds: the sleep of 30 ms is 30000000 of them. Only a lower bound is
    // checked, as a loaded machine may take longer.
    EXPECT_GE(refused->GetReplyResult<unsigned long long>("time_since_last_command"), 30000000ull);

    // A wrong lock id names the holder.
    ASSERT_EQ(0u, ErrorCode(upload.Data(lock, half)));
    const YCommand::Ptr wrong = upload.Data("not-the-lock", "x");
    EXPECT_EQ(525u, ErrorCode(wrong));
    // A position of 0 means that the text starts this way. The elapsed time behind it differs from
    // run to run and is left out of the comparison.
    EXPECT_EQ(0u, ErrorInfo(wrong).find("agent_tool_upgrade already being ran with guid: " + lock +
                                        " and time since last command: "))
        << ErrorInfo(wrong);
    // An accepted data command resets the time since the last command.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const YCommand::Ptr later = upload.Start("appliance-b", 0);
    // An empty chunk resets the time without changing the content, so the hash expected below is
    // still that of the first half alone.
    ASSERT_EQ(0u, ErrorCode(upload.Data(lock, "")));
    const YCommand::Ptr soon = upload.Start("appliance-b", 0);
    EXPECT_LT(soon->GetReplyResult<unsigned long long>("time_since_last_command"),
              later->GetReplyResult<unsigned long long>("time_since_last_command"));

    // A mismatch keeps the lock but starts the upload over: an end that
    // covers only the later chunks installs exactly them.
    const YCommand::Ptr mismatch = upload.End(lock, Sha1Hex("something else"));
    EXPECT_EQ(73u, ErrorCode(mismatch));
    // The local hash is that of the first half only, which shows that the "x" sent under a wrong
    // lock id never reached the file.
    EXPECT_EQ("Hash mismatch: local=" + Sha1Hex(half) + ", remote=" + Sha1Hex("something else"),
              ErrorInfo(mismatch));
    EXPECT_EQ("", ReadFile(InstallerPath()));
    // The whole installer is sent again. Had the mismatch kept the old bytes, the file would hold
    // the first half twice and the hash at the end could not match.
    ASSERT_EQ(0u, ErrorCode(upload.Data(lock, half)));
    ASSERT_EQ(0u, ErrorCode(upload.Data(lock, "")));
    ASSERT_EQ(0u, ErrorCode(upload.Data(lock, rest)));
    // The hash is sent in upper case to show that the comparison ignores case.
    const YCommand::Ptr end = upload.End(lock, Upper(Sha1Hex(m_installer)));
    ASSERT_EQ(0u, ErrorCode(end)) << ErrorInfo(end);
    std::vector<InstallerRun> runs = WaitForRuns(m_record, 1);
    ASSERT_EQ(1u, runs.size());
    EXPECT_EQ(Sha1Hex(m_installer), runs[0].sha1);
    EXPECT_EQ(InstallerPath(), runs[0].exe);
    EXPECT_EQ((std::vector<std::string>{"-silent=Yes", "-install=Yes", "-upgrade=Yes"}),
              runs[0].arguments);
    EXPECT_TRUE(runs[0].sessionLeader);
    EXPECT_TRUE(WaitUntilReaped(runs[0].pid));
    // The lock is gone with the installation.
    EXPECT_EQ(525u, ErrorCode(upload.Data(lock, "x")));

    // Force displaces the holder; the holder's own id restarts under a new one.
    const std::string held = Upload::LockId(upload.Start("appliance-a"));
    const std::string forced = Upload::LockId(upload.Start("appliance-b", 1));
    EXPECT_NE(held, forced);
    EXPECT_EQ(525u, ErrorCode(upload.Data(held, "x")));
    // The session id given here is the held lock id itself and no force is sent, so the start is
    // granted because it comes from the holder.
    const std::string again = Upload::LockId(upload.Start(forced));
    EXPECT_NE(forced, again);
    EXPECT_EQ(525u, ErrorCode(upload.Data(forced, "x")));

    // No chunks: compared with the SHA-1 of nothing, and an empty file is no
    // program: the process layer's error.
    const YCommand::Ptr empty = upload.End(again, Sha1Hex(""));
    EXPECT_NE(0u, ErrorCode(empty));
    EXPECT_NE(73u, ErrorCode(empty));

    // A one-shot ends any upload and leaves no lock; its mismatch removes the
    // file.
    const std::string before = Upload::LockId(upload.Start(again));
    const YCommand::Ptr badShot = upload.OneShot({half, rest}, Sha1Hex(half));
    EXPECT_EQ(73u, ErrorCode(badShot));
    // Unlike a mismatch in a chunked upload, which leaves an empty file for the next chunk, a
    // failed one-shot leaves no file at all.
    EXPECT_NE(0, ::access(InstallerPath().c_str(), F_OK));
    EXPECT_EQ(525u, ErrorCode(upload.Data(before, "x")));
    const YCommand::Ptr shot = upload.OneShot({half, "", rest}, Sha1Hex(m_installer));
    ASSERT_EQ(0u, ErrorCode(shot)) << ErrorInfo(shot);
    runs = WaitForRuns(m_record, 2);
    // The record still holds the run from the chunked upload, so the one-shot's run is the second
    // entry, runs[1].
    ASSERT_EQ(2u, runs.size());
    EXPECT_EQ(Sha1Hex(m_installer), runs[1].sha1);
    EXPECT_TRUE(WaitUntilReaped(runs[1].pid));

    // Bytes that are no program answer the process layer's error.
    const YCommand::Ptr text = upload.OneShot({"not a program\n"}, Sha1Hex("not a program\n"));
    EXPECT_NE(0u, ErrorCode(text));
    EXPECT_NE(73u, ErrorCode(text));
    EXPECT_EQ(2u, ReadRuns(m_record).size());
}

TEST_F(AgentToolUpgrade, LockIdsAreUniqueVersionFourUuids)
{
    Upload upload(*m_tool);
    std::string ids;
    std::string lock = Upload::LockId(upload.Start("first"));
    ids += lock + "\n";
    for (int i = 1; i < 10000; ++i)
    {
        // Each start names the lock id just granted as its session, so all 10000 are granted in
        // turn without force and without an end.
        lock = Upload::LockId(upload.Start(lock));
        ids += lock + "\n";
    }
    // The script prints the number of ids, the number of distinct ids and whether all are valid.
    // uuid.UUID() also accepts other spellings, such as upper case or braces, so comparing its
    // text with the input demands the canonical form.
    const std::string verdict =
        ZynTest::RunPython("import sys,uuid\n"
                           "ids=sys.stdin.read().split()\n"
                           "ok=all(uuid.UUID(i).version==4 and str(uuid.UUID(i))==i for i in ids)\n"
                           "print(len(ids),len(set(ids)),ok)\n",
                           ids);
    EXPECT_EQ("10000 10000 True\n", verdict);
}

TEST_F(AgentToolUpgrade, TheBaseMustBeRootsOwnDirectory)
{
    Upload upload(*m_tool);
    const std::string target = m_dir / "elsewhere";
    ASSERT_EQ(0, ::mkdir(target.c_str(), 0700));
    // The target has the accepted mode 0700, so the refusal can only be due to the base being a
    // link.
    ASSERT_EQ(0, ::symlink(target.c_str(), m_base.c_str()));
    const YCommand::Ptr link = upload.Start("a");
    EXPECT_EQ(173u, ErrorCode(link)) << ErrorInfo(link);
    EXPECT_EQ(Zyn::JSON::ValueType::Null, link->GetType("result"));

    ASSERT_EQ(0, ::unlink(m_base.c_str()));
    ASSERT_EQ(0, ::mkdir(m_base.c_str(), 0700));
    // mkdir() filters its mode through the umask, which could turn 0770 into 0750. chmod() sets
    // the exact bits under test: first group access, then 0702 with write access for others.
    ASSERT_EQ(0, ::chmod(m_base.c_str(), 0770));
    EXPECT_EQ(173u, ErrorCode(upload.Start("a")));
    ASSERT_EQ(0, ::chmod(m_base.c_str(), 0702));
    // Sent as a one-shot so that the check is shown to guard this command as well as the start.
    EXPECT_EQ(173u, ErrorCode(upload.OneShot({"x"}, Sha1Hex("x"))));

    // Nothing was written anywhere, and no lock is held.
    for (const std::string& directory : {target, m_base})
    {
        DIR* listing = ::opendir(directory.c_str());
        ASSERT_NE(nullptr, listing);
        int entries = 0;
        while (const dirent* entry = ::readdir(listing))
            entries += std::string(entry->d_name) != "." && std::string(entry->d_name) != "..";
        ::closedir(listing);
        EXPECT_EQ(0, entries) << directory;
    }
    EXPECT_EQ(525u, ErrorCode(upload.Data("", "x")));

    // The same directory is accepted once its mode is 0700, so the mode alone caused the two
    // refusals before.
    ASSERT_EQ(0, ::chmod(m_base.c_str(), 0700));
    EXPECT_EQ(0u, ErrorCode(upload.Start("a")));
}

TEST_F(AgentToolUpgrade, LongCommandsRunInOrderOnTheToolsWorker)
{
    // Filled by reply callbacks that may run on another thread, so it is touched only under its
    // mutex while replies are still coming in. It must live until the last callback has run, which
    // the loop below waits for.
    struct Completed
    {
        std::mutex mutex;
        std::vector<std::pair<std::string, unsigned int>> replies;
        std::set<std::thread::id> threads;
    } completed;
    const auto deferred = [&completed](const YCommand::Ptr& request) {
        return YDeferredReply::Create(
            request, [&completed](const YCommand::Ptr& r, const YCommand::Ptr& reply) {
                std::lock_guard<std::mutex> lock(completed.mutex);
                completed.replies.emplace_back(std::string(r->GetCommandId()),
                                               reply->GetError().GetCcode());
                // The quick command is left out so that the set holds only the threads that
                // answered queued commands, which the last check of this test relies on.
                if (r->GetCommandId() != "quick")
                    completed.threads.insert(std::this_thread::get_id());
            });
    };

    // The start's lock id is not known when the data commands are queued:
    // they answer 525 in their turn, after the start.
    std::vector<YCommand::Ptr> requests;
    requests.push_back(Request("agent_tool_upgrade_start"));
    for (int i = 0; i < 20; ++i)
    {
        const YCommand::Ptr data = Request("agent_tool_upgrade_data");
        data->SetRequestParam<Zyn::YString>("lock_id", Zyn::YString("unknown"));
        data->SetRequestParam<Zyn::Memory::YHeap<unsigned char>>("binary",
                                                                 AgentToolTest::Heap("x"));
        requests.push_back(data);
    }
    for (std::size_t i = 0; i < requests.size(); ++i)
    {
        requests[i]->SetCommandId(Zyn::YString(std::to_string(i)));
        // An empty return value means that the command was queued and its answer will come through
        // the deferred reply.
        EXPECT_FALSE(m_tool->ServiceCommand(requests[i], deferred(requests[i])));
    }
    // A quick command is answered at once, also with a deferred reply.
    const YCommand::Ptr quick = Request("agent_tool_get_architecture");
    quick->SetCommandId("quick");
    const YCommand::Ptr answer = m_tool->ServiceCommand(quick, deferred(quick));
    ASSERT_TRUE(answer);
    EXPECT_EQ("x64", answer->GetReplyResult<Zyn::YString>("response"));

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;)
    {
        {
            std::lock_guard<std::mutex> lock(completed.mutex);
            // The extra one is the quick command's callback: 21 queued requests and 1 quick one
            // make 22 replies.
            if (completed.replies.size() >= requests.size() + 1)
                break;
        }
        // Checked outside the inner block, where the mutex is free again. Sleeping with it held
        // would keep the callbacks from recording their replies.
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard<std::mutex> lock(completed.mutex);
    // The quick command's unused deferred reply was dropped (68).
    ASSERT_EQ(requests.size() + 1, completed.replies.size());
    std::vector<std::string> order;
    for (const auto& reply : completed.replies)
        if (reply.first != "quick")
            order.push_back(reply.first);
    ASSERT_EQ(requests.size(), order.size());
    // The command ids are the positions in the queue, so "0", "1", "2" and so on must come back in
    // just this order.
    for (std::size_t i = 0; i < requests.size(); ++i)
        EXPECT_EQ(std::to_string(i), order[i]);
    for (const auto& reply : completed.replies)
    {
        // Command "0" is the start and succeeds; the 20 data commands carry an unknown lock id and
        // get 525.
        const unsigned int expected = reply.first == "quick" ? 68u : reply.first == "0" ? 0u : 525u;
        EXPECT_EQ(expected, reply.second) << reply.first;
    }
    EXPECT_EQ(0u, completed.threads.count(std::this_thread::get_id()));
}

TEST_F(AgentToolUpgrade, DestroyingTheToolAnswersQueuedWorkAndJoinsTheRunningOne)
{
    std::mutex mutex;
    std::vector<unsigned int> codes;
    const auto deferred = [&](const YCommand::Ptr& request) {
        return YDeferredReply::Create(request, [&](const YCommand::Ptr&, const YCommand::Ptr& r) {
            std::lock_guard<std::mutex> lock(mutex);
            codes.push_back(r->GetError().GetCcode());
        });
    };
    // A one-shot of 128 MiB runs while five starts wait behind it.
    const YCommand::Ptr shot = Request("agent_tool_upgrade");
    shot->SetRequestParam<Zyn::JSON::YArray>(
        "binary", AgentToolTest::DataArray({std::string(128u << 20, 'z')}));
    // A hash that cannot match makes the long command end with 73 and start nothing, so its code
    // differs from the 68 of the waiting ones.
    shot->SetRequestParam<Zyn::YString>("hash", Zyn::YString(Sha1Hex("other")));
    m_tool->ServiceCommand(shot, deferred(shot));
    for (int i = 0; i < 5; ++i)
    {
        const YCommand::Ptr start = Request("agent_tool_upgrade_start");
        m_tool->ServiceCommand(start, deferred(start));
    }
    // Gives the worker time to take up the one-shot. If it were still queued when the tool goes,
    // it would be answered with 68 like the others, and the counts below would not hold.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Returns only after the running command has ended and the waiting ones have been answered, so
    // the six codes can be checked at once without polling.
    m_tool.reset();
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(6u, codes.size());
    EXPECT_EQ(5, std::count(codes.begin(), codes.end(), 68u));
    // The running one ended as it would have: its hash did not match.
    EXPECT_EQ(1, std::count(codes.begin(), codes.end(), 73u));
    // Nothing was started from the private directory: it is gone.
    DIR* listing = ::opendir(m_base.c_str());
    ASSERT_NE(nullptr, listing);
    int entries = 0;
    while (const dirent* entry = ::readdir(listing))
        entries += std::string(entry->d_name) != "." && std::string(entry->d_name) != "..";
    ::closedir(listing);
    EXPECT_EQ(0, entries);
}

// ---------------------------------------------------------------- namespace

TEST(AgentToolUpgradeTraced, FiftyMebibytesStartOneInstallerAndNoShell)
{
    ZynTest::TempDir dir;
    const std::string trace = dir / "trace";
    // unshare gives the child a mount namespace of its own with private propagation, so its tmpfs
    // mounts do not reach this one. strace follows every forked process with -f, and -s 256 raises
    // its limit on printed strings so that arguments are not cut short.
    const ZynTest::ProgramResult result = ZynTest::RunProgram(
        // The leak check stops the world through ptrace, which strace holds.
        {"env", std::string(kChildVariable) + "=1", "ASAN_OPTIONS=detect_leaks=0", "unshare", "-m",
         "--propagation", "private", "strace", "-f", "-qq", "-o", trace, "-e", "trace=execve", "-s",
         "256", AgentToolTest::SelfProgram(),
         "--gtest_filter=AgentToolUpgradeChild.FiftyMebibytesInRandomChunks"});
    ASSERT_EQ(0, result.exitStatus) << result.output;
    // The exit status alone is not enough, since a skipped test or a filter that matches nothing
    // also ends with 0.
    ASSERT_NE(std::string::npos, result.output.find("[  PASSED  ] 1 test")) << result.output;

    int installers = 0;
    for (const std::string& line : ZynTest::Lines(ReadFile(trace)))
    {
        const std::string::size_type call = line.find("execve(\"");
        if (call == std::string::npos)
            continue;
        // Steps over the 8 characters of execve(" to the first one of the path, which runs up to
        // the next quote.
        const std::string::size_type start = call + 8;
        const std::string program = line.substr(start, line.find('"', start) - start);
        if (program.find("qovagent-installer") != std::string::npos)
        {
            ++installers;
            EXPECT_EQ(0u, program.find("/var/lib/qov/upgrade.")) << line;
            // The closing bracket belongs to the match, so a fourth argument would fail it. The
            // program's own name is passed without its directory.
            EXPECT_NE(std::string::npos,
                      line.find("[\"qovagent-installer\", \"-silent=Yes\", \"-install=Yes\", "
                                "\"-upgrade=Yes\"]"))
                << line;
        }
        // The quote at the end ties the match to the end of a path, so "/bin/sh" is found in any
        // argument as well, while "/usr/share" is not.
        for (const char* shell : {"/sh\"", "/bash\"", "/dash\""})
            EXPECT_EQ(std::string::npos, line.find(shell)) << line;
    }
    EXPECT_EQ(1, installers);
}

// Runs in the traced copy of this program, in its own mount namespace.
TEST(AgentToolUpgradeChild, FiftyMebibytesInRandomChunks)
{
    if (std::getenv(kChildVariable) == nullptr)
        GTEST_SKIP() << "runs only in its own mount namespace";
    // The build tree (the agent's "ca.crt" beside this program, the test
    // authority) stays in view when it lies under /tmp.
    const std::string buildTree =
        Zyn::Environment::GetPathToSelf().RemoveFile().AsUnixPath() + "/..";
    // An empty string means the mount succeeded; any other text is shown by the failed assertion.
    for (const char* mountPoint : {"/var/lib", "/tmp"})
        ASSERT_EQ("", ZynTest::MountTmpfsKeeping(mountPoint, "size=512m,mode=0755", {buildTree}));
    // The test's own directories were under /tmp.
    ZynTest::RemakeAgentTestDirectories();
    // A file under a fixed name in /tmp that the upgrade must leave alone. Its content, time and
    // inode are compared again at the end.
    WriteFile("/tmp/qovagent-installer.dmg", "planted", 0644);
    struct stat planted;
    ASSERT_EQ(0, ::stat("/tmp/qovagent-installer.dmg", &planted));
    const std::string record = "/tmp/installer-record";
    ::setenv(kRecordVariable, record.c_str(), 1);

    std::string installer = ReadFile(InstallerProgram());
    // Bytes after the end of the program do not keep it from running. They fill the file up to
    // exactly 50 MiB, 52428800 bytes; the helper itself must be smaller than that, or the unsigned
    // subtraction would wrap.
    installer += ZynTest::RandomBytes((50u << 20) - installer.size(), 50);
    const std::string hash = Sha1Hex(installer);

    YJobManager jobs;
    std::unique_ptr<YAgentTool> tool(new YAgentTool(jobs));
    Upload upload(*tool);
    const YCommand::Ptr start = upload.Start("appliance");
    ASSERT_EQ(0u, ErrorCode(start)) << ErrorInfo(start);
    const std::string lock = Upload::LockId(start);
    // The fixed seed gives the same sequence of chunk sizes in each run, so a failure can be
    // repeated.
    std::mt19937 random(13);
    std::size_t at = 0;
    while (at < installer.size())
    {
        // Sizes spread over every magnitude from one byte to 4 MiB.
        const std::size_t limit = std::size_t(1) << (random() % 23);
        // Adding 1 rules out an empty chunk, so the loop always moves on. An exponent of 10, for
        // example, gives a limit of 1024 and a chunk of 1 to 1024 bytes; the last chunk is cut to
        // what is left.
        const std::size_t size = std::min(installer.size() - at, 1 + random() % limit);
        ASSERT_EQ(0u, ErrorCode(upload.Data(lock, installer.substr(at, size))));
        at += size;
    }
    const YCommand::Ptr end = upload.End(lock, hash);
    ASSERT_EQ(0u, ErrorCode(end)) << ErrorInfo(end);

    const std::vector<InstallerRun> runs = WaitForRuns(record, 1);
    ASSERT_EQ(1u, runs.size());
    const std::string path = tool->GetUpgradeDirectory().AsUnixPath() + "/qovagent-installer";
    EXPECT_EQ(path, runs[0].exe);
    EXPECT_EQ(0, runs[0].uid);
    EXPECT_TRUE(runs[0].sessionLeader);
    EXPECT_EQ(hash, runs[0].sha1);
    EXPECT_EQ((std::vector<std::string>{"-silent=Yes", "-install=Yes", "-upgrade=Yes"}),
              runs[0].arguments);
    EXPECT_TRUE(WaitUntilReaped(runs[0].pid));

    // A second opinion on the stored file from a separate program, which prints the hash, two
    // blanks and the path.
    const ZynTest::ProgramResult sum = ZynTest::RunProgram({"sha1sum", path});
    EXPECT_EQ(hash + "  " + path + "\n", sum.output);
    struct stat status;
    // lstat() does not follow links, so a symlink to a proper file would fail the check for a
    // regular file. The directories below are checked the same way.
    ASSERT_EQ(0, ::lstat(path.c_str(), &status));
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(0700u, status.st_mode & 07777);
    EXPECT_EQ(0u, status.st_uid);
    for (const std::string& directory :
         {std::string(tool->GetUpgradeDirectory().AsUnixPath()), std::string("/var/lib/qov")})
    {
        ASSERT_EQ(0, ::lstat(directory.c_str(), &status)) << directory;
        EXPECT_TRUE(S_ISDIR(status.st_mode));
        EXPECT_EQ(0700u, status.st_mode & 07777) << directory;
        EXPECT_EQ(0u, status.st_uid);
    }
    EXPECT_EQ(0u, path.find("/var/lib/qov/upgrade."));

    tool.reset();
    // An installer was started from the directory: it stays.
    EXPECT_EQ(0, ::access(path.c_str(), F_OK));
    struct stat after;
    ASSERT_EQ(0, ::stat("/tmp/qovagent-installer.dmg", &after));
    EXPECT_EQ("planted", ReadFile("/tmp/qovagent-installer.dmg"));
    EXPECT_EQ(planted.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    // The same inode shows that the planted file was not replaced by a new one with equal content.
    EXPECT_EQ(planted.st_ino, after.st_ino);
}
} // namespace
