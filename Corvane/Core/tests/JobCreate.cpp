// "job_create": its refusals, the job kinds it makes, the warm listing job
// it shares, and what it asks of the requesting session.
#include "Corvane/Core/YJobManager.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <string>
#include <vector>

#include "Corvane/Core/YJobBase.h"
#include "Corvane/Core/YObjectLockManager.h"
#include "JobTestSupport.h"
#include "Zyn/IO/YSession.h"
#include "Zyn/Thread/Thread.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/RecordingLogger.h"

namespace
{
using namespace JobTest;

// The session side of job creation for sessions the test names: the
// authenticated ones are those listed; a password's clear text is its
// "cipher_text" member with the "iv" member left out.
class TestSessionSupport : public IJobCreationSession
{
public:
    // Keeps plain pointers, so the test has to hold the sessions for as long as requests are made
    // with them.
    explicit TestSessionSupport(std::vector<Zyn::IO::YSession*> authenticated)
        : m_authenticated(std::move(authenticated))
    {
    }
    // Compares addresses: a second session built in the same way is still a stranger.
    bool IsAuthenticated(Zyn::IO::YSession& session) const override
    {
        for (Zyn::IO::YSession* known : m_authenticated)
            if (known == &session)
                return true;
        return false;
    }
    Zyn::YString DecryptString(Zyn::IO::YSession&,
                               const Zyn::JSON::YObject& encrypted) const override
    {
        // The value is read and dropped. Two requests that differ only in "iv" therefore give the
        // same clear text, which the sharing check on passwords relies on.
        encrypted.Get<Zyn::YString>("iv", 15);
        return encrypted.Get<Zyn::YString>("cipher_text", 15);
    }
    // A fixed number, so that the test can look for "client pid: 4242" in the log line of a
    // session request.
    unsigned int GetClientPid(Zyn::IO::YSession&) const override { return 4242; }

private:
    std::vector<Zyn::IO::YSession*> m_authenticated;
};

// The session gets an empty request handler: the tests only pass it to CreateJob as the requester
// and send nothing through it.
boost::shared_ptr<Zyn::IO::YSession> MakeSession()
{
    return boost::make_shared<Zyn::IO::YSession>(Zyn::IO::YSession::RequestHandler(),
                                                 Zyn::Thread::GetGlobalTaskManager());
}

// Each test gets its own manager, so the job map starts empty and no cached listing job is carried
// over from another test.
class JobCreateTest : public ::testing::Test
{
protected:
    // Without a session the request counts as one made inside the agent. A refusal leaves here as
    // an exception, so a returned command has its reply filled in.
    Command Create(const std::string& params, Zyn::IO::YSession* session = nullptr)
    {
        Command command = CreateRequest(params);
        m_manager.CreateJob(m_factory, m_locks, session, command.request, command.reply);
        return command;
    }
    // Reads the id from the reply, as a client would, and not from the manager's map.
    std::string IdOf(const Command& command)
    {
        return command.reply->GetReplyResult<Zyn::YString>("job_id");
    }
    unsigned long long TimeOf(const Command& command)
    {
        return command.reply->GetReplyResult<unsigned long long>("session_time");
    }

