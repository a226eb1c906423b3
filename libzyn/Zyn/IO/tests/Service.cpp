/*
 * Drives YService and its TCP transports over loopback: which kinds it makes, how it counts and
 * closes them, how it starts and stops, and how it spreads transports over threads. Completions
 * arrive on the service's threads, so the tests collect them in Results objects and wait with
 * WaitFor or Eventually before they compare. A service must be initialized before it makes a
 * transport, and a closing transport stays counted until its last outside reference is dropped.
 */
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/IO/YTcpIo.h"
#include "Zyn/Thread/ThreadId.h"

#include "IoTestSupport.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/FreePort.h"

using namespace IoTest;
using Zyn::IO::IoInfo;
using Zyn::IO::YIo;
using Zyn::IO::YService;
using Zyn::IO::YTcpIo;

namespace
{
TEST_F(ServiceTest, MakesTheThreeKindsAndRefusesTheOthers)
{
    for (unsigned int kind : {1u, 2u, 3u})
    {
        boost::shared_ptr<YIo> io = Service().MakeIo(IoInfo{kind});
        EXPECT_TRUE(io->IsOpen());
        io->Close(true);
    }
    struct Case
    {
        unsigned int kind;
        const char* name;
    };
    // Kinds 4 and 5 have names of their own but still cannot be made here. 0 and 9 have none, so
    // both report "unknown".
    for (const Case& c :
         {Case{0, "unknown"}, Case{4, "descriptor"}, Case{5, "icmp"}, Case{9, "unknown"}})
    {
        const ZynTest::CaughtError e =
            ZynTest::ExpectYError([&]() { Service().MakeIo(IoInfo{c.kind}); });
        EXPECT_EQ(e.code, Zyn::ZYNERR_INVALID_PARAM);
        EXPECT_EQ(e.info, std::string("Attempting to make an io from an invalid type ") + c.name);
        EXPECT_EQ(e.mask, 510u);
    }
}

TEST_F(ServiceTest, CountsTransportsAndClosesEachOnce)
{
    // These two counters are shared by the whole process and may not start at zero, so the test
    // compares differences. GetOpenIoCount belongs to one service and can be compared with a plain
    // 1.
    const unsigned long long current = OpenIoObjects();
    const unsigned long long total = Zyn::Stats::Get(Zyn::Stats::io_count).Get();
    boost::shared_ptr<YTcpIo> transport = Service().MakeInternalIo<YTcpIo>();
    EXPECT_EQ(OpenIoObjects(), current + 1);
    EXPECT_EQ(Zyn::Stats::Get(Zyn::Stats::io_count).Get(), total + 1);
    EXPECT_EQ(Service().GetOpenIoCount(), 1u);

    Service().RequestIoClosure(transport);
    // The repeated request must not queue the transport a second time: the closing count below
    // stays 1, not 2.
    Service().RequestIoClosure(transport);
    EXPECT_TRUE(Eventually([&]() { return transport->m_closed.load(); }));
    // Still held here: the closer keeps it until this reference goes.
    EXPECT_EQ(Service().GetClosingIoCount(), 1u);
    transport.reset();
    EXPECT_TRUE(Eventually([&]() { return Service().GetClosingIoCount() == 0; }));
    EXPECT_EQ(OpenIoObjects(), current);
    // io_count is a running total: closing brings the open count back to its start but leaves this
    // one at total + 1.
    EXPECT_EQ(Zyn::Stats::Get(Zyn::Stats::io_count).Get(), total + 1);
}

TEST_F(ServiceTest, RefusesWorkWhenNotRunning)
{
    YService idle;
    EXPECT_EQ(ZynTest::CatchYError([&]() { idle.GetIOService(); }).code,
              Zyn::ZYNERR_NOT_INITIALIZED);
    EXPECT_EQ(ZynTest::CatchYError([&]() { idle.MakeIo<YTcpIo>(); }).code,
              Zyn::ZYNERR_NOT_INITIALIZED);
    // Deinitialize on a service that was never initialized must return quietly.
    idle.Deinitialize();

    // Without threads transports are made but nothing completes.
    YService still;
    still.Initialize(0);
    boost::shared_ptr<YIo> io = still.MakeIo<YTcpIo>();
    io->Close(true);
    still.Deinitialize();
    EXPECT_FALSE(io->IsOpen());

    // A second Initialize replaces the engine and drops the old transports.
    boost::shared_ptr<YIo> old = Service().MakeIo<YTcpIo>();
    Service().Initialize(2);
    // The test still holds a reference to the old transport, so it is the second Initialize that
    // closes it, not the loss of its last owner.
    EXPECT_FALSE(old->IsOpen());
    EXPECT_EQ(Service().GetOpenIoCount(), 0u);
    boost::shared_ptr<YIo> fresh = Service().MakeIo<YTcpIo>();
    EXPECT_TRUE(fresh->IsOpen());
}

TEST_F(ServiceTest, ContextPerThreadGivesEachTransportOneThreadInTurn)
{
    Service().Initialize(3, true);
    // New transports take the threads' io_contexts in turn.
    std::vector<boost::shared_ptr<YTcpIo>> made;
    for (int i = 0; i < 4; ++i)
        made.push_back(Service().MakeInternalIo<YTcpIo>());
    // Three different addresses in the set prove that no two of the first three transports share a
    // context. With three threads the fourth transport wraps round to the context of the first.
    const std::set<boost::asio::io_context*> contexts{
        &made[0]->GetIoContext(), &made[1]->GetIoContext(), &made[2]->GetIoContext()};
    EXPECT_EQ(contexts.size(), 3u);
    EXPECT_EQ(&made[3]->GetIoContext(), &made[0]->GetIoContext());
    EXPECT_EQ(contexts.count(&Service().GetIOService()), 1u);
    for (const boost::shared_ptr<YTcpIo>& transport : made)
        Service().RequestIoClosure(transport);
    made.clear();

    // A listener accepts into connections on the other threads, and every
    // completion of one connection runs on one thread.
    const boost::shared_ptr<YTcpIo> listening = Service().MakeInternalIo<YTcpIo>();
    const boost::shared_ptr<YIo> listener = boost::make_shared<YIo>(&Service(), listening);
    listener->Listen("127.0.0.1:0");
    const unsigned short port = listening->GetAcceptor().local_endpoint().port();
    const int count = 6;
    std::vector<boost::shared_ptr<YIo>> clients;
    std::vector<boost::shared_ptr<YIo>> servers;
    for (int i = 0; i < count; ++i)
    {
        // The callbacks write into these two by reference, so both waits must finish before the
        // round ends and the objects go.
        Results<Outcome> accepted;
        Results<Outcome> connected;
        listener->AcceptAsync(CollectAccept(accepted), Ms(10000));
        clients.push_back(Service().MakeIo<YTcpIo>());
        clients.back()->ConnectAsync("127.0.0.1:" + std::to_string(port), CollectConnect(connected),
                                     Ms(10000));
        ASSERT_TRUE(accepted.WaitFor(1));
        ASSERT_TRUE(connected.WaitFor(1));
        ASSERT_EQ(accepted.Get()[0].code, 0u);
        ASSERT_EQ(connected.Get()[0].code, 0u);
        servers.push_back(accepted.Get()[0].io);
    }
    std::mutex mutex;
    std::map<int, std::set<unsigned long long>> threads;
    for (int round = 0; round < 3; ++round)
    {
        Results<Transfer> reads;
        Results<Transfer> writes;
        for (int i = 0; i < count; ++i)
        {
            const YIo::TransferCallback collect = Collect(reads);
            // Each message is "ping" and one digit, 5 bytes, so one read takes exactly one
            // message. The index is captured by value because the handler runs after the loop has
            // moved on.
            servers[i]->ReadAsync(
                5,
                [&, i, collect](boost::shared_ptr<YIo> io, YIo::Heap& buffer, unsigned long bytes,
                                const Zyn::Exception::YError& error) {
                    {
                        // Handlers of different connections run on different threads at once, and
                        // all of them insert into this one map.
                        std::lock_guard<std::mutex> lock(mutex);
                        threads[i].insert(Zyn::Thread::GetThreadId());
                    }
                    collect(io, buffer, bytes, error);
                },
                Ms(10000));
            clients[i]->WriteAsync(Bytes("ping" + std::to_string(i)), Collect(writes), Ms(10000));
        }
        ASSERT_TRUE(reads.WaitFor(count));
        ASSERT_TRUE(writes.WaitFor(count));
        std::set<std::string> texts;
        for (const Transfer& read : reads.Get())
        {
            EXPECT_EQ(read.code, 0u);
            texts.insert(read.data);
        }
        // Six different texts mean that each message arrived once. Two equal ones would shrink the
        // set below count.
        EXPECT_EQ(texts.size(), static_cast<size_t>(count));
    }
    std::set<unsigned long long> all;
    for (const auto& entry : threads)
    {
        // The set gathers the thread ids of all three rounds, so size 1 means the connection never
        // changed threads between rounds.
        EXPECT_EQ(entry.second.size(), 1u) << "connection " << entry.first;
        all.insert(entry.second.begin(), entry.second.end());
    }
    // Together the six connections must have used all three threads. Running everything on one
    // thread would pass the check above but fail here.
    EXPECT_EQ(all.size(), 3u);
    for (const boost::shared_ptr<YIo>& io : clients)
        io->Close(true);
    for (const boost::shared_ptr<YIo>& io : servers)
        io->Close(true);
    listener->Close(true);
}

TEST_F(ServiceTest, AHandlerClosesAndJoinsAListenerItsThreadRuns)
{
    // A command that restarts the listener closes it and waits for the close
    // from its connection's completion handler. With a context per thread,
    // one of two connections runs on the listener's thread: its close must
    // not wait for a handler that only that waiting thread can run.
    Service().Initialize(2, true);
    const boost::shared_ptr<YTcpIo> listening = Service().MakeInternalIo<YTcpIo>();
    const boost::shared_ptr<YIo> listener = boost::make_shared<YIo>(&Service(), listening);
    listener->Listen("127.0.0.1:0");
    const unsigned short port = listening->GetAcceptor().local_endpoint().port();
    // Written by the accept handler on the listener's thread and read later by the read handlers
    // on both threads, hence atomic.
    std::atomic<unsigned long long> listenerThread{0};
    // Plain sockets connect, so that only the accepted transports take the
    // threads' contexts in turn.
    std::vector<int> clients;
    std::vector<boost::shared_ptr<YIo>> servers;
    for (int i = 0; i < 2; ++i)
    {
        Results<Outcome> accepted;
        const YIo::AcceptCallback collect = CollectAccept(accepted);
        listener->AcceptAsync(
            [&, collect](boost::shared_ptr<YIo> from, boost::shared_ptr<YIo> io,
                         const Zyn::Exception::YError& error) {
                listenerThread = Zyn::Thread::GetThreadId();
                collect(from, io, error);
            },
            Ms(10000));
        clients.push_back(ZynTest::ConnectLoopback(port));
        ASSERT_GE(clients.back(), 0);
        ASSERT_TRUE(accepted.WaitFor(1));
        ASSERT_EQ(accepted.Get()[0].code, 0u);
        servers.push_back(accepted.Get()[0].io);
    }
    Results<std::string> joined;
    for (int i = 0; i < 2; ++i)
    {
        servers[i]->ReadAsync(
            1,
            [&](boost::shared_ptr<YIo>, YIo::Heap&, unsigned long, const Zyn::Exception::YError&) {
                // With two contexts and two accepted connections, exactly one handler finds itself
                // on the listener's thread. Only that one closes and joins; the other reports at
                // once, so that two results arrive in either case.
                if (Zyn::Thread::GetThreadId() != listenerThread.load())
                    return joined.Add("other thread");
                listener->Close(true);
                listener->JoinOnClose();
                joined.Add("joined");
            },
            Ms(10000));
        // One byte completes the one-byte read and so starts the handler above.
        ASSERT_EQ(::write(clients[i], "x", 1), 1);
    }
    ASSERT_TRUE(joined.WaitFor(2));
    const std::vector<std::string> outcomes = joined.Get();
    // The count must be exactly 1: 0 would mean that no connection shared the listener's thread
    // and the case was not tested, 2 that the turns did not spread them.
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "joined"), 1);
    EXPECT_FALSE(listener->IsOpen());
    // The port is free again: a new listener binds it.
    const boost::shared_ptr<YIo> again = Service().MakeIo<YTcpIo>();
    again->Listen("127.0.0.1:" + std::to_string(port));
    again->Close(true);
    for (const int fd : clients)
        ::close(fd);
    for (const boost::shared_ptr<YIo>& io : servers)
        io->Close(true);
}

