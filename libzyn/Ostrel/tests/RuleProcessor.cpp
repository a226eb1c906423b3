// The rule processor: progress values, the roll-back on any failure and its
// order, absorbed roll-back and finalize failures, repeated runs.

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestRules.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/RecordingLogger.h"

namespace
{
using OstrelTest::YTestInstaller;
using Rules = std::vector<std::string>;

// What one run leaves behind: the percentages reported up to its end or failure, the error raised
// by Join, and the installer's whole journal.
struct RunResult
{
    std::vector<unsigned int> progress;
    ZynTest::CaughtError error;
    // Copied from the installer, whose journal is not cleared between runs, so a second run on the
    // same installer shows the entries of both.
    std::vector<std::string> journal;
};

// Adds the step rules and runs them once through the install thread.
RunResult RunRules(YTestInstaller& installer, const Rules& rules,
                   boost::function<void(unsigned int)> extra = {})
{
    // Rules are added to those the installer already has; nothing is taken out.
    // EmptyListAndRepeatedRuns relies on this to grow the list from run to run.
    for (const std::string& rule : rules)
        installer.Add("step", rule);
    RunResult result;
    // The callback writes into the local result by reference, so Join has to come before result is
    // read or returned. The percentage is stored before extra runs, which is why a report that
    // throws still shows up in progress.
    installer.DoInstall(Zyn::Install::MODE_INSTALL, [&result, extra](unsigned int percent) {
        result.progress.push_back(percent);
        if (extra)
            extra(percent);
    });
    result.error = ZynTest::CatchYError([&] { installer.GetInstallerThread().Join(); });
    result.journal = installer.GetJournal().Entries();
    // Holds after a failed run as well as a good one: no rule may stay in hand once the thread has
    // ended.
    EXPECT_TRUE(installer.GetRuleProcessor().GetCurrentRuleDescription().empty());
    return result;
}

// Names count from 1, so OkRules(2) gives "ok,1" and "ok,2" and the journal names match the rule
// positions.
Rules OkRules(unsigned int count)
{
    Rules rules;
    for (unsigned int i = 1; i <= count; ++i)
        rules.push_back("ok," + std::to_string(i));
    return rules;
}

TEST(OstrelRuleProcessor, ProgressRows)
{
    // Each rule counts for two steps, one for execute and one for finalize, and the percentage is
    // cut, not rounded. Three rules make six steps: 100/6 gives 16, 200/6 gives 33, 500/6 gives
    // 83.
    const std::vector<std::pair<unsigned int, std::vector<unsigned int>>> rows = {
        {1, {50, 100}},
        {2, {25, 50, 75, 100}},
        {3, {16, 33, 50, 66, 83, 100}},
        {7, {7, 14, 21, 28, 35, 42, 50, 57, 64, 71, 78, 85, 92, 100}},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.first);
        YTestInstaller installer;
        const RunResult result = RunRules(installer, OkRules(row.first));
        EXPECT_FALSE(result.error);
        EXPECT_EQ(row.second, result.progress);
    }

    // With 50 rules the quotient formed first in double precision makes
    // steps 29, 57 and 58 one lower than integer arithmetic would.
    YTestInstaller installer;
    const RunResult result = RunRules(installer, OkRules(50));
    ASSERT_EQ(100u, result.progress.size());
    // Index 28 is step 29 of 100. In doubles 29/100 lies just under 0.29, so times 100 it is cut
    // to 28, while step 30 at index 29 still gives 30.
    EXPECT_EQ(28u, result.progress[28]);
    EXPECT_EQ(56u, result.progress[56]);
    EXPECT_EQ(57u, result.progress[57]);
    EXPECT_EQ(30u, result.progress[29]);
    EXPECT_EQ(100u, result.progress.back());
}

// A rule that fails in execute is not rolled back itself: "x:2" is written before the failure, but
// no "r:2" follows. Only rule 1 got as far as its report, step 1 of 6, hence the single 16.
TEST(OstrelRuleProcessor, FailureAtRuleTwoOfThreeRollsBackTheFirst)
{
    ZynTest::ScopedRecordingLogger log({510});
    YTestInstaller installer;
    const RunResult result = RunRules(installer, {"ok,1", "fail,2", "ok,3"});
    EXPECT_EQ(Zyn::ZYNERR_PROCESS_FAILURE, result.error.code);
    EXPECT_EQ(std::vector<unsigned int>{16}, result.progress);
    EXPECT_EQ((std::vector<std::string>{"x:1", "x:2", "r:1"}), result.journal);

    const auto executing = log->LinesContaining("Zyn::Install::YRuleProcessor: Executing rule -> ");
    ASSERT_EQ(2u, executing.size());
    // The description is the rule's components with a colon after each, so "fail,2" is logged as
    // "fail:2:".
    EXPECT_NE(std::string::npos, executing[1].find("fail:2:"));
    const auto failed = log->LinesContaining("Failed to execute rule ");
    ASSERT_EQ(1u, failed.size());
    EXPECT_NE(std::string::npos, failed[0].find("fail:2:"));
    EXPECT_NE(std::string::npos, failed[0].find("(test rule failure)")) << failed[0];
    EXPECT_EQ(1u, log->LinesContaining("Rolling back all rules").size());
    EXPECT_EQ(1u, log->LinesContaining("OstrelTest::YTestInstaller: Install failed ").size());
    // Rule 3 must not even be started once rule 2 has failed.
    EXPECT_TRUE(log->LinesContaining("Executing rule -> ok:3:").empty());
}

