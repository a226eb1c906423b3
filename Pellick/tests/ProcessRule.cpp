// The process rule: "start" outcomes, its time-out and cancellation, and
// "stop" of named victims, of the installer's own name and of a respawning
// victim.

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include "Pellick/Rules/YProcessRule.h"
#include "TestPellick.h"
#include "Zyn/Environment/Unix/YProcess.h"
#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Thread/YThread.h"
#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"

namespace
{
using namespace PellickTest;
using Pellick::YProcessRule;
using Zyn::YString;
using Zyn::Environment::YProcess;
using Zyn::Time::YDuration;

// YDuration takes nanoseconds here, so the factor is a million: Ms(300) passes 300000000. The ull
// suffix keeps the product in 64 bits.
YDuration Ms(unsigned long long n)
{
    return YDuration(n * 1000000ull);
}

// Shortened limits for one test, the defaults back afterwards.
struct ShortLimits
{
    // The limits belong to YProcessRule as a class, not to one rule, so an object of this type
    // must be in scope for the whole run it is meant to shorten.
    ShortLimits(unsigned long long startWait, unsigned long long grace,
                unsigned long long killBound, unsigned long long stopBound)
    {
        YProcessRule::SetLimitsForTest(Ms(startWait), Ms(grace), Ms(killBound), Ms(stopBound));
    }
    // Being a destructor, this also restores the defaults when a failed ASSERT leaves the test
    // early, so later tests don't inherit short limits.
    ~ShortLimits() { YProcessRule::ResetLimitsForTest(); }
};

// The pids pgrep -x finds for name.
std::string Pgrep(const std::string& name)
{
    // With -x the whole process name has to match. The output is one pid per line, each ended by a
    // newline, and empty when nothing matches, so callers test for emptiness or count the
    // newlines.
    return ZynTest::RunProgram({"pgrep", "-x", name}).output;
}

void AwaitPgrep(const std::string& name, bool present)
{
    // Goes round while the state is still the unwanted one: with present true, while the output is
    // empty. After 2000 tries, at least 4 seconds, it gives up without a failure, so the caller's
    // own checks must catch that.
    for (int i = 0; i < 2000 && Pgrep(name).empty() == present; ++i)
        ::usleep(2000);
}

// Runs one rule's Execute on a framework thread; returns its error.
ZynTest::CaughtError ExecuteOnThread(YTestPellick& installer, const std::string& text,
                                     std::chrono::milliseconds cancelAfter,
                                     std::chrono::steady_clock::duration* cancelTook = nullptr)
{
    // The rule is built on the calling thread, outside CatchYError, so caught receives errors of
    // Execute and not of parsing.
    auto rule = boost::make_shared<YProcessRule>(&installer, YString(text));
    ZynTest::CaughtError caught;
    // caught is written before done is set and read after done is seen true. This order makes the
    // plain caught usable across the two threads without a lock.
    std::atomic<bool> done(false);
    Zyn::Thread::YThread thread("Rule", [&] {
        caught = ZynTest::CatchYError([&] { rule->Execute(); });
        done = true;
    });
    thread.Start();
    if (cancelAfter.count() > 0)
    {
        std::this_thread::sleep_for(cancelAfter);
        const auto before = std::chrono::steady_clock::now();
        thread.Stop(true);
        if (cancelTook != nullptr)
            *cancelTook = std::chrono::steady_clock::now() - before;
    }
    // The thread's body uses this function's locals by reference, so the function must not return
    // before done is set. With a cancelAfter of 0 there is no Stop, and this loop is the only
    // wait.
    while (!done)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return caught;
}

TEST(PellickProcessRule, StartOutcomes)
{
    YTestPellick installer;
    // A child ended by a signal has no exit code of its own and is reported as -1, printed
    // unsigned as 4294967295. A component after the command line is ignored, and the unknown
    // command "restart" does nothing: had it run /bin/false, the code would be 175.
    const struct
    {
        const char* text;
        unsigned int code;
        const char* info;
    } cases[] = {
        {"start,/bin/true", 0, ""},
        {"start,/bin/false", 175, "Process '/bin/false' returned non-zero exit code: 1"},
        {"start,/bin/sh -c \"exit 3\"", 175,
         "Process '/bin/sh -c \"exit 3\"' returned non-zero exit code: 3"},
        {"start,/usr/bin/python3 -c \"import os;os.abort()\"", 175,
         "Process '/usr/bin/python3 -c \"import os;os.abort()\"' returned non-zero exit code: "
         "4294967295"},
        {"start,/bin/true,/bin/false", 0, ""},
        {"start,/nonexistent/program", 24, ""},
        {"restart,/bin/false", 0, ""},
    };
    for (const auto& c : cases)
    {
        const auto error = ExecuteOnThread(installer, c.text, std::chrono::milliseconds(0));
        EXPECT_EQ(error.code, c.code) << c.text << " " << error.summary;
        if (c.code == 175)
        {
            EXPECT_EQ(error.info, c.info);
            EXPECT_EQ(error.mask, 510u);
        }
    }
}

TEST(PellickProcessRule, StartTimesOutWithTheChildRunningOnAndCancelsWithinAPoll)
{
    ZynTest::TempDir dir;
    // A program started through a link takes the link's name as its process name, so pgrep and
    // pkill find this test's child and not some other sleep.
    const std::string sleeper = dir / "pk-timeout";
    ASSERT_EQ(::symlink("/bin/sleep", sleeper.c_str()), 0);
    YTestPellick installer;
    {
        // The 300 ms wait runs out well before the 3 second sleep. The block ends before the
        // second start, which therefore has the default limits and is ended by the cancellation,
        // not by a time-out.
        ShortLimits limits(300, 30000, 5000, 300000);
        const auto error =
            ExecuteOnThread(installer, "start," + sleeper + " 3", std::chrono::milliseconds(0));
        EXPECT_EQ(error.code, Zyn::ZYNERR_PROCESS_TIMEOUT);
        EXPECT_FALSE(Pgrep("pk-timeout").empty());
    }
    ZynTest::RunProgram({"pkill", "-x", "pk-timeout"});

    std::chrono::steady_clock::duration took{};
    const auto error = ExecuteOnThread(installer, "start," + sleeper + " 30",
                                       std::chrono::milliseconds(300), &took);
    EXPECT_EQ(error.code, Zyn::ZYNERR_OPERATOR_CANCEL);
    // One 100 ms poll of the wait, and room for a loaded machine.
    EXPECT_LT(took, std::chrono::milliseconds(600));
    ZynTest::RunProgram({"pkill", "-x", "pk-timeout"});
}

TEST(PellickProcessRule, StopEndsEveryVictimButNeverTheInstaller)
{
    ZynTest::TempDir dir;
    const std::string victim = dir / "pk-victim";
    ASSERT_EQ(::symlink("/bin/sleep", victim.c_str()), 0);
    ShortLimits limits(60000, 300, 5000, 300000);

    YProcess plain(
        YProcess::Param(Zyn::File::YPath(YString(victim)), {YString("30")}, true, true, true));
    // An ignored signal stays ignored across exec, so this sleep survives TERM and needs KILL. The
    // exec also keeps the shell's pid, so the YProcess object still refers to the victim once its
    // name is pk-victim.
    YProcess stubborn(YProcess::Param(
        Zyn::File::YPath(YString("/bin/sh")),
        {YString("-c"), YString("trap \"\" TERM; exec " + victim + " 30")}, true, true, true));
    const auto count = [] {
        const std::string pids = Pgrep("pk-victim");
        return std::count(pids.begin(), pids.end(), '\n');
    };
    // The stubborn child is called sh until its exec. Waiting for two matches makes sure that the
    // trap is set and that both can be found by name before the stop rule runs.
    for (int i = 0; i < 2000 && count() < 2; ++i)
        ::usleep(2000);
    ASSERT_EQ(count(), 2);

    YTestPellick installer;
    // The installer's own name finds only other processes: a name of this
    // process alone (other test processes share the program's).
    char saved[32] = {};
    ::prctl(PR_GET_NAME, saved);
    // Linux cuts a process name to 15 characters. The prefix has 6 and a pid has at most 7 digits,
    // so the name fits and pgrep -x can match it whole.
    const std::string self = "pkself" + std::to_string(::getpid());
    ::prctl(PR_SET_NAME, self.c_str());
    installer.Add("process=stop," + self);
    EXPECT_EQ(Pgrep(self), std::to_string(::getpid()) + "\n");
    installer.Add("process=stop,pk-victim");
    installer.Add("process=stop,nobody-runs-this");
    // The space after the comma stays part of the name, and such a rule must not fail the run
    // either.
    installer.Add("process=stop, pk-victim");
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(installer.Run());
    EXPECT_EQ(Pgrep(self), std::to_string(::getpid()) + "\n");
    ::prctl(PR_SET_NAME, saved);
    // The stubborn one took its grace time, then KILL.
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(300));
    // Zombies until reaped here; pgrep -x lists them until then.
    EXPECT_EQ(plain.Wait(Ms(0)), 0xFFFFFFFFu);
    // 0xFFFFFFFF is the 4294967295 of the abort case above: the end came by a signal. A sleep that
    // ran its full time would give 0.
    EXPECT_EQ(stubborn.Wait(Ms(0)), 0xFFFFFFFFu);
    EXPECT_EQ(Pgrep("pk-victim"), "");
}