    // The factory and the lock manager stand before the manager, so they are destroyed after it
    // and are still there while it takes its jobs down.
    YClassFactory m_factory;
    YObjectLockManager m_locks;
    YJobManager m_manager;
};

// Runs a table of bad requests through job creation and checks the code, the text and that no job
// is left behind. The accepted edge values follow at the end.
TEST_F(JobCreateTest, Refusals)
{
    // No session support is set in this test, so even a complete backup request on this session is
    // refused with 212.
    boost::shared_ptr<Zyn::IO::YSession> plain = MakeSession();
    struct Case
    {
        std::string params;
        // Null stands for a request made inside the agent.
        Zyn::IO::YSession* session;
        unsigned int code;
        // An empty text means that only the code is compared.
        std::string text;
    };
    // One character over the limit: 201 is refused here, and 200 is accepted at the end of the
    // test.
    const std::string longId(201, 'x');
    // Most rows change one thing in an otherwise good request. The values are case-sensitive:
    // "Backup" is a bad type and "FULL" a bad snapshot type. A missing field gives 59, while an
    // empty client id is present but bad and gives 58.
    const std::vector<Case> cases = {
        {R"({"type":"backup","client_id":"c","snapshot_type":"full"})", plain.get(), 212,
         "session is not an instance of YAuthConnectionSession"},
        {R"({"type":"Backup","client_id":"c"})", nullptr, 58, "bad job type Backup"},
        {R"({"type":"backup","client_id":"c"})", nullptr, 59,
         "Required field missing snapshot_type"},
        {R"({"type":"backup","client_id":"c","snapshot_type":"FULL"})", nullptr, 182,
         "backup snapshot_type has invalid value FULL"},
        {R"({"client_id":"c"})", nullptr, 59, "Required field missing type"},
        {R"({"type":"listing"})", nullptr, 59, "Required field missing client_id"},
        {R"({"type":"listing","client_id":""})", nullptr, 58, "bad client_id "},
        {R"({"type":"listing","client_id":")" + longId + "\"}", nullptr, 58,
         "bad client_id " + longId},
        {R"({"type":"restore","client_id":"a/b"})", nullptr, 58, "bad client_id a/b"},
        {R"({"type":"restore","client_id":"a=b"})", nullptr, 58, "bad client_id a=b"},
        {R"({"type":"restore","client_id":"[x]"})", nullptr, 58, "bad client_id [x]"},
        // Peer text in an error text is in its printable form: a line break
        // never starts a line of the log.
        {R"({"type":"restore","client_id":"a\nb"})", nullptr, 58, "bad client_id a\\nb"},
        {R"({"type":"Backup\n12:00:00 forged","client_id":"c"})", nullptr, 58,
         "bad job type Backup\\n12:00:00 forged"},
        {R"({"type":"backup","client_id":"c","snapshot_type":"full\r\u0001"})", nullptr, 182,
         "backup snapshot_type has invalid value full\\r\\x01"},
        // What the profile cannot hold as a [fileStores] key, where a moved
        // database is recorded under the client id.
        {R"({"type":"restore","client_id":"a;b"})", nullptr, 58, "bad client_id a;b"},
        {R"({"type":"restore","client_id":"a#b"})", nullptr, 58, "bad client_id a#b"},
        {R"({"type":"restore","client_id":" a"})", nullptr, 58, "bad client_id  a"},
        {R"({"type":"restore","client_id":"\ta"})", nullptr, 58, "bad client_id \\ta"},
        {R"({"type":"restore","client_id":"a\u0000b"})", nullptr, 58, "bad client_id a\\x00b"},
        // A password in a request made inside the agent cannot be read.
        {R"({"type":"restore","client_id":"c","job_options":{"sql_password":{"iv":"1","cipher_text":"s"}}})",
         nullptr, 58, "A request made inside the agent cannot carry a password"},
        {R"({"type":"listing","client_id":"c","job_options":"x"})", nullptr, 58, ""},
        {R"({"type":"listing","client_id":"c","force_create":{}})", nullptr, 164, ""},
    };
    for (const Case& c : cases)
    {
        // Names the failing row by its parameters, since the rows share the checks below.
        SCOPED_TRACE(c.params);
        const ZynTest::CaughtError error =
            ZynTest::ExpectYError([&] { Create(c.params, c.session); });
        EXPECT_EQ(error.code, c.code) << error.info;
        if (!c.text.empty())
        {
            EXPECT_EQ(error.info, c.text);
        }
        // Checked after each row, so a job left by a refused request shows up at the row that made
        // it.
        EXPECT_TRUE(m_manager.GetJobMap().empty());
    }
    // The longest client id accepted, and the internal one.
    EXPECT_EQ(m_manager
                  .GetJob(IdOf(
                      Create(R"({"type":"restore","client_id":")" + std::string(200, 'x') + "\"}")))
                  ->GetClientId()
                  .size(),
              200u);
    // Square brackets are refused in "[x]" above; this exact name is the exception, as the manager
    // gives it to its own listing job.
    EXPECT_NO_THROW(Create(R"({"type":"restore","client_id":"[Automatic Listing Job]"})"));
}

