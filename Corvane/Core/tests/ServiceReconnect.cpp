// The reconnect manager between real sessions on loopback and a test
// handler: the command sequence of one session id across reconnections
// (run, replay, 519, attach, 66, a replayed error), an attach waiting for a
// running command, queued requests that hold no worker, a cancelled queued
// request, a reply given later on another thread, and the purge.
#include "Corvane/Core/YReconnectManager.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Thread/TaskLayer.h"
#include "Zyn/Thread/Thread.h"
#include "libzyn/Zyn/IO/tests/SessionTestSupport.h"

#include "ServiceTestSupport.h"

#include "ZynTest/ExpectYError.h"

namespace
{
using Zyn::IO::YCommand;
using Zyn::IO::YIo;
using Zyn::IO::YSession;

// A server session that hands the peer's cancels to the manager, as the
// agent's authenticated session does.
class ReconnectSession : public YSession
{
public:
    explicit ReconnectSession(YReconnectManager& manager)
        : YSession(
              [&manager](YSession* session, const YCommand::Ptr& request) {
                  return manager.RequestHandler(session, request);
              },
              Zyn::Thread::GetGlobalTaskManager())
        , m_manager(manager)
    {
    }
    ~ReconnectSession() override { Release(); }

protected:
    void HandleCancelHook(const YCommand::Ptr& cancel) override
    {
        m_manager.CancelQueued(this, cancel->GetCommandId());
    }

private:
    YReconnectManager& m_manager;
};

struct RunRecord
{
    std::string sessionId;
    std::string method;
    unsigned long long commandId;
};

struct Outcome
{
    unsigned int code = 0;
    Zyn::JSON::YObject result;
    std::string sessionId;
};

class ReconnectTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // More workers than the slow commands below hold, fewer than the
        // requests queued behind them.
        Zyn::Thread::YTaskManager::Param param = Zyn::Thread::GetMasterTaskManagerParam();
        param.maxThreadCount = 8;
        param.strictThreadMaximum = true;
        Zyn::Thread::InitializeTaskLayer(param);
        m_service.reset(new Zyn::IO::YService());
        m_service->Initialize(2);
        m_manager.reset(
            new YReconnectManager([this](YSession* session, const YCommand::Ptr& request) {
                return Handle(session, request);
            }));
    }

    void TearDown() override
    {
        for (auto& pair : m_connections)
        {
            pair.second->Release();
            pair.first->Release();
        }
        for (std::thread& thread : m_threads)
            thread.join();
        m_manager.reset();
        m_connections.clear();
        m_service.reset();
        Zyn::Thread::DeinitializeTaskLayer();
    }

    // The test handler: "run" answers at once with its place in the run log,
    // "slow" after params.ms, "fail" raises 77, "later" gives its reply from
    // another thread after params.ms.
    YCommand::Ptr Handle(YSession* session, const YCommand::Ptr& request)
    {
        const std::string method = request->GetMethod();
        unsigned long long index = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            index = m_runs.size();
            m_runs.push_back(RunRecord{session->GetSessionId(), method,
                                       std::stoull(std::string(request->GetCommandId()))});
        }
        if (method == "slow")
            Zyn::Thread::TerminateCheckSleep(Zyn::Time::YDuration(
                Zyn::Time::PRECISION_MILLISECOND, request->GetRequestParam<unsigned int>("ms")));
        if (method == "fail")
            throw Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, 510, 77,
                                             __LINE__, "test", "Handle", "failed on purpose");
        if (method == "later")
        {
            const unsigned int ms = request->GetRequestParam<unsigned int>("ms");
            YDeferredReply::Ptr deferred = YDeferredReply::Create(
                request,
                m_manager->MakeDeferredCompletion(
                    session, request, [](const YCommand::Ptr&, const YCommand::Ptr& reply) {
                        reply->SetReplyResult<bool>("finished", true);
                    }));
            std::lock_guard<std::mutex> lock(m_mutex);
            m_threads.emplace_back([deferred, ms, index]() {
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                const YCommand::Ptr reply = YCommand::CreateReply(deferred->GetRequest(), true);
                reply->SetReplyResult<unsigned long long>("run", index);
                deferred->Complete(reply);
            });
            return YCommand::Ptr();
        }
        const YCommand::Ptr reply = YCommand::CreateReply(request, true);
        reply->SetReplyResult<unsigned long long>("run", index);
        return reply;
    }

    // A new connection: its server session and its client session.
    // With inlineRequests the server session hands requests over in the
    // order of the wire, as the agent's sessions do.
    size_t Connect(bool inlineRequests = false)
    {
        std::pair<boost::shared_ptr<YIo>, boost::shared_ptr<YIo>> pair =
            SessionTest::ConnectedPair(*m_service, false);
        boost::shared_ptr<ReconnectSession> server =
            boost::make_shared<ReconnectSession>(*m_manager);
        server->SetInlineRequests(inlineRequests);
        server->Allocate(pair.first);
        boost::shared_ptr<YSession> client =
            SessionTest::Bind(pair.second, YSession::RequestHandler());
        m_connections.emplace_back(server, client);
        return m_connections.size() - 1;
    }

    YSession& Client(size_t connection) { return *m_connections.at(connection).second; }
    YSession& Server(size_t connection) { return *m_connections.at(connection).first; }

    static YCommand::Ptr Request(const std::string& method, const Zyn::JSON::YObject& params)
    {
        YCommand::Ptr request = YCommand::CreateRequest(method);
        request->Set<Zyn::JSON::YObject>("params", Zyn::JSON::YObject(params));
        return request;
    }

    Outcome Call(size_t connection, const std::string& method, unsigned int id,
                 const Zyn::JSON::YObject& params = Zyn::JSON::YObject())
    {
        YCommand::Ptr request = Request(method, params);
        Client(connection).SetNextCommandId(id);
        Outcome outcome;
        const ZynTest::CaughtError error = ZynTest::CatchYError([&]() {
            Client(connection)
                .ProcessRequest(request, IoTest::Ms(30000), YSession::ReplyCallback());
        });
        outcome.code = error.code;
        if (request->FindOpt("result") && request->FindOpt("result")->IsObject())
            outcome.result = request->Get<Zyn::JSON::YObject>("result", 15);
        outcome.sessionId = request->GetOpt<Zyn::YString>("session_id", Zyn::YString());
        return outcome;
    }

    // The session id of the new record.
    std::string Register(size_t connection, unsigned int pid)
    {
        Zyn::JSON::YObject params;
        params.Set<unsigned int>("pid", pid);
        const Outcome outcome = Call(connection, "reconnect_session_new", 1, params);
        EXPECT_EQ(outcome.code, 0u);
        return Server(connection).GetSessionId();
    }

    Outcome Attach(size_t connection, const std::string& id, unsigned int pid)
    {
        Zyn::JSON::YObject params;
        params.Set<Zyn::YString>("reconnect_session_id", id);
        params.Set<unsigned int>("pid", pid);
        return Call(connection, "reconnect_session_attach", 1, params);
    }

    static unsigned long long RunIndex(const Outcome& outcome)
    {
        return outcome.result.GetOpt<unsigned long long>("run", ~0ULL);
    }

    std::vector<RunRecord> Runs()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_runs;
    }

    std::unique_ptr<Zyn::IO::YService> m_service;
    std::unique_ptr<YReconnectManager> m_manager;
    std::vector<std::pair<boost::shared_ptr<YSession>, boost::shared_ptr<YSession>>> m_connections;
    std::mutex m_mutex;
    std::vector<RunRecord> m_runs;
    std::vector<std::thread> m_threads;
};