TEST(OstrelRuleProcessor, ProgressFailureRollsBackEveryExecutedRuleLastFirst)
{
    // The report after the third rule fails: that rule is executed already
    // and rolled back with the others.
    const std::vector<std::pair<std::string, unsigned int>> throwers = {
        {"YError", Zyn::ZYNERR_PROCESS_FAILURE},
        {"bad_alloc", Zyn::ZYNERR_UNEXPECTED_OS_ERROR},
        {"runtime_error", Zyn::ZYNERR_UNEXPECTED_OS_ERROR},
    };
    for (const auto& thrower : throwers)
    {
        SCOPED_TRACE(thrower.first);
        YTestInstaller installer;
        const RunResult result = RunRules(installer, OkRules(3), [&](unsigned int percent) {
            // With three rules 50 is step 3 of 6, the report after the last execute and before any
            // finalize. The reports of 16 and 33 pass untouched.
            if (percent != 50)
                return;
            if (thrower.first == "YError")
                OstrelTest::RaiseTestFailure("progress");
            if (thrower.first == "bad_alloc")
                throw std::bad_alloc();
            throw std::runtime_error("progress failed");
        });
        // A YError keeps its own code, while the two standard exceptions come out as
        // ZYNERR_UNEXPECTED_OS_ERROR.
        EXPECT_EQ(thrower.second, result.error.code);
        EXPECT_EQ((std::vector<unsigned int>{16, 33, 50}), result.progress);
        EXPECT_EQ((std::vector<std::string>{"x:1", "x:2", "x:3", "r:3", "r:2", "r:1"}),
                  result.journal);
        // Join has already raised the error once; IsComplete must raise the same code again, not
        // report a finished run.
        EXPECT_EQ(thrower.second, ZynTest::ExpectYError([&] { installer.IsComplete(); }).code);
    }
}

TEST(OstrelRuleProcessor, ForeignExceptionsFromARuleRollBackLikeAYError)
{
    for (const std::string behaviour : {"fail", "badalloc", "runtime", "systemerror"})
    {
        SCOPED_TRACE(behaviour);
        YTestInstaller installer;
        // Four rules make eight steps, so the two good ones report 12 (12.5 cut) and 25. The
        // fourth rule shows that nothing runs after the failure.
        const RunResult result = RunRules(installer, {"ok,1", "ok,2", behaviour + ",3", "ok,4"});
        ASSERT_TRUE(result.error);
        // For "systemerror" the test asks only that some error is raised and that IsComplete
        // repeats its code; the exact code is left open.
        if (behaviour == "badalloc" || behaviour == "runtime")
        {
            EXPECT_EQ(Zyn::ZYNERR_UNEXPECTED_OS_ERROR, result.error.code);
        }
        EXPECT_EQ((std::vector<unsigned int>{12, 25}), result.progress);
        EXPECT_EQ((std::vector<std::string>{"x:1", "x:2", "x:3", "r:2", "r:1"}), result.journal);
        // The failure is the run's, kept for every poll.
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(result.error.code,
                      ZynTest::ExpectYError([&] { installer.IsComplete(); }).code);
    }
}