TEST_F(JobCreateTest, KindsAndLogLines)
{
    // Set up before the first request, so that the lines written during creation are recorded.
    ZynTest::ScopedRecordingLogger logger({510});
    const Command backup =
        Create(R"({"type":"backup","client_id":"c","snapshot_type":"incremental"})");
    const std::string id = IdOf(backup);
    const boost::shared_ptr<YJobBase> job = m_manager.GetJob(id);
    EXPECT_TRUE(job->IsBackup());
    // "incremental" is accepted as a value, but the job just created reports the full mode.
    EXPECT_EQ(job->GetSnapshotType(), YJobBase::SNAP_MODE_FULL);
    // The reply carries the job's own session time, not a second reading of the clock.
    EXPECT_EQ(TimeOf(backup), job->GetSessionTime());
    EXPECT_EQ(logger
                  ->LinesContaining("---------------- backup job created jobId: " + id +
                                    " ----------------")
                  .size(),
              1u);
    // The ending "from an internal request" comes from the null session; a session request names
    // the client instead.
    EXPECT_EQ(logger
                  ->LinesContaining("Processed job_create for backup job with jobId: " + id +
                                    " from an internal request.")
                  .size(),
              1u);
    // The unknown option "other" does not make the request fail, and the user name beside it still
    // reaches the job.
    const std::string restore = IdOf(Create(R"({"type":"restore","client_id":"c",
        "job_options":{"sql_username":"sa","other":1}})"));
    EXPECT_TRUE(m_manager.GetJob(restore)->IsRestore());
    EXPECT_EQ(std::string(m_manager.GetJob(restore)->GetSqlUsername()), "sa");
    const std::string listing = IdOf(Create(R"({"type":"listing","client_id":"c"})"));
    EXPECT_TRUE(m_manager.GetJob(listing)->IsListing());
    // A listing job writes no "job created" line and is begun at once.
    EXPECT_TRUE(logger->LinesContaining("listing job created").empty());
    // The test sends no job_begin, so this line can only come from the creation itself.
    EXPECT_EQ(logger->LinesContaining("Processing job_begin for listing job").size(), 1u);
}

// Walks through what decides whether a listing request gets the cached job: its options,
// force_create, and whether that job still exists.
TEST_F(JobCreateTest, ListingJobsAreShared)
{
    ZynTest::ScopedRecordingLogger logger({510});
    const Command first =
        Create(R"({"type":"listing","client_id":"c","job_options":{"a":1,"b":"x"}})");
    // Differs from the first request in the client id and in the order of the options. Neither
    // matters: the options are compared by content.
    const Command second =
        Create(R"({"type":"listing","client_id":"d","job_options":{"b":"x","a":1}})");
    EXPECT_EQ(IdOf(first), IdOf(second));
    EXPECT_EQ(TimeOf(first), TimeOf(second));
    // The shared job keeps the client id of the request that made it, although "d" is now using it
    // too.
    EXPECT_EQ(std::string(m_manager.GetJob(IdOf(first))->GetClientId()), "c");
    // Two requests but one creation line: handing out the cached job does not write it again.
    EXPECT_EQ(logger->LinesContaining("Processed job_create for listing").size(), 1u);
    // Another value: another job.
    const Command other =
        Create(R"({"type":"listing","client_id":"c","job_options":{"a":2,"b":"x"}})");
    // Only "a" went from 1 to 2, which is enough for a separate job.
    EXPECT_NE(IdOf(other), IdOf(first));
    // Forced: a new job that becomes the cached one.
    const Command forced = Create(
        R"({"type":"listing","client_id":"c","job_options":{"a":2,"b":"x"},"force_create":true})");
    EXPECT_NE(IdOf(forced), IdOf(other));
    const Command third =
        Create(R"({"type":"listing","client_id":"c","job_options":{"a":2,"b":"x"}})");
    // The options match both the earlier job and the forced one; the forced one is handed out
    // because it took the other's place in the cache.
    EXPECT_EQ(IdOf(third), IdOf(forced));
    // {} and no options are the same request.
    const Command empty = Create(R"({"type":"listing","client_id":"c"})");
    const Command braces = Create(R"({"type":"listing","client_id":"c","job_options":{}})");
    EXPECT_EQ(IdOf(empty), IdOf(braces));
    // The cached job destroyed meanwhile: a new one after the failed look-up.
    m_manager.DestroyJob(IdOf(braces));
    const Command renewed = Create(R"({"type":"listing","client_id":"c"})");
    EXPECT_NE(IdOf(renewed), IdOf(braces));
    // The cache still named the destroyed job. Its failed look-up is logged once and does not
    // reach the requester, who gets a new job.
    EXPECT_EQ(logger->LinesContaining("Could not find requested job id: " + IdOf(braces)).size(),
              1u);
}