Zyn::JSON::YObject Ms(unsigned int ms)
{
    Zyn::JSON::YObject params;
    params.Set<unsigned int>("ms", ms);
    return params;
}
} // namespace

TEST_F(ReconnectTest, CommandSequenceAcrossReconnectionsAsOneTable)
{
    const size_t a = Connect();
    const std::string idA = Register(a, 7);
    const size_t stranger = Connect();
    const size_t other = Connect();
    const std::string idOther = Register(other, 9);

    size_t b = 0;
    const size_t aa = a;
    const size_t ss = stranger;
    const size_t oo = other;
    size_t runsBefore = 0;

    // 1, 2, 3 run; 3 again replays without running; 2 is stale.
    const Outcome one = Call(aa, "run", 1);
    const Outcome two = Call(aa, "run", 2);
    const Outcome three = Call(aa, "run", 3);
    EXPECT_EQ(RunIndex(one), 0u);
    EXPECT_EQ(RunIndex(two), 1u);
    EXPECT_EQ(RunIndex(three), 2u);
    runsBefore = Runs().size();
    const Outcome replay = Call(aa, "run", 3);
    EXPECT_EQ(replay.code, 0u);
    EXPECT_EQ(RunIndex(replay), RunIndex(three));
    EXPECT_EQ(Runs().size(), runsBefore);
    EXPECT_EQ(Call(aa, "run", 2).code, 519u);

    // The first command of a record runs whatever its id; a gap is logged
    // and runs; below the last is stale.
    EXPECT_NE(RunIndex(Call(oo, "run", 1000)), ~0ULL);
    EXPECT_NE(RunIndex(Call(oo, "run", 1001)), ~0ULL);
    EXPECT_NE(RunIndex(Call(oo, "run", 1003)), ~0ULL);
    EXPECT_EQ(Call(oo, "run", 1002).code, 519u);

    // A connection that never registered: 66.
    EXPECT_EQ(Call(ss, "run", 1).code, static_cast<unsigned int>(Zyn::ZYNERR_NOT_FOUND));

    // Attach with the wrong pid changes nothing; with the right one the new
    // connection carries A's id and its sequence.
    b = Connect();
    const std::string idB = Server(b).GetSessionId();
    EXPECT_EQ(Attach(b, idA, 8).code, static_cast<unsigned int>(Zyn::ZYNERR_INVALID_PARAM));
    EXPECT_EQ(Server(b).GetSessionId(), idB);
    EXPECT_EQ(Attach(b, "", 7).code, static_cast<unsigned int>(Zyn::ZYNERR_INVALID_PARAM));
    EXPECT_EQ(Attach(b, "no-such-id", 7).code, static_cast<unsigned int>(Zyn::ZYNERR_NOT_FOUND));
    const Outcome attached = Attach(b, idA, 7);
    EXPECT_EQ(attached.code, 0u);
    EXPECT_EQ(Server(b).GetSessionId(), idA);
    EXPECT_EQ(attached.sessionId, idA);
    const Outcome replayAfterAttach = Call(b, "run", 3);
    EXPECT_EQ(RunIndex(replayAfterAttach), RunIndex(three));
    const Outcome four = Call(b, "run", 4);
    EXPECT_EQ(four.code, 0u);
    EXPECT_EQ(Runs().back().sessionId, idA);
    EXPECT_EQ(Runs().back().commandId, 4u);
    // The old connection is no longer the bound one while the new one is.
    EXPECT_EQ(Call(aa, "run", 5).code, static_cast<unsigned int>(Zyn::ZYNERR_INVALID_PARAM));

    // A failed command replays its error instead of running again.
    runsBefore = Runs().size();
    EXPECT_EQ(Call(b, "fail", 6).code, 77u);
    EXPECT_EQ(Call(b, "fail", 6).code, 77u);
    EXPECT_EQ(Runs().size(), runsBefore + 1);
    EXPECT_EQ(RunIndex(Call(b, "run", 7)), runsBefore + 1);

    // A second registration of one id is refused.
    Zyn::JSON::YObject pid;
    pid.Set<unsigned int>("pid", 7);
    EXPECT_EQ(Call(b, "reconnect_session_new", 1, pid).code,
              static_cast<unsigned int>(Zyn::ZYNERR_INVALID_PARAM));
    EXPECT_EQ(m_manager->GetRecordCount(), 2u);
    EXPECT_NE(idOther, idA);
}

