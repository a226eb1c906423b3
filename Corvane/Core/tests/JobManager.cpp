// The job manager: idle time-outs on the test clock, the warm listing job,
// dumps, look-up errors and shutdown.
#include "Corvane/Core/YJobManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Corvane/Core/YJobBase.h"
#include "Corvane/Core/YObjectLockManager.h"
#include "Corvane/Core/JobPathJson.h"
#include "JobTestSupport.h"
#include "Zyn/Thread/TaskLayer.h"
#include "Zyn/Thread/Thread.h"
#include "Zyn/Thread/YTask.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/RecordingLogger.h"

namespace
{
using namespace JobTest;

// Checks which jobs a cleanup run removes, what look-ups and dumps answer, and how the manager's
// destructor deals with jobs still in use. Most tests make jobs as internal requests, move the
// test clock by hand and call DestroyTimedOutJobs themselves. A shared_ptr kept by a test counts
// as use of the job: it holds off the cleanup and makes the destructor wait. The last test instead
// races eight sessions against the cleanup in real time.
const char kBackup[] = R"({"type":"backup","client_id":"c","snapshot_type":"full"})";

class JobManagerTest : public ::testing::Test
{
protected:
    // Two seconds for the tests that set nothing else. A cleanup run reads the value anew, so a
    // test can change it between runs.
    void SetUp() override { Zyn::Profile::Put<Zyn::YString>("configuration", "jobTimeout", "2s"); }

    bool Exists(const std::string& id) const { return m_manager.JobExists(id); }