// Covers requests that come from a session: who may make them, how passwords affect sharing, and
// that the clear password stays out of the log and the dumps.
TEST_F(JobCreateTest, SessionRequestsAndPasswords)
{
    boost::shared_ptr<Zyn::IO::YSession> session = MakeSession();
    // Left out of the list given to the session support, so it is not authenticated.
    boost::shared_ptr<Zyn::IO::YSession> stranger = MakeSession();
    m_manager.SetSessionSupport(
        boost::make_shared<TestSessionSupport>(std::vector<Zyn::IO::YSession*>{session.get()}));
    // A text that nothing else would write, so finding it in a line or a dump can only mean the
    // password itself.
    const std::string password = "Clear-Password-Text-77";
    std::vector<unsigned int> types;
    for (unsigned int type = 0; type < 64; ++type)
        types.push_back(type);
    // The end is included: 0x2000000 to 0x2000032 is 51 types, which with the 64 above makes 115.
    for (unsigned int type = 0x2000000; type <= 0x2000032; ++type)
        types.push_back(type);
    // Starts with no message enabled; the types are switched on one by one below, so that a
    // password in one of their lines would be recorded.
    ZynTest::ScopedRecordingLogger logger({});
    for (unsigned int type : types)
        Zyn::Log::GetGlobalRegistrar().EnableMessage(type);
    Zyn::Log::GetGlobalRegistrar().EnableMessage(510);

    // Builds the same request with a chosen "iv", keeping the user name and password as they are.
    const auto options = [&](const std::string& iv) {
        return R"({"type":"listing","client_id":"c","job_options":{"sql_username":"sa",)"
               R"("sql_password":{"iv":")" +
               iv + R"(","cipher_text":")" + password + "\"}}}";
    };
    const Command first = Create(options("iv-1"), session.get());
    const Command second = Create(options("iv-2"), session.get());
    // The encrypted objects differ, iv-1 against iv-2, but their clear text is the same. Sharing
    // goes by the decrypted password.
    EXPECT_EQ(IdOf(first), IdOf(second));
    EXPECT_EQ(std::string(m_manager.GetJob(IdOf(first))->GetSqlUsername()), "sa");
    // The client ip is blank because this session has no connection behind it; the pid is the
    // fixed one of the test support.
    EXPECT_EQ(logger
                  ->LinesContaining("Processed job_create for listing job with jobId: " +
                                    IdOf(first) + " sessionTime: " + std::to_string(TimeOf(first)) +
                                    " (client ip:  client id: c client pid: 4242)")
                  .size(),
              1u);
    // Another password: another job.
    const std::string otherPassword = R"({"type":"listing","client_id":"c","job_options":{)"
                                      R"("sql_username":"sa","sql_password":{"iv":"iv-1",)"
                                      R"("cipher_text":"other"}}})";
    // This request has the "iv" of the first one, so the password alone makes the difference.
    EXPECT_NE(IdOf(Create(otherPassword, session.get())), IdOf(first));
    // These options have already been served to the authenticated session, yet the stranger is
    // refused with 212 and not given a shared job.
    EXPECT_EQ(ZynTest::CatchYError([&] { Create(options("iv-1"), stranger.get()); }).code, 212u);

    // The automatic job re-made from cached options keeps serving them.
    m_manager.DestroyJob(IdOf(first));
    // No request is at hand here, so the job is made from the options kept in the cache, the
    // decrypted password among them.
    m_manager.CreateAutomaticListingJob(m_factory, m_locks);
    const std::string again = IdOf(Create(otherPassword, session.get()));
    // Made a second time while the job behind "again" still exists, to show that the new automatic
    // job replaces it in the cache.
    m_manager.CreateAutomaticListingJob(m_factory, m_locks);
    const auto jobs = m_manager.GetJobMap();
    // The map is ordered by id, and the last entry is taken for the newest job; the client id
    // check below confirms that it is the automatic one.
    const std::string automatic = jobs.rbegin()->first;
    EXPECT_EQ(std::string(jobs.rbegin()->second->GetClientId()), "[Automatic Listing Job]");
    // The request carries its password in encrypted form and still matches the job made from the
    // cached options.
    EXPECT_EQ(IdOf(Create(otherPassword, session.get())), automatic);
    EXPECT_NE(again, automatic);

    // Taken while jobs made with a password are still in the map, so both dumps have something
    // they could give away.
    const std::string dumps =
        std::string(m_manager.LogDumpString()) + std::string(m_manager.LogDumpShortString());
    EXPECT_EQ(dumps.find(password), std::string::npos);
    for (const Zyn::YString& line : logger->Lines())
        EXPECT_EQ(line.find(password), std::string::npos) << line;
    // Guards the search above: with hardly a line recorded it would pass without proving anything.
    EXPECT_GT(logger->Lines().size(), 10u);
    // The registrar is global, so types left enabled would stay on for the tests that run after
    // this one.
    for (unsigned int type : types)
        Zyn::Log::GetGlobalRegistrar().DisableMessage(type);
    Zyn::Log::GetGlobalRegistrar().DisableMessage(510);
}
} // namespace