TEST_F(ReconnectTest, AttachWaitsForTheRunningCommandAndThenReplaysIt)
{
    const size_t a = Connect();
    const std::string idA = Register(a, 7);
    std::atomic<int> slowReplies(0);
    Client(a).SetNextCommandId(1);
    Client(a).ProcessRequestAsync(
        Request("slow", Ms(800)),
        [&slowReplies](YSession*, YCommand::Ptr, const Zyn::Exception::YError&) { ++slowReplies; });
    ASSERT_TRUE(IoTest::Eventually([&]() { return !Runs().empty(); }));

    // The old connection breaks; the new one attaches while "slow" runs.
    const size_t b = Connect();
    const auto start = std::chrono::steady_clock::now();
    const Outcome attached = Attach(b, idA, 7);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(attached.code, 0u);
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(), 500);
    EXPECT_EQ(Runs().size(), 1u);

    // Repeating the command id on the new connection gets the stored reply.
    const Outcome repeat = Call(b, "slow", 1, Ms(800));
    EXPECT_EQ(repeat.code, 0u);
    EXPECT_EQ(RunIndex(repeat), 0u);
    EXPECT_EQ(Runs().size(), 1u);
    EXPECT_TRUE(IoTest::Eventually([&]() { return slowReplies.load() == 1; }));
}