TEST(PellickProcessRule, ARespawnedVictimEndsTheStopWith175)
{
    ZynTest::TempDir dir;
    const std::string victim = dir / "pk-respawn";
    ASSERT_EQ(::symlink("/bin/sleep", victim.c_str()), 0);
    // Three supervising loops: while one brings its victim back, the others'
    // run. Orphans of the supervisor come back to this process to be reaped.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    YProcess supervisor(YProcess::Param(
        Zyn::File::YPath(YString("/bin/sh")),
        {YString("-c"),
         YString("for i in 1 2 3; do (while true; do " + victim + " 30; done) & done; wait")},
        true, true, true));
    AwaitPgrep("pk-respawn", true);

    // In order: start wait, grace time before KILL, bound on the wait after KILL, and bound on the
    // whole stop. The last, 1500 ms, is what ends this rule, since a victim keeps coming back.
    ShortLimits limits(60000, 200, 1000, 1500);
    YTestPellick installer;
    const auto before = std::chrono::steady_clock::now();
    const auto error = ExecuteOnThread(installer, "stop,pk-respawn", std::chrono::milliseconds(0));
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_EQ(error.code, Zyn::ZYNERR_PROCESS_FAILURE);
    EXPECT_GE(took, std::chrono::milliseconds(1500));
    // 1500 ms for the whole stop, 1000 ms for a wait after KILL that is still under way at that
    // moment, and 1000 ms of room: 3500 ms in all.
    EXPECT_LT(took, std::chrono::milliseconds(1500 + 1000 + 1000));
    supervisor.Kill(Ms(0));
    ZynTest::RunProgram({"pkill", "-x", "pk-respawn"});
    // WNOHANG makes waitpid return 0 when children are left but none has ended, and -1 when there
    // are none, so the loop collects what has ended and does not block.
    while (::waitpid(-1, nullptr, WNOHANG) > 0)
    {
    }
}

} // namespace