TEST_F(ServiceTest, TransportsRefuseWhatTheyDoNotSupport)
{
    boost::shared_ptr<YTcpIo> transport = Service().MakeInternalIo<YTcpIo>();
    // The calls go through the base class, and the error names YIoBase as its file: the refusals
    // come from the base versions of these functions, which the TCP transport leaves in place.
    Zyn::IO::YIoBase& base = *transport;
    struct Case
    {
        const char* function;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"Bind", [&]() { base.Bind("1.2.3.4:5"); }},
        {"SetRemote", [&]() { base.SetRemote("1.2.3.4:5", false); }},
        {"GetSenderAddress", [&]() { base.GetSenderAddress(); }},
        {"ReadAtAsync", [&]() { base.ReadAtAsync(0, 1, Ms(0)); }},
        {"WriteAtAsync", [&]() { base.WriteAtAsync(YIo::Heap(1), 0, Ms(0)); }},
        {"GetPeerCertificate", [&]() { base.GetPeerCertificate(); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.function);
        const ZynTest::CaughtError e = ZynTest::ExpectYError(c.call);
        EXPECT_EQ(e.code, Zyn::ZYNERR_NOT_SUPPORTED);
        EXPECT_EQ(e.function, c.function);
        EXPECT_EQ(e.file, "libzyn/Zyn/IO/YIoBase");
        EXPECT_EQ(e.mask, 510u);
    }
    Service().RequestIoClosure(transport);
    transport.reset();
}
} // namespace