TEST_F(ReconnectTest, QueuedRequestsHoldNoWorkerAndRunOnceInOrder)
{
    const int sessions = 6;
    const int queued = 10;
    std::vector<size_t> connections;
    std::vector<std::string> ids;
    std::atomic<int> replies(0);
    for (int s = 0; s < sessions; ++s)
    {
        connections.push_back(Connect());
        ids.push_back(Register(connections.back(), 100 + s));
    }
    const YSession::ReplyCallback count = [&replies](YSession*, YCommand::Ptr,
                                                     const Zyn::Exception::YError&) { ++replies; };
    for (int s = 0; s < sessions; ++s)
    {
        Client(connections[s]).SetNextCommandId(1);
        Client(connections[s]).ProcessRequestAsync(Request("slow", Ms(2000)), count);
    }
    ASSERT_TRUE(IoTest::Eventually([&]() { return Runs().size() == sessions; }));
    // Pipelined: their tasks may reach the manager in any order.
    for (int s = 0; s < sessions; ++s)
        for (int i = 0; i < queued; ++i)
            Client(connections[s]).ProcessRequestAsync(Request("run", Zyn::JSON::YObject()), count);
    ASSERT_TRUE(IoTest::Eventually([&]() { return m_manager->GetRecordCount() == sessions; }));

    // A seventh session is answered although six commands run: well before
    // the two-second commands end. (On two loaded cores its task may land in
    // the queue of a worker that is busy and move on after the manager's
    // 500 ms item timeout, which a run there measured at 504 ms.)
    const size_t seventh = Connect();
    Register(seventh, 200);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Call(seventh, "run", 1).code, 0u);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count(),
              1000);

    ASSERT_TRUE(
        IoTest::Eventually([&]() { return replies.load() == sessions * (queued + 1); }, 30000));
    for (const std::string& id : ids)
    {
        std::vector<unsigned long long> order;
        for (const RunRecord& run : Runs())
            if (run.sessionId == id)
                order.push_back(run.commandId);
        ASSERT_EQ(order.size(), static_cast<size_t>(queued + 1)) << id;
        for (size_t i = 0; i < order.size(); ++i)
            EXPECT_EQ(order[i], i + 1) << id;
    }
}

