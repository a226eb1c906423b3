// The install thread: completion, errors kept for polls and joins,
// cancellation, a second DoInstall during a run, a poller racing the run.

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TestRules.h"
#include "ZynTest/ExpectYError.h"

namespace
{
using OstrelTest::WaitForEntry;
using OstrelTest::YTestInstaller;
using Clock = std::chrono::steady_clock;

// Polls IsComplete until it returns true or raises (at most 20 seconds).
ZynTest::CaughtError WaitComplete(const YTestInstaller& installer)
{
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < end)
    {
        bool complete = false;
        // A raise comes back as a value, with complete still false, so the check below needs both:
        // a failed run ends the loop through error, a finished one through complete.
        const ZynTest::CaughtError error =
            ZynTest::CatchYError([&] { complete = installer.IsComplete(); });
        if (error || complete)
            return error;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Running out of time marks the test failed but does not leave it: the caller gets an empty
    // error and goes on to its own checks.
    ADD_FAILURE() << "the install did not end";
    return {};
}

TEST(OstrelInstaller, BeforeAnyDoInstall)
{
    YTestInstaller installer;
    EXPECT_TRUE(installer.IsComplete());
    // The mode reads as zero until a run sets one; the cast compares the plain number.
    EXPECT_EQ(0u, static_cast<unsigned int>(installer.GetMode()));
    EXPECT_FALSE(installer.IsCancelled());
    // Joining a thread never started returns at once.
    installer.GetInstallerThread().Join();
    // Cancelling with no run must return too, and leave the installer complete.
    installer.Cancel();
    EXPECT_TRUE(installer.IsComplete());
}

TEST(OstrelInstaller, AFailedRunRaisesOnEveryPollAndOnTheFirstJoin)
{
    YTestInstaller installer;
    installer.Add("step", "ok,1");
    installer.Add("step", "fail,2");
    installer.DoInstall(Zyn::Install::MODE_UPGRADE, {});
    EXPECT_EQ(Zyn::ZYNERR_PROCESS_FAILURE, WaitComplete(installer).code);
    // Polling does not use the error up: IsComplete raises it again on later calls.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Zyn::ZYNERR_PROCESS_FAILURE,
                  ZynTest::ExpectYError([&] { installer.IsComplete(); }).code);
    EXPECT_EQ(Zyn::Install::MODE_UPGRADE, installer.GetMode());
    EXPECT_FALSE(installer.IsCancelled());
    // The first join takes the thread's error with it, so the second returns quietly.
    EXPECT_EQ(Zyn::ZYNERR_PROCESS_FAILURE,
              ZynTest::ExpectYError([&] { installer.GetInstallerThread().Join(); }).code);
    EXPECT_FALSE(ZynTest::CatchYError([&] { installer.GetInstallerThread().Join(); }));
    // Still there for the poller.
    EXPECT_EQ(Zyn::ZYNERR_PROCESS_FAILURE,
              ZynTest::ExpectYError([&] { installer.IsComplete(); }).code);
}

TEST(OstrelInstaller, CancelDuringARuleThatChecksRollsBack)
{
    YTestInstaller installer;
    installer.Add("step", "ok,1");
    installer.Add("step", "cancelwait,2");
    installer.Add("step", "ok,3");
    std::vector<unsigned int> progress;
    installer.DoInstall(Zyn::Install::MODE_INSTALL,
                        [&progress](unsigned int percent) { progress.push_back(percent); });
    // Once x:2 shows, the first rule is done and Cancel meets the second one, which is what the
    // entries below depend on.
    ASSERT_TRUE(WaitForEntry(installer.GetJournal(), "x:2"));
    EXPECT_FALSE(installer.IsComplete());
    const auto start = Clock::now();
    installer.Cancel();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));

    EXPECT_TRUE(installer.IsCancelled());
    EXPECT_TRUE(installer.IsComplete());
    // An x entry is a rule executed, r one rolled back, f one finalized. The interrupted second
    // rule gets no r of its own: only the first, which had finished, is rolled back, and the third
    // never starts.
    EXPECT_EQ((std::vector<std::string>{"x:1", "x:2", "r:1"}), installer.GetJournal().Entries());
    // Execution and finalization count as separate steps: three rules make six, and one step done
    // is 100 / 6, cut to 16. The braces give a vector holding the single value 16. It needs no
    // lock, because Cancel has waited for the run before this read.
    EXPECT_EQ(std::vector<unsigned int>{16}, progress);
    EXPECT_FALSE(ZynTest::CatchYError([&] { installer.GetInstallerThread().Join(); }));
}

TEST(OstrelInstaller, CancelWaitsForARuleThatDoesNotCheck)
{
    YTestInstaller installer;
    installer.Add("step", "ok,1");
    installer.Add("step", "sleep,2,300");
    installer.Add("step", "ok,3");
    installer.DoInstall(Zyn::Install::MODE_INSTALL, {});
    ASSERT_TRUE(WaitForEntry(installer.GetJournal(), "x:2"));
    installer.Cancel();
    // Cancel returned only after the whole run, finalization included.
    EXPECT_EQ((std::vector<std::string>{"x:1", "x:2", "x:3", "f:1", "f:2", "f:3"}),
              installer.GetJournal().Entries());
    // The flag says that a cancel was asked for, not that it stopped anything: all three rules
    // were finalized here.
    EXPECT_TRUE(installer.IsCancelled());
    EXPECT_TRUE(installer.IsComplete());
    installer.GetInstallerThread().Join();
}

