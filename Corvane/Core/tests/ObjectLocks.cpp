// The object lock manager: its refusals and dumps, and many threads taking
// and giving back the same paths.
#include "Corvane/Core/YObjectLockManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ZynTest/ExpectYError.h"
#include "ZynTest/RecordingLogger.h"

namespace
{
using Backup::YJobPath;

// Every path shares the same parent component, and the child's id is 0, so name and classId are
// what tell two test paths apart. In the dumps such a path reads "Disks/a".
YJobPath MakePath(const std::string& name, unsigned int classId = 1815)
{
    YJobPath path;
    path.AppendComponent(YJobPath::Component("File Systems", "Disks", 1814, 7));
    path.AppendComponent(YJobPath::Component(name, "", classId, 0));
    return path;
}

// The size test has to come first: with a longer tail the unsigned subtraction would wrap and
// compare would throw std::out_of_range. An empty tail matches.
bool EndsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(ObjectLocks, RefusalsLeaveTheTableAsItWas)
{
    YObjectLockManager manager;
    EXPECT_EQ(std::string(manager.LogDumpString()), "YObjectLockManager locks: {none}");
    manager.LockObject(MakePath("a"), "j1");
    manager.LockObject(MakePath("b"), "j2");
    // The baseline for the loop below. Two locks are held so that a refusal which dropped or
    // rewrote either entry would show up as a different dump.
    const std::string dump = manager.LogDumpString();
    EXPECT_EQ(dump, "YObjectLockManager locks: \n"
                    " Job path: Disks/a owning job: j1\n"
                    " Job path: Disks/b owning job: j2\n");
    // The messages quote the path in its AsString form, which is taken from the path itself so
    // that the test doesn't pin that format.
    const std::string a = MakePath("a").AsString();
    struct Case
    {
        const char* what;
        std::function<void()> call;
        unsigned int code;
        // Left empty when the case checks only the code and the function name.
        std::string text;
        const char* function;
    };
    // The calls run later, in the loop, against the manager captured by reference. Each one must
    // fail without changing the table, so the cases don't depend on their order.
    const std::vector<Case> cases = {
        {"the same job again", [&] { manager.LockObject(MakePath("a"), "j1"); }, 311,
         "Job: j1 attempted to lock object " + a + " that is already locked by  job id j1",
         "LockObject"},
        {"another job", [&] { manager.LockObject(MakePath("a"), "j3"); }, 311,
         "Job: j3 attempted to lock object " + a + " that is already locked by  job id j1",
         "LockObject"},
        // Two paths of one object differ only in display names: one key.
        {"a display name",
         [&] {
             // Against MakePath("a"), the second string differs in both components while the first
             // string, the class id and the last number are equal. The lock held by j1 must
             // therefore refuse j3.
             YJobPath other;
             other.AppendComponent(YJobPath::Component("File Systems", "", 1814, 7));
             other.AppendComponent(YJobPath::Component("a", "shown", 1815, 0));
             manager.LockObject(other, "j3");
         },
         311, "", "LockObject"},
        {"unlock by another job", [&] { manager.UnlockObject(MakePath("a"), "j2"); }, 212,
         "Job j2 attempted to unlock object " + a + " that is locked by job: j1", "UnlockObject"},
        {"unlock of a free path", [&] { manager.UnlockObject(MakePath("c"), "j1"); }, 58,
         "Job j1 attempted to unlock object " + MakePath("c").AsString() + " that was not locked",
         "UnlockObject"},
        {"a prefix is another path",
         [&] { manager.UnlockObject(YJobPath(MakePath("a"), 0, 1), "j1"); }, 58, "",
         "UnlockObject"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const ZynTest::CaughtError error = ZynTest::ExpectYError(c.call);
        EXPECT_EQ(error.code, c.code);
        if (!c.text.empty())
        {
            EXPECT_EQ(error.info, c.text);
        }
        EXPECT_EQ(error.function, c.function);
        EXPECT_EQ(error.file, "Corvane/Core/YObjectLockManager");
        EXPECT_EQ(error.mask, 510u);
        // Checked after each case rather than once at the end, so the trace names the refusal that
        // altered the table.
        EXPECT_EQ(std::string(manager.LogDumpString()), dump);
    }
    EXPECT_TRUE(manager.IsObjectLocked(MakePath("a")));
    EXPECT_TRUE(manager.IsObjectLockedBy(MakePath("a"), "j1"));
    // "j10" begins with the owner's id "j1", so a prefix comparison would wrongly answer true.
    EXPECT_FALSE(manager.IsObjectLockedBy(MakePath("a"), "j10"));
    EXPECT_FALSE(manager.IsObjectLocked(MakePath("c")));
    EXPECT_EQ(manager.LockedObjectCount(), 2u);
    manager.UnlockObject(MakePath("a"), "j1");
    manager.UnlockObject(MakePath("b"), "j2");
    EXPECT_EQ(manager.LockedObjectCount(), 0u);
}

TEST(ObjectLocks, JobLogShowsTheTableAroundEachLock)
{
    // Declared outside the inner block so that it outlives the manager and still records what the
    // manager's destructor logs.
    ZynTest::ScopedRecordingLogger logger({0x2000023, 510});
    {
        YObjectLockManager manager;
        manager.LockObject(MakePath("a"), "j7");
        // The refused lock logs its "Locking" line and the state before it, but no Post-LockObject
        // line follows, as the expected list shows.
        EXPECT_TRUE(ZynTest::CatchYError([&] { manager.LockObject(MakePath("a"), "j8"); }).raised);
        manager.UnlockObject(MakePath("a"), "j7");
        manager.LockObject(MakePath("b"), "j9");
    }
    // Keeps the text after the first "YObjectLockManager: " tag, which is 20 characters long, and
    // so drops whatever the logger puts in front. The dump's own "YObjectLockManager locks:" has
    // no colon straight after the name and isn't taken for the tag.
    std::vector<std::string> lines;
    for (const Zyn::YString& line : logger->Lines())
        if (line.find("YObjectLockManager: ") != std::string::npos)
            lines.push_back(line.substr(line.find("YObjectLockManager: ") + 20));
    // A dump with entries ends in a newline and the log line adds another, hence "\n\n"; the
    // {none} form has just one. Unlocking logs a single line without the table. The last two lines
    // come from destroying the manager while j9 still holds "b".
    const std::vector<std::string> expected = {
        "Job: j7 Locking: Disks/a\n",
        "Pre-LockObject state: YObjectLockManager locks: {none}\n",
        "Post-LockObject state: YObjectLockManager locks: \n Job path: Disks/a owning job: j7\n\n",
        "Job: j8 Locking: Disks/a\n",
        "Pre-LockObject state: YObjectLockManager locks: \n Job path: Disks/a owning job: j7\n\n",
        "Job: j7 Unlocking: Disks/a\n",
        "Job: j9 Locking: Disks/b\n",
        "Pre-LockObject state: YObjectLockManager locks: {none}\n",
        "Post-LockObject state: YObjectLockManager locks: \n Job path: Disks/b owning job: j9\n\n",
        "YObjectLockManager destructing while object locks are still held:\n",
        "YObjectLockManager locks: \n Job path: Disks/b owning job: j9\n\n",
    };
    EXPECT_EQ(lines, expected);
}

TEST(ObjectLocks, CleanDestructionIsLogged)
{
    ZynTest::ScopedRecordingLogger logger({510});
    {
        YObjectLockManager manager;
        manager.LockObject(MakePath("a"), "j1");
        manager.UnlockObject(MakePath("a"), "j1");
    }
    // The search text fits both the clean and the "still held" message, so a count of one also
    // rules out the warning.
    const std::vector<Zyn::YString> lines =
        logger->LinesContaining("YObjectLockManager destructing");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(
        EndsWith(lines[0], "YObjectLockManager: YObjectLockManager destructing cleanly.\n"));
}

// Eight threads lock and unlock the same 1,000 paths under their own job ids;
// a counter per path checks that no path ever has two owners.
TEST(ObjectLocks, ConcurrentJobsKeepOneOwnerPerPath)
{
    const unsigned int kPaths = 1000;
    const unsigned int kThreads = 8;
    std::vector<YJobPath> paths;
    for (unsigned int i = 0; i < kPaths; ++i)
        paths.push_back(MakePath("p" + std::to_string(i)));
    YObjectLockManager manager;
    // Atomics can't be copied or moved, so a plain array holds them. The loop below gives each
    // counter its starting value before any thread runs.
    std::unique_ptr<std::atomic<int>[]> owners(new std::atomic<int>[kPaths]);
    for (unsigned int i = 0; i < kPaths; ++i)
        owners[i] = 0;
    std::atomic<bool> doubleOwner(false);
    std::atomic<unsigned long> taken(0);
    std::atomic<unsigned long> refused(0);
    std::vector<std::thread> threads;
    // The thread number is captured by value because the loop goes on changing t while the threads
    // run.
    for (unsigned int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            const Zyn::YString jobId = "j" + std::to_string(t);
            for (unsigned int round = 0; round < 3; ++round)
                for (unsigned int k = 0; k < kPaths; ++k)
                {
                    // 7 and 1000 share no factor, so each round visits every path once, and t *
                    // 131 gives each thread its own starting point. Thread 1 goes 131, 138, 145
                    // and so on, reaches 999 at k = 124 and wraps to 6 at k = 125.
                    const unsigned int i = (k * 7 + t * 131) % kPaths;
                    try
                    {
                        manager.LockObject(paths[i], jobId);
                    }
                    catch (const Zyn::Exception::YError& error)
                    {
                        // 311 is the expected refusal of a path that is already locked. Any other
                        // code fails the test through the same flag.
                        if (error.GetCcode() != 311)
                            doubleOwner = true;
                        ++refused;
                        // A refused thread owns nothing, so it must skip both the counter and the
                        // unlock.
                        continue;
                    }
                    // fetch_add returns the value before the addition; anything but 0 means
                    // another thread is between its lock and unlock of this path.
                    if (owners[i].fetch_add(1) != 0)
                        doubleOwner = true;
                    ++taken;
                    if (!manager.IsObjectLockedBy(paths[i], jobId))
                        doubleOwner = true;
                    // The counter has to drop before the unlock. The other way round, the next
                    // owner could lock the path, still find 1 here and report a double owner that
                    // never existed.
                    owners[i].fetch_sub(1);
                    manager.UnlockObject(paths[i], jobId);
                }
        });
    // The joins come before the checks because the threads use these locals by reference and the
    // totals are final only once they have ended.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_FALSE(doubleOwner.load());
    // Each attempt ends as taken or refused: 8 threads * 3 rounds * 1000 paths = 24000. How many
    // are refused depends on scheduling, so that number isn't checked by itself.
    EXPECT_EQ(taken + refused, static_cast<unsigned long>(kThreads) * 3 * kPaths);
    EXPECT_GT(taken.load(), 0u);
    EXPECT_EQ(manager.LockedObjectCount(), 0u);
    EXPECT_EQ(std::string(manager.LogDumpString()), "YObjectLockManager locks: {none}");
}
} // namespace