TEST_F(ReconnectTest, InlineCommandsKeepTheOrderReplayAndErrorsOfTheirRecord)
{
    // "run" and "fail" run on the handing thread when their record is idle.
    std::atomic<int> inlineAsked(0);
    m_manager->SetInlineFilter([&inlineAsked](const YCommand& request) {
        ++inlineAsked;
        return request.GetMethod() == "run" || request.GetMethod() == "fail";
    });
    const size_t a = Connect(true);
    const std::string id = Register(a, 9);
    std::atomic<int> replies(0);
    std::mutex mutex;
    std::map<std::string, unsigned long long> runOf;
    const YSession::ReplyCallback keep = [&](YSession*, YCommand::Ptr reply,
                                             const Zyn::Exception::YError&) {
        std::lock_guard<std::mutex> lock(mutex);
        runOf[reply->GetCommandId()] =
            reply->FindOpt("result") && reply->FindOpt("result")->IsObject()
                ? reply->Get<Zyn::JSON::YObject>("result", 15)
                      .GetOpt<unsigned long long>("run", ~0ULL)
                : ~0ULL;
        ++replies;
    };
    // Behind a slow command of the id, inline commands wait their turn.
    Client(a).SetNextCommandId(2);
    Client(a).ProcessRequestAsync(Request("slow", Ms(300)), keep);
    Client(a).ProcessRequestAsync(Request("run", Zyn::JSON::YObject()), keep);
    Client(a).ProcessRequestAsync(Request("run", Zyn::JSON::YObject()), keep);
    ASSERT_TRUE(IoTest::Eventually([&]() { return replies.load() == 3; }, 30000));
    std::vector<unsigned long long> order;
    for (const RunRecord& run : Runs())
        if (run.sessionId == id)
            order.push_back(run.commandId);
    EXPECT_EQ(order, (std::vector<unsigned long long>{2, 3, 4}));
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_LT(runOf["2"], runOf["3"]);
        EXPECT_LT(runOf["3"], runOf["4"]);
    }
    // On the idle record: a repeated id is replayed, a newer one runs, an
    // error is stored and replayed, an older id gets 519.
    const size_t before = Runs().size();
    const Outcome replayed = Call(a, "run", 4);
    EXPECT_EQ(replayed.code, 0u);
    EXPECT_EQ(RunIndex(replayed), runOf["4"]);
    EXPECT_EQ(Runs().size(), before);
    EXPECT_EQ(RunIndex(Call(a, "run", 5)), before);
    EXPECT_EQ(Call(a, "fail", 6).code, 77u);
    EXPECT_EQ(Call(a, "fail", 6).code, 77u);
    EXPECT_EQ(Call(a, "run", 3).code, 519u);
    EXPECT_EQ(Runs().size(), before + 2);
    EXPECT_GT(inlineAsked.load(), 0);
    // An unregistered session id is refused as before.
    const size_t b = Connect(true);
    EXPECT_EQ(Call(b, "run", 1).code, 66u);
}

TEST_F(ReconnectTest, CancelledQueuedRequestIsNeverAnswered)
{
    const size_t a = Connect();
    Register(a, 7);
    std::mutex mutex;
    std::map<std::string, int> answered;
    const YSession::ReplyCallback note = [&](YSession*, YCommand::Ptr request,
                                             const Zyn::Exception::YError&) {
        std::lock_guard<std::mutex> lock(mutex);
        ++answered[request->GetCommandId()];
    };
    YSession& client = Client(a);
    client.SetNextCommandId(1);
    client.ProcessRequestAsync(Request("slow", Ms(1000)), note);
    ASSERT_TRUE(IoTest::Eventually([&]() { return !Runs().empty(); }));
    std::vector<YCommand::Ptr> requests;
    for (int i = 0; i < 4; ++i)
    {
        requests.push_back(Request("run", Zyn::JSON::YObject()));
        client.ProcessRequestAsync(requests.back(), note);
    }
    // Command id 3 waits behind "slow"; the peer cancels it.
    client.SendCommand(YCommand::CreateCancel(requests.at(1), Zyn::Exception::YError()));
    ASSERT_TRUE(IoTest::Eventually([&]() {
        std::lock_guard<std::mutex> lock(mutex);
        return answered.size() == 4;
    })) << answered.size();
    // A later command proves that nothing else is on its way.
    EXPECT_EQ(Call(a, "run", 6).code, 0u);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(answered.count("3"), 0u);
    for (const char* id : {"1", "2", "4", "5"})
        EXPECT_EQ(answered[id], 1) << id;
    std::vector<unsigned long long> order;
    for (const RunRecord& run : Runs())
        order.push_back(run.commandId);
    EXPECT_EQ(order, (std::vector<unsigned long long>{1, 2, 4, 5, 6}));
}