TEST(OstrelRuleProcessor, RollbackFailuresNeverStopThePassAndAreToldAsCritical)
{
    ZynTest::ScopedRecordingLogger log({510});
    YTestInstaller installer;
    // Rule 5 starts the roll-back by failing in execute. Rules 3 and 2 then fail in their own
    // roll-back, one with a YError and one with a standard exception, and the pass must still
    // reach rule 1.
    const RunResult result =
        RunRules(installer, {"ok,1", "rbfail,2", "rbbadalloc,3", "ok,4", "fail,5", "ok,6"});
    // The code stays that of rule 5; the roll-back failures only add to the error's info text.
    EXPECT_EQ(Zyn::ZYNERR_PROCESS_FAILURE, result.error.code);
    EXPECT_EQ(
        (std::vector<std::string>{"x:1", "x:2", "x:3", "x:4", "x:5", "r:4", "r:3", "r:2", "r:1"}),
        result.journal);
    EXPECT_TRUE(log->LinesContaining("Error finalizing rule").empty());
    // Each failed roll-back is a CRITICAL line naming its rule, and the run's
    // error says that the machine was not put back whole.
    EXPECT_EQ(1u, log->LinesContaining("Roll-back of rule rbfail:2: failed").size());
    EXPECT_EQ(1u, log->LinesContaining("Roll-back of rule rbbadalloc:3: failed").size());
    EXPECT_NE(std::string::npos, result.error.info.find("the roll-back was incomplete: 2 rule"))
        << result.error.info;

    // The rolled-back rules are new again: a second run executes them all
    // and rolls back the same ones.
    installer.DoInstall(Zyn::Install::MODE_INSTALL, {});
    EXPECT_EQ(Zyn::ZYNERR_PROCESS_FAILURE,
              ZynTest::ExpectYError([&] { installer.GetInstallerThread().Join(); }).code);
    // One run writes nine entries, five "x:" and four "r:", and the journal keeps both runs: 2 * 9
    // = 18.
    EXPECT_EQ(18u, installer.GetJournal().Entries().size());
}

TEST(OstrelRuleProcessor, FinalizeFailuresAreLoggedAndTheRunSucceeds)
{
    ZynTest::ScopedRecordingLogger log({510});
    YTestInstaller installer;
    // Finalize starts after all three rules have executed and goes first to last, unlike the
    // roll-back. Neither failure stops it, takes a step out of the progress or brings an "r:"
    // entry.
    const RunResult result = RunRules(installer, {"finfail,1", "finruntime,2", "ok,3"});
    EXPECT_FALSE(result.error);
    EXPECT_EQ((std::vector<unsigned int>{16, 33, 50, 66, 83, 100}), result.progress);
    EXPECT_EQ((std::vector<std::string>{"x:1", "x:2", "x:3", "f:1", "f:2", "f:3"}), result.journal);
    const auto lines = log->LinesContaining("OstrelTest::YStepRule: Error finalizing rule ");
    ASSERT_EQ(2u, lines.size());
    // Log lines follow the finalize order, so the first belongs to "finfail,1" and the second to
    // "finruntime,2".
    EXPECT_NE(std::string::npos, lines[0].find("(test rule failure)")) << lines[0];
    EXPECT_NE(std::string::npos, lines[1].find("test rule finalize error"));
    EXPECT_EQ(1u, log->LinesContaining("Installer completed without error").size());
    EXPECT_TRUE(installer.IsComplete());
}

TEST(OstrelRuleProcessor, EmptyListAndRepeatedRuns)
{
    ZynTest::ScopedRecordingLogger log({510});
    YTestInstaller installer;
    // With no rules there are no steps, so the callback is never called, yet the run starts,
    // completes and counts as a success.
    RunResult result = RunRules(installer, {});
    EXPECT_FALSE(result.error);
    EXPECT_TRUE(result.progress.empty());
    EXPECT_TRUE(installer.IsComplete());
    EXPECT_EQ(1u, log->LinesContaining("Installer starting").size());
    EXPECT_EQ(1u, log->LinesContaining("Installer completed without error").size());

    // A second run goes over every rule again, the counter from 0.
    result = RunRules(installer, {"ok,1"});
    EXPECT_EQ((std::vector<unsigned int>{50, 100}), result.progress);
    result = RunRules(installer, {"ok,2"});
    // The installer now holds "ok,1" and "ok,2", so there are four steps of 25 although this call
    // added one rule.
    EXPECT_EQ((std::vector<unsigned int>{25, 50, 75, 100}), result.progress);
    // The first run wrote "x:1" and "f:1"; the other four entries are the second run's, with rule
    // 1 executed and finalized anew.
    EXPECT_EQ((std::vector<std::string>{"x:1", "f:1", "x:1", "x:2", "f:1", "f:2"}), result.journal);
}

TEST(OstrelRuleProcessor, DescriptionOfTheRuleInHand)
{
    YTestInstaller installer;
    installer.Add("step", "ok,1");
    installer.Add("step", "sleep,slow,300");
    EXPECT_TRUE(installer.GetRuleProcessor().GetCurrentRuleDescription().empty());
    installer.DoInstall(Zyn::Install::MODE_INSTALL, {});
    // The entry is written just before the rule sleeps, so seeing it proves that the second rule
    // is executing. Its 300 ms sleep is the time in which the description can be read from this
    // thread.
    ASSERT_TRUE(OstrelTest::WaitForEntry(installer.GetJournal(), "x:slow"));
    EXPECT_EQ("sleep:slow:300:", installer.GetRuleProcessor().GetCurrentRuleDescription());
    installer.GetInstallerThread().Join();
    EXPECT_TRUE(installer.GetRuleProcessor().GetCurrentRuleDescription().empty());
}

} // namespace