TEST(OstrelInstaller, CancelDuringARunThatFailsKeepsItsError)
{
    YTestInstaller installer;
    installer.Add("step", "ok,1");
    installer.Add("step", "sleep,2,300");
    installer.Add("step", "fail,3");
    installer.DoInstall(Zyn::Install::MODE_INSTALL, {});
    // Cancel has to arrive while the second rule sleeps, so that the third fails after the
    // request.
    ASSERT_TRUE(WaitForEntry(installer.GetJournal(), "x:2"));
    installer.Cancel();
    EXPECT_EQ(Zyn::ZYNERR_PROCESS_FAILURE,
              ZynTest::ExpectYError([&] { installer.IsComplete(); }).code);
    // Cancel's wait was the join: the owner's join reports nothing.
    EXPECT_FALSE(ZynTest::CatchYError([&] { installer.GetInstallerThread().Join(); }));
    // Rollback goes backwards through the finished rules, 2 then 1; the failed third leaves no
    // r:3.
    EXPECT_EQ((std::vector<std::string>{"x:1", "x:2", "x:3", "r:2", "r:1"}),
              installer.GetJournal().Entries());
}

TEST(OstrelInstaller, DoInstallDuringARunIsRefused)
{
    YTestInstaller installer;
    installer.Add("step", "sleep,1,300");
    std::vector<unsigned int> first;
    std::atomic<int> secondCalls(0);
    installer.DoInstall(Zyn::Install::MODE_INSTALL,
                        [&first](unsigned int percent) { first.push_back(percent); });
    ASSERT_TRUE(WaitForEntry(installer.GetJournal(), "x:1"));
    const ZynTest::CaughtError error = ZynTest::ExpectYError([&] {
        installer.DoInstall(Zyn::Install::MODE_REMOVE, [&](unsigned int) { ++secondCalls; });
    });
    EXPECT_EQ(Zyn::ZYNERR_INVALID_PARAM, error.code);
    // The refused call must change nothing of the run under way: mode, cancel flag and callback
    // stay those of the first DoInstall.
    EXPECT_EQ(Zyn::Install::MODE_INSTALL, installer.GetMode());
    EXPECT_FALSE(installer.IsCancelled());
    installer.GetInstallerThread().Join();
    // One rule makes two steps, so the reports are 1 of 2, 50, and 2 of 2, 100. The join has to
    // come before this read, since first is a plain vector that the run fills.
    EXPECT_EQ((std::vector<unsigned int>{50, 100}), first);
    EXPECT_EQ(0, secondCalls.load());
    EXPECT_EQ((std::vector<std::string>{"x:1", "f:1"}), installer.GetJournal().Entries());

    // Once the run has ended a new one starts.
    installer.DoInstall(Zyn::Install::MODE_REPAIR, [&](unsigned int) { ++secondCalls; });
    installer.GetInstallerThread().Join();
    EXPECT_EQ(2, secondCalls.load());
    EXPECT_EQ(Zyn::Install::MODE_REPAIR, installer.GetMode());
}

TEST(OstrelInstaller, APollerRacingTheRunSeesConsistentValues)
{
    YTestInstaller installer;
    for (int i = 0; i < 200; ++i)
        installer.Add("step", "ok,r" + std::to_string(i));
    std::atomic<unsigned int> percent(0);
    std::atomic<bool> done(false);
    // This vector and the two flags below need no lock: the poller alone uses them until
    // poller.join() has returned.
    std::vector<std::string> seen;
    bool badDescription = false;
    bool backwards = false;
    std::thread poller([&] {
        // The rule text "ok,r7" is described as "ok:r7:", so any other non-empty text would be a
        // description read while it changed.
        const std::regex form("ok:r[0-9]+:");
        unsigned int last = 0;
        for (;;)
        {
            const Zyn::YString description =
                installer.GetRuleProcessor().GetCurrentRuleDescription();
            // An empty description is accepted, as the poller starts before DoInstall and may look
            // when no rule is current.
            if (!description.empty() && !std::regex_match(description, form))
                badDescription = true;
            else if (!description.empty() && (seen.empty() || seen.back() != description))
                seen.push_back(description);
            const unsigned int now = percent.load();
            // Once set, the flag stays set: a drop from 50 to 49 is remembered however the later
            // values go.
            backwards = backwards || now < last;
            last = now;
            // The results are dropped; these calls are here to race with the run.
            installer.GetMode();
            installer.IsCancelled();
            // done must be tested first: IsComplete is also true before any DoInstall, and the
            // poller would then leave without having seen the run.
            if (done.load() && installer.IsComplete())
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    installer.DoInstall(Zyn::Install::MODE_INSTALL,
                        [&percent](unsigned int value) { percent.store(value); });
    done.store(true);
    // The poller ends once IsComplete says so; the join comes after it, as
    // the setup program polls and joins on one thread.
    poller.join();
    installer.GetInstallerThread().Join();
    EXPECT_FALSE(badDescription);
    EXPECT_FALSE(backwards);
    EXPECT_EQ(100u, percent.load());
    // 200 rules, each with one x and one f entry.
    EXPECT_EQ(400u, installer.GetJournal().Entries().size());
}

TEST(OstrelInstaller, DestroyingARunningInstallerWaitsForItsThread)
{
    // Shared ownership keeps the entries readable after the installer is gone.
    std::shared_ptr<OstrelTest::Journal> journal;
    {
        YTestInstaller installer;
        installer.Add("step", "ok,1");
        installer.Add("step", "cancelwait,2");
        installer.DoInstall(Zyn::Install::MODE_INSTALL, {});
        journal = installer.GetSharedJournal();
        ASSERT_TRUE(WaitForEntry(*journal, "x:2"));
        // The run must still be going when the scope ends, so that stopping it falls to the
        // destructor.
        EXPECT_FALSE(installer.IsComplete());
    }
    // The destructor stopped the run, which rolled back, before the rules
    // went.
    EXPECT_EQ((std::vector<std::string>{"x:1", "x:2", "r:1"}), journal->Entries());
}

} // namespace