TEST_F(ReconnectTest, ReplyGivenLaterIsStoredSentAndReplayed)
{
    const size_t a = Connect();
    const std::string idA = Register(a, 7);
    std::atomic<int> replies(0);
    YSession& client = Client(a);
    client.SetNextCommandId(1);
    // "run" 2 waits until the later reply of 1 is stored.
    client.ProcessRequestAsync(
        Request("later", Ms(300)),
        [&replies](YSession*, YCommand::Ptr, const Zyn::Exception::YError&) { ++replies; });
    ASSERT_TRUE(IoTest::Eventually([&]() { return Runs().size() == 1; }));
    const Outcome second = Call(a, "run", 2);
    EXPECT_EQ(second.code, 0u);
    EXPECT_EQ(RunIndex(second), 1u);
    // It ran once the later reply was in.
    EXPECT_EQ(replies.load(), 1);
    EXPECT_TRUE(IoTest::Eventually([&]() { return replies.load() == 1; }));

    // Replayed after a reconnection: the stored reply, finished, not run again.
    const size_t b = Connect();
    ASSERT_EQ(Attach(b, idA, 7).code, 0u);
    const Outcome replayed = Call(b, "run", 2);
    EXPECT_EQ(RunIndex(replayed), 1u);
    const Outcome stale = Call(b, "later", 1, Ms(300));
    EXPECT_EQ(stale.code, 519u);
    EXPECT_EQ(Runs().size(), 2u);
}

TEST_F(ReconnectTest, LaterReplyIsStoredForReplay)
{
    const size_t a = Connect();
    const std::string idA = Register(a, 7);
    const Outcome later = Call(a, "later", 1, Ms(200));
    EXPECT_EQ(later.code, 0u);
    EXPECT_TRUE(later.result.GetOpt<bool>("finished", false));
    const size_t b = Connect();
    ASSERT_EQ(Attach(b, idA, 7).code, 0u);
    const Outcome replayed = Call(b, "later", 1, Ms(200));
    EXPECT_EQ(replayed.code, 0u);
    EXPECT_EQ(RunIndex(replayed), 0u);
    EXPECT_TRUE(replayed.result.GetOpt<bool>("finished", false));
    EXPECT_EQ(Runs().size(), 1u);
}

TEST_F(ReconnectTest, PurgeDropsOnlyIdleRecordsOfClosedSessions)
{
    const size_t open = Connect();
    Register(open, 1);
    const size_t closed = Connect();
    Register(closed, 2);
    const size_t busy = Connect();
    Register(busy, 3);
    Client(busy).SetNextCommandId(1);
    // A reply given later keeps the record busy with no task running.
    Client(busy).ProcessRequestAsync(Request("later", Ms(600)), YSession::ReplyCallback());
    ASSERT_TRUE(IoTest::Eventually([&]() { return !Runs().empty(); }));
    Server(busy).Release();
    Server(closed).Release();
    ASSERT_EQ(m_manager->GetRecordCount(), 3u);

    // Not idle long enough: nothing goes.
    m_manager->PurgeReconnectInfoOlderThan(Zyn::Time::YPrecise(1));
    EXPECT_EQ(m_manager->GetRecordCount(), 3u);
    // Idle: the closed one goes; the open one and the running one stay.
    const Zyn::Time::YPrecise later =
        Zyn::Time::YPrecise::Now() + Zyn::Time::YDuration(Zyn::Time::PRECISION_SECOND, 1);
    m_manager->PurgeReconnectInfoOlderThan(later);
    EXPECT_EQ(m_manager->GetRecordCount(), 2u);
    // Once its command has ended, the closed running one goes too.
    ASSERT_TRUE(IoTest::Eventually([&]() {
        m_manager->PurgeReconnectInfoOlderThan(later);
        return m_manager->GetRecordCount() == 1u;
    }));
}