    // Declared first and so destroyed last, after the manager, the locks and the factory.
    TestClock m_clock;
    YClassFactory m_factory;
    YObjectLockManager m_locks;
    YJobManager m_manager;
};

// Steps the clock to 0, 1 and 2 seconds against a time-out of 2, then checks in the log the order
// in which one run replaced and destroyed the jobs.
TEST_F(JobManagerTest, IdleJobsTimeOutAtExactlyTheTimeout)
{
    ZynTest::ScopedRecordingLogger logger({510});
    const std::string backup = CreateInternal(m_manager, m_factory, m_locks, kBackup);
    // The first run creates the automatic listing job.
    m_manager.DestroyTimedOutJobs(m_factory, m_locks);
    std::string listing;
    {
        // The copy holds the jobs: it must be gone before the next run.
        const auto jobs = m_manager.GetJobMap();
        // The backup and the automatic listing job; with another count the search below could
        // leave the listing id empty.
        ASSERT_EQ(jobs.size(), 2u);
        for (const auto& entry : jobs)
            if (entry.second->IsListing())
                listing = entry.first;
    }
    EXPECT_EQ(std::string(m_manager.GetJob(listing)->GetClientId()), "[Automatic Listing Job]");
    EXPECT_EQ(logger
                  ->LinesContaining("Processed job_create for listing job with jobId: " + listing +
                                    " from an internal request.")
                  .size(),
              1u);

    // One second idle is less than two, so both jobs stay.
    TestClock::Advance(1);
    m_manager.DestroyTimedOutJobs(m_factory, m_locks);
    EXPECT_TRUE(Exists(backup));
    EXPECT_TRUE(Exists(listing));

    // Now the idle time equals the time-out. That is enough: a job goes at two seconds, not after
    // them.
    TestClock::Advance(1);
    m_manager.DestroyTimedOutJobs(m_factory, m_locks);
    EXPECT_FALSE(Exists(backup));
    EXPECT_FALSE(Exists(listing));
    const auto after = m_manager.GetJobMap();
    // Two jobs went and one came, so the single entry left is the replacement listing job.
    ASSERT_EQ(after.size(), 1u);
    const std::string replacement = after.begin()->first;
    EXPECT_TRUE(after.begin()->second->IsListing());
    EXPECT_EQ(std::string(after.begin()->second->GetClientId()), "[Automatic Listing Job]");
    const std::vector<Zyn::YString> lines = logger->Lines();
    // Keeps only the four texts of interest, in the order they were logged; other lines in between
    // do not matter.
    std::vector<std::string> order;
    for (const Zyn::YString& line : lines)
        for (const std::string& text :
             {"Re-creating cached listing job because " + listing + " will be destroyed",
              "Processed job_create for listing job with jobId: " + replacement,
              "Agent destroying timed-out listing job with jobId: " + listing,
              "Agent destroying timed-out backup job with jobId: " + backup})
            if (line.find(text) != std::string::npos)
                order.push_back(text);
    // The replacement is created before the old listing job is destroyed, so the cache does not
    // point to a destroyed job in between.
    const std::vector<std::string> expected = {
        "Agent destroying timed-out backup job with jobId: " + backup,
        "Re-creating cached listing job because " + listing + " will be destroyed",
        "Processed job_create for listing job with jobId: " + replacement,
        "Agent destroying timed-out listing job with jobId: " + listing,
    };
    EXPECT_EQ(order, expected);
    const std::vector<Zyn::YString> timedOut =
        logger->LinesContaining("Agent destroying timed-out backup job");
    ASSERT_EQ(timedOut.size(), 1u);
    // The line also tells when the job was last used and what the time-out was; only the fixed
    // wording around those values is compared.
    EXPECT_NE(timedOut[0].find(".  Last command for this job was at "), std::string::npos);
    EXPECT_NE(timedOut[0].find(" (UTC) (job timeout is "), std::string::npos);
}

// A job that someone still holds is passed over however long it has been idle.
TEST_F(JobManagerTest, HeldJobsAreNeverTimedOut)
{
    const std::string backup = CreateInternal(m_manager, m_factory, m_locks, kBackup);
    boost::shared_ptr<YJobBase> held = m_manager.GetJob(backup);
    // Far beyond the two seconds, so only the reference in "held" can be what keeps the job.
    TestClock::Advance(100000);
    m_manager.DestroyTimedOutJobs(m_factory, m_locks);
    EXPECT_TRUE(Exists(backup));
    EXPECT_FALSE(held->IsCancelled());
    // The clock is not moved again: holding the job did not restart its idle time, so the next run
    // takes it at once.
    held.reset();
    m_manager.DestroyTimedOutJobs(m_factory, m_locks);
    EXPECT_FALSE(Exists(backup));
}

// Idle time is measured on the monotonic clock, so setting the system time forward or back neither
// ends a job early nor keeps it longer.
TEST_F(JobManagerTest, WallClockChangesTimeNothingOut)
{
    const std::string backup = CreateInternal(m_manager, m_factory, m_locks, kBackup);
    TestClock::Wall() -= 3600;
    m_manager.DestroyTimedOutJobs(m_factory, m_locks);
    EXPECT_TRUE(Exists(backup));
    // Takes back the hour and adds a day: the wall clock ends 86400 seconds ahead of the start,
    // with no monotonic time passed.
    TestClock::Wall() += 3600 + 86400;
    m_manager.DestroyTimedOutJobs(m_factory, m_locks);
    EXPECT_TRUE(Exists(backup));
    // Two monotonic seconds are exactly the time-out, and the job goes.
    TestClock::Monotonic() += 2;
    m_manager.DestroyTimedOutJobs(m_factory, m_locks);
    EXPECT_FALSE(Exists(backup));
}

TEST_F(JobManagerTest, BadTimeoutFailsTheRunBeforeAnyJob)
{
    const std::string backup = CreateInternal(m_manager, m_factory, m_locks, kBackup);
    Zyn::Profile::Put<Zyn::YString>("configuration", "jobTimeout", "soon");
    // With a readable time-out this would be enough to destroy the backup, so its survival shows
    // that the run stopped before it.
    TestClock::Advance(100);
    EXPECT_TRUE(
        ZynTest::CatchYError([&] { m_manager.DestroyTimedOutJobs(m_factory, m_locks); }).raised);
    EXPECT_TRUE(Exists(backup));
    // Still one job: the failed run did not create the automatic listing job either.
    EXPECT_EQ(m_manager.GetJobMap().size(), 1u);
}

// A time-out under one second would make each run re-create the cached
// listing job again and again: refused with 58 before any job is examined.
TEST_F(JobManagerTest, TimeoutUnderOneSecondIsRefused)
{
    const std::string backup = CreateInternal(m_manager, m_factory, m_locks, kBackup);
    TestClock::Advance(100);
    // Both spellings are readable as a duration, so it is the zero length that is refused and not
    // the form.
    for (const char* timeout : {"0s", "0 seconds"})
    {
        SCOPED_TRACE(timeout);
        Zyn::Profile::Put<Zyn::YString>("configuration", "jobTimeout", timeout);
        const ZynTest::CaughtError error =
            ZynTest::CatchYError([&] { m_manager.DestroyTimedOutJobs(m_factory, m_locks); });
        EXPECT_EQ(error.code, 58u) << error.summary;
        // rfind with position 0 asks whether the text starts with this wording; what follows it is
        // left open.
        EXPECT_EQ(error.info.rfind("jobTimeout must be at least one second", 0), 0u) << error.info;
        EXPECT_TRUE(Exists(backup));
        EXPECT_EQ(m_manager.GetJobMap().size(), 1u);
    }
    // One second is the least: the run destroys the idle job and creates the
    // automatic listing job, which it does not examine in the same run.
    Zyn::Profile::Put<Zyn::YString>("configuration", "jobTimeout", "1s");
    m_manager.DestroyTimedOutJobs(m_factory, m_locks);
    EXPECT_FALSE(Exists(backup));
    // The backup went and the listing job came, so the count is one again but for another job.
    EXPECT_EQ(m_manager.GetJobMap().size(), 1u);
}

// Peer text in the lookup errors and their log lines stays on its line.
TEST_F(JobManagerTest, PeerTextStaysOnItsLine)
{
    ZynTest::ScopedRecordingLogger logger({510});
    // The id holds a real line break. The error must show it as a backslash and an "n", which is
    // what the doubled backslash below stands for.
    const ZynTest::CaughtError lookup =
        ZynTest::CatchYError([&] { m_manager.GetJob("j1\n12:00:00 forged"); });
    EXPECT_EQ(lookup.code, 513u);
    EXPECT_EQ(lookup.info, "Could not find requested job id: j1\\n12:00:00 forged");
    const ZynTest::CaughtError destroy =
        ZynTest::CatchYError([&] { m_manager.DestroyJob("j1\r\nforged"); });
    EXPECT_EQ(destroy.info, "Cannot find job id for removal: j1\\r\\nforged");
    // An existing job is needed for the next two errors, which come from running a command on it
    // and not from the manager.
    const std::string id =
        CreateInternal(m_manager, m_factory, m_locks, R"({"type":"restore","client_id":"c"})");
    const boost::shared_ptr<YJobBase> job = m_manager.GetJob(id);
    const ZynTest::CaughtError method =
        ZynTest::CatchYError([&] { RunCommand(*job, "job_x\nforged"); });
    EXPECT_EQ(method.code, 182u);
    EXPECT_EQ(method.info, "Invalid command job_x\\nforged");
    // The method is known this time, and the line break is in a parameter.
    const ZynTest::CaughtError object = ZynTest::CatchYError(
        [&] { RunCommand(*job, "object_close", R"({"object_id":"o\nforged"})"); });
    EXPECT_EQ(object.code, 182u);
    EXPECT_EQ(object.info, "object command found unknown object_id 'o\\nforged'");
    // A break that got through unescaped would stand right before "forged" in the recorded text.
    for (const Zyn::YString& line : logger->Lines())
        EXPECT_EQ(line.find("\nforged"), std::string::npos) << line;
    // The escaped form has to be there, otherwise the loop above might have had no such line to
    // look at.
    EXPECT_FALSE(logger->LinesContaining("\\nforged").empty());
}

// A NUL in a job path's name is kept by the JSON layer, so the job path
// check refuses it rather than naming another entry.
TEST(PeerInput, NulInASelectionIsRefused)
{
    const Zyn::JSON::YObject params(Zyn::YString(
        R"({"path":{"components":[{"class_id":1538,"subclass_id":0,"name":"d\u0000x"}]}})"));
    const ZynTest::CaughtError error =
        ZynTest::CatchYError([&] { params.Get<Backup::YJobPath>("path", 15); });
    EXPECT_EQ(error.code, 58u) << error.summary;
    // The name is quoted with the NUL written out as \x00, so the reader sees the whole name and
    // not just the "d" before it.
    EXPECT_NE(error.info.find("name \"d\\x00x\""), std::string::npos) << error.info;
}

// Covers the empty manager first, then one job that is dumped, destroyed while held and looked up
// again.
TEST_F(JobManagerTest, LookupErrorsAndDumps)
{
    // With no jobs the short dump says so in words, while the long one is an empty string.
    EXPECT_EQ(std::string(m_manager.LogDumpShortString()), "YJobManager Jobs: {none}");
    EXPECT_EQ(std::string(m_manager.LogDumpString()), "");
    ZynTest::CaughtError error = ZynTest::ExpectYError([&] { m_manager.GetJob("j99"); });
    EXPECT_EQ(error.code, 513u);
    EXPECT_EQ(error.info, "Could not find requested job id: j99");
    // Same code as the failed look-up but another text, so the log tells the two calls apart.
    error = ZynTest::ExpectYError([&] { m_manager.DestroyJob("j99"); });
    EXPECT_EQ(error.code, 513u);
    EXPECT_EQ(error.info, "Cannot find job id for removal: j99");
    const std::string backup = CreateInternal(m_manager, m_factory, m_locks, kBackup);
    boost::shared_ptr<YJobBase> job = m_manager.GetJob(backup);
    // The expected text is built with the job's own output operator, so the check does not depend
    // on what a job prints about itself.
    Zyn::YStream details;
    details << *job;
    // The count of 3 includes the reference in "job"; one more copy held here would change the
    // line.
    EXPECT_EQ(std::string(m_manager.LogDumpShortString()),
              "YJobManager Jobs: \njob id: " + backup +
                  " use count:3 details: " + std::string(Zyn::YString(details)));
    const std::string full = m_manager.LogDumpString();
    // Compared only up to the session time, since the value after it differs from run to run.
    EXPECT_EQ(full.rfind("LogDump for Job id: " + backup + "\n\tJob id: " + backup +
                             "\n\tJob type: 0\n\tJob session time: ",
                         0),
              0u)
        << full;
    EXPECT_NE(full.find("\n\tSelected objects:"), std::string::npos);
    EXPECT_NE(full.back(), '\t');
    m_manager.DestroyJob(backup);
    // The reference outlives the removal: the object is still there and marked as cancelled, but
    // its id is no longer found.
    EXPECT_TRUE(job->IsCancelled());
    EXPECT_EQ(ZynTest::CatchYError([&] { m_manager.GetJob(backup); }).code, 513u);
}

// Destroys a manager while another thread still uses one of its jobs, then compares the
// destructor's log lines with the order expected.
TEST(JobManagerShutdown, HeldJobIsCancelledOnceAndIdleOnesGoInByteOrder)
{
    // The factory and the locks are made outside the inner block, so they are still there when the
    // manager's destructor runs at its end.
    YClassFactory factory;
    YObjectLockManager locks;
    ZynTest::ScopedRecordingLogger logger({510});
    std::vector<std::string> ids;
    std::atomic<unsigned int> lateCode(0);
    std::atomic<unsigned int> lateCreateCode(0);
    // Declared outside the block as well, because the thread can only be joined after the
    // destructor that it keeps waiting.
    std::thread holder;
    {
        YJobManager manager;
        // Eleven jobs, because a two-digit number is needed for byte order to differ from numeric
        // order.
        for (int i = 0; i < 11; ++i)
            ids.push_back(CreateInternal(manager, factory, locks, kBackup));
        // Keep j2, j3 and j10: by bytes j10 comes first.
        for (std::size_t i = 0; i < ids.size(); ++i)
            if (i != 2 && i != 3 && i != 10)
                manager.DestroyJob(ids[i]);
        boost::shared_ptr<YJobBase> held = manager.GetJob(ids[3]);
        // The thread gets its own copy of "held" and the id of a job that nobody holds. The lambda
        // is mutable so that it can give up its copy at the end.
        holder = std::thread([&manager, &factory, &locks, &lateCode, &lateCreateCode, held,
                              keep = ids[2]]() mutable {
            // The cancellation is the signal that the destructor has started; nothing else in this
            // test cancels the held job.
            while (!held->IsCancelled())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // The job behind "keep" may still exist, but during shutdown the look-up fails with
            // 515 and not with the 513 of an unknown id.
            lateCode = ZynTest::CatchYError([&] { manager.GetJob(keep); }).code;
            lateCreateCode = ZynTest::CatchYError([&] {
                                 CreateInternal(manager, factory, locks, kBackup);
                             }).code;
            // Keeps the job a little longer after the cancellation, so the destructor really has
            // to wait for it. The manager is used by reference here, which works only because of
            // that wait.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            held.reset();
        });
        // From here on the thread is the only one outside the manager that holds the job.
        held.reset();
    }
    holder.join();
    EXPECT_EQ(lateCode.load(), 515u);
    EXPECT_EQ(lateCreateCode.load(), 515u);
    std::vector<std::string> shutdown;
    for (const Zyn::YString& line : logger->Lines())
    {
        // Keeps the text from this word on and cuts the last character of the line, so that it
        // compares equal to the plain texts below.
        const std::string::size_type at = line.find("YJobManager destruct");
        if (at != std::string::npos)
            shutdown.push_back(line.substr(at, line.size() - at - 1));
    }
    // ids[10] ("j10" or like) sorts before ids[2] and ids[3] by bytes.
    std::vector<std::string> order = {ids[2], ids[3], ids[10]};
    // For example "j10" comes before "j2", and "j2" before "j3", because "1" is less than "2" as a
    // byte.
    std::sort(order.begin(), order.end());
    std::vector<std::string> expected;
    for (const std::string& id : order)
    {
        // Only the held job gets a cancelling line, and it comes right before its own destroying
        // line.
        if (id == ids[3])
            expected.push_back("YJobManager destructor cancelling job: " + id);
        expected.push_back("YJobManager destructor destroying job: " + id);
    }
    // Last of the lines, after the held job has been given back and destroyed.
    expected.push_back("YJobManager destructing cleanly");
    EXPECT_EQ(shutdown, expected);
    // The one late creation tried by the thread is logged once.
    EXPECT_EQ(
        logger->LinesContaining("Cannot create job because the agent is shutting down.").size(),
        1u);
}
// Eight request tasks act as sessions: they create jobs of every kind, select,
// begin and destroy them, while the cleanup runs every 100 ms with a time-out
// of one second, for ten seconds. Only the refusals a busy agent gives are
// expected, and every lock is given back in the end.
TEST(JobManagerStress, SessionsAndCleanupRace)
{
    // Idle time runs on the real clock in this test, so one second lets jobs time out several
    // times within the ten.
    Zyn::Profile::Put<Zyn::YString>("configuration", "jobTimeout", "1s");
    Zyn::Thread::InitializeTaskLayer();
    Kind osFilters = MakeKind("Os Filters", 1815, 33);
    osFilters.flags = 8;
    // The selections below name "Alpha" and an entry under "File Systems"; the kinds here have the
    // same class and subclass ids, so those paths can be resolved.
    YTestClassFactory factory({MakeKind("Alpha", 1815, 40),
                               MakeKind("File Systems", 1814, 7, VISIBLE, {MakeKind("", 1538, 0)}),
                               osFilters});
    // Outside the block, so that it can be asked for leftover locks once the manager is gone.
    YObjectLockManager locks;
    std::atomic<bool> stop(false);
    std::atomic<unsigned long> rounds(0);
    std::atomic<unsigned long> begun(0);
    std::atomic<unsigned int> unexpected(0);
    {
        YJobManager manager;
        // One session's loop. It uses the manager and the counters by reference, so the tasks have
        // to be joined before the block ends.
        const auto session = [&](unsigned int index) {
            const char* const types[] = {"backup", "restore", "listing"};
            for (unsigned int n = 0; !stop.load(); ++n)
            {
                // The index shifts the start, so the sessions are not all on the same type: with n
                // = 0, session 0 makes a backup and session 1 a restore.
                const std::string type = types[(n + index) % 3];
                // An odd sum selects "Alpha", which the sessions compete for; an even one selects
                // a directory of their own, such as "home3" for session 3.
                const std::string selection =
                    (n + index) % 2
                        ? R"([{"components":[{"class_id":1815,"subclass_id":40,"name":"Alpha"}]}])"
                        : R"([{"components":[{"class_id":1814,"subclass_id":7,"name":"File Systems"},{"class_id":1538,"subclass_id":0,"name":"home)" +
                              std::to_string(index) + R"("}]}])";
                try
                {
                    // With n = 0, 4, 8 and so on force_create is true; in the other rounds a
                    // listing request may be given a job that another session is using.
                    const std::string id = CreateInternal(
                        manager, factory, locks,
                        R"({"type":")" + type + R"(","client_id":"s)" + std::to_string(index) +
                            R"(","snapshot_type":"full","force_create":)" +
                            (n % 4 ? "false" : "true") + "}");
                    {
                        // The inner block drops the reference before the job is destroyed or left
                        // to the cleanup, which passes over held jobs.
                        boost::shared_ptr<YJobBase> job = manager.GetJob(id);
                        for (const auto& method :
                             {"job_selections_set", "job_begin", "job_selections_get"})
                        {
                            // Caught for each command, so a refused selection does not keep the
                            // next commands from being tried.
                            try
                            {
                                RunCommand(*job, method,
                                           std::string(R"({"selections":)") + selection + "}");
                                // Counted only when the command returned without an error.
                                if (std::string(method) == "job_begin")
                                    ++begun;
                            }
                            catch (const Zyn::Exception::YError& error)
                            {
                                const unsigned int code = error.GetCcode();
                                // These two codes are accepted because the sessions get in each
                                // other's way; another code counts as a fault.
                                if (code != 58 && code != 311)
                                    ++unexpected;
                            }
                        }
                    }
                    // Every third round leaves its job behind, so the cleanup has idle jobs to
                    // time out while the sessions go on.
                    if (n % 3 != 0)
                        manager.DestroyJob(id);
                }
                catch (const Zyn::Exception::YError& error)
                {
                    // A job timed out or destroyed by the cleanup meanwhile.
                    if (error.GetCcode() != 513)
                        ++unexpected;
                }
                ++rounds;
            }
        };
        std::vector<boost::shared_ptr<Zyn::Thread::YTask>> tasks;
        Zyn::Thread::YTask::Param param;
        param.taskManager = Zyn::Thread::GetGlobalTaskManager();
        // The index is captured by value because the loop variable changes while the tasks are
        // already running.
        for (unsigned int i = 0; i < 8; ++i)
            tasks.push_back(Zyn::Thread::YTask::Submit(
                "Session reply handler", [&session, i] { session(i); }, param));
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end)
        {
            // Runs on the test's own thread, at the same time as the eight sessions.
            manager.DestroyTimedOutJobs(factory, locks);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // Set before the joins: the sessions look at it once a round and would otherwise not end.
        stop = true;
        for (const auto& task : tasks)
            task->Join(Zyn::Time::YDuration::Zero());
    }
    EXPECT_EQ(unexpected.load(), 0u);
    // Together with the count below this shows that work was really done; without it a run that
    // achieved nothing would pass.
    EXPECT_GT(rounds.load(), 8u);
    EXPECT_GT(begun.load(), 0u);
    // The manager and its jobs are gone by now, so a lock still counted here would have been left
    // behind by one of them.
    EXPECT_EQ(locks.LockedObjectCount(), 0u);
    EXPECT_EQ(std::string(locks.LogDumpString()), "YObjectLockManager locks: {none}");
    // Comes last, after the tasks are joined and the manager that used the task layer is
    // destroyed.
    Zyn::Thread::DeinitializeTaskLayer();
}
} // namespace