namespace
{
// The command service with a cleanup pass every 200 ms.
class CleanupTest : public ServiceTest::ServiceFixture
{
protected:
    void SetUp() override
    {
        m_interval = YServiceCommandManager::SetCleanupIntervalForTesting(
            Zyn::Time::YDuration(Zyn::Time::PRECISION_MILLISECOND, 200));
        ServiceTest::Configure("configuration", "reconnectTimeout", "1s");
        ServiceFixture::SetUp();
    }
    void TearDown() override
    {
        ServiceFixture::TearDown();
        ServiceTest::Unconfigure("configuration", "reconnectTimeout");
        YServiceCommandManager::SetCleanupIntervalForTesting(m_interval);
    }
    Zyn::Time::YDuration m_interval;
};
} // namespace

TEST_F(CleanupTest, DisconnectedRecordsAndSessionsGoAtTheNextPassOpenOnesStay)
{
    const boost::shared_ptr<YSession> open = Ready();
    const boost::shared_ptr<YSession> closing = Ready();
    ASSERT_EQ(m_service->GetReconnectManager().GetRecordCount(), 2u);
    ASSERT_EQ(m_service->GetSessionCount(), 2u);
    closing->Release();
    // Idle for a second and disconnected: gone at a pass after that; the
    // session with it.
    ASSERT_TRUE(IoTest::Eventually(
        [&]() { return m_service->GetReconnectManager().GetRecordCount() == 1u; }, 20000));
    ASSERT_TRUE(IoTest::Eventually([&]() { return m_service->GetSessionCount() == 1u; }, 20000));
    // The open one stays however long it idles.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(m_service->GetReconnectManager().GetRecordCount(), 1u);
    EXPECT_EQ(Call(*open, "agent_ping", Zyn::JSON::YObject(), 1).code, 59u);
}

TEST_F(CleanupTest, PipelinedCommandsOfOneSessionRunInTheOrderTheyCame)
{
    // Two hundred pings sent at once on one connection, ids in wire order:
    // each runs, none is refused as stale by a later one that overtook it.
    const boost::shared_ptr<YSession> session = Ready();
    const unsigned int count = 200;
    std::mutex mutex;
    std::map<unsigned int, unsigned int> codes;
    std::atomic<unsigned int> wrong(0);
    IoTest::Results<unsigned int> done;
    for (unsigned int i = 0; i < count; ++i)
    {
        YCommand::Ptr request = YCommand::CreateRequest("agent_ping");
        Zyn::JSON::YObject params;
        params.Set<unsigned int>("challenge", i);
        request->Set<Zyn::JSON::YObject>("params", std::move(params));
        session->ProcessRequestAsync(request, [&, i](YSession*, YCommand::Ptr reply,
                                                     const Zyn::Exception::YError& error) {
            if (error.GetCcode() == 0 &&
                reply->Get<Zyn::JSON::YObject>("result", 15).GetOpt<unsigned int>("response", 0) !=
                    i + 1)
                ++wrong;
            {
                std::lock_guard<std::mutex> lock(mutex);
                ++codes[error.GetCcode()];
            }
            done.Add(i);
        });
    }
    ASSERT_TRUE(done.WaitFor(count, 60000));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(codes[0], count) << "519: " << codes[519];
    EXPECT_EQ(wrong.load(), 0u);
}
