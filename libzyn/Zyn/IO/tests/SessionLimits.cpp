// What a peer can make a session or a listener hold: unfinished requests by
// count and bytes however they are handled, the deadline of a frame begun,
// frames whose text is over the refusal limit, and the admission of TLS
// handshakes by address and first byte.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Zyn/Exception/ErrorCodes.h"

#include "SessionTestSupport.h"
#include "ZynTest/ExpectYError.h"

using namespace SessionTest;
using Zyn::Exception::YError;

namespace
{
// Requests that the handler keeps to answer later, as a stage that queues
// or defers them does.
struct Holder
{
    // Guards the three members below: the session's handler and the test's thread both touch them.
    std::mutex mutex;
    std::vector<YCommand::Ptr> held;
    // Requests handed to the handler and not yet picked for an answer; most is the highest value
    // it reached.
    unsigned int outstanding = 0;
    unsigned int most = 0;

    // The empty pointer returned means no reply yet; AnswerAll sends it later. The lambda keeps
    // this, so the Holder must outlive the session that uses it.
    YSession::RequestHandler Handler()
    {
        return [this](YSession*, const YCommand::Ptr& request) -> YCommand::Ptr {
            std::lock_guard<std::mutex> lock(mutex);
            held.push_back(request);
            most = std::max(most, ++outstanding);
            return YCommand::Ptr();
        };
    }

    // Answers what is held now; the count answered.
    unsigned int AnswerAll(YSession& session)
    {
        // The list is swapped out under the lock and answered without it. An answer can let the
        // next request in, and its handler needs the same mutex.
        std::vector<YCommand::Ptr> taken;
        {
            std::lock_guard<std::mutex> lock(mutex);
            taken.swap(held);
        }
        for (const YCommand::Ptr& request : taken)
        {
            {
                // Counted down before the reply goes out, since the reply may admit another
                // request at once. With 4 held and the count lowered afterwards, most could read 5
                // though the bound was kept.
                std::lock_guard<std::mutex> lock(mutex);
                --outstanding;
            }
            session.ProcessReplyAsync(YCommand::CreateReply(request, true));
        }
        return static_cast<unsigned int>(taken.size());
    }

    // Counts only what waits in the list; requests AnswerAll has taken are already gone from it.
    unsigned int Held()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<unsigned int>(held.size());
    }
};

// A raw client socket connected to 127.0.0.1:port from the given address.
int RawConnect(unsigned short port, const char* from = "127.0.0.1")
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port stays 0 and the system picks one; the bind below fixes only the source
    // address, which is what the limit by address sees.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        throw std::runtime_error("bind failed");
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0)
        throw std::runtime_error("connect failed");
    // The caller owns the descriptor and closes it.
    return fd;
}

// True once the peer has closed the socket (a read sees the end or a reset).
bool PeerClosed(int fd)
{
    char byte = 0;
    // Takes a byte if one is waiting, and that byte is lost. Data sent before a close therefore
    // reads as still open until repeated calls have drained it.
    const ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Accepts every connection of listener for as long as it is open.
struct AcceptLoop
{
    std::mutex mutex;
    // Holding the pointers keeps the accepted connections alive as long as the loop.
    std::vector<boost::shared_ptr<YIo>> accepted;

    // One accept is pending at a time: the callback stores its connection, then arms the next. It
    // captures this, so the loop must outlive the last callback.
    void Arm(const boost::shared_ptr<YIo>& listener)
    {
        listener->AcceptAsync(
            [this](boost::shared_ptr<YIo> from, boost::shared_ptr<YIo> io, const YError& error) {
                if (error.GetCcode() == 0 && io)
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    accepted.push_back(io);
                }
                // Other errors arm the listener again, so one failed accept does not end the loop.
                if (error.GetCcode() != Zyn::ZYNERR_IO_CLOSED && from->IsOpen())
                    Arm(from);
            },
            IoTest::Ms(60000));
    }
    // Only grows, as nothing is removed from accepted; tests compare it before and after a
    // connect.
    std::size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return accepted.size();
    }
};
} // namespace

TEST_F(SessionFixture, UnfinishedRequestsStopReadingAtTheirCountAndBytes)
{
    struct Case
    {
        bool inlineRequests;
        unsigned long long workLimit;
        unsigned int attachment;
        // Requests held once reading stops. Three attachments of 256 KiB make 768 KiB, still under
        // 1 MiB, so a fourth frame is read; with its text it goes past the budget and no fifth
        // follows.
        unsigned int most;
    };
    // 256 KiB attachments against a 1 MiB budget: the fourth frame passes
    // it; otherwise the count of 32 binds.
    const Case cases[] = {
        {true, YSession::DEFAULT_WORK_BYTE_LIMIT, 1024, YSession::MAX_REQUESTS_IN_FLIGHT},
        {false, YSession::DEFAULT_WORK_BYTE_LIMIT, 1024, YSession::MAX_REQUESTS_IN_FLIGHT},
        {true, 1ULL << 20, 256U << 10, 4},
        {false, 1ULL << 20, 256U << 10, 4},
    };
    // Well over both bounds, so answering must let in several rounds: at least 4 with a bound of
    // 32, at least 25 with a bound of 4.
    const unsigned int total = 100;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.inlineRequests) + " " + std::to_string(c.workLimit));
        std::pair<boost::shared_ptr<YIo>, boost::shared_ptr<YIo>> pair =
            ConnectedPair(Service(), false);
        // Declared before the server so that it is destroyed after it; the handler points into it.
        Holder holder;
        boost::shared_ptr<YSession> server =
            boost::make_shared<YSession>(holder.Handler(), Zyn::Thread::GetGlobalTaskManager());
        // Both settings come before Allocate, which gives the session its connection, so they hold
        // from the first frame on.
        server->SetInlineRequests(c.inlineRequests);
        server->SetWorkByteLimit(c.workLimit);
        server->Allocate(pair.first);
        boost::shared_ptr<YSession> client = Bind(pair.second, YSession::RequestHandler());

        // Guards answered, which the reply callbacks fill; sent is touched by the test's thread
        // alone.
        std::mutex mutex;
        std::vector<std::string> answered;
        const std::string blob(c.attachment, 'a');
        std::vector<std::string> sent;
        for (unsigned int i = 0; i < total; ++i)
        {
            YCommand::Ptr request = YCommand::CreateRequest("work");
            request->SetRequestParam<Heap>("data", ToBytes(blob));
            client->ProcessRequestAsync(request, [&](YSession*, YCommand::Ptr r, const YError&) {
                std::lock_guard<std::mutex> lock(mutex);
                answered.push_back(r->GetCommandId());
            });
            sent.push_back(request->GetCommandId());
        }
        // Reading stops at the bound and stays stopped while nothing is
        // answered.
        ASSERT_TRUE(IoTest::Eventually([&]() { return holder.Held() == c.most; }));
        // The wait above ends the moment the bound is reached. This pause gives a session that
        // reads on the time to show it.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(holder.Held(), c.most);
        // A request whose handler has returned without a reply still counts as unfinished.
        EXPECT_EQ(server->GetUnfinishedRequestCount(), c.most);
        // Answering lets the rest in, never more than the bound at once.
        unsigned int done = 0;
        ASSERT_TRUE(IoTest::Eventually(
            [&]() {
                // Each poll answers what is held at that moment, which makes room for the requests
                // the next poll finds.
                done += holder.AnswerAll(*server);
                std::lock_guard<std::mutex> lock(mutex);
                return answered.size() == total;
            },
            60000));
        EXPECT_EQ(done, total);
        // Equality, not just an upper limit: the first wait filled the bound, and no later round
        // may have passed it.
        EXPECT_EQ(holder.most, c.most);
        {
            // Inline requests are handed over in the order of the wire, so
            // they are answered in it; request tasks may start in any order.
            std::lock_guard<std::mutex> lock(mutex);
            if (!c.inlineRequests)
            {
                // Sorting drops the order but keeps duplicates, so an id missing or answered twice
                // still fails the comparison.
                std::sort(answered.begin(), answered.end());
                std::sort(sent.begin(), sent.end());
            }
            EXPECT_EQ(answered, sent);
        }
        // Both counters must come back to zero, or finished requests would go on using up the
        // budget of later ones.
        EXPECT_EQ(server->GetUnfinishedRequestCount(), 0u);
        EXPECT_EQ(server->GetUnfinishedBytes(), 0u);
        client->Release();
        server->Release();
    }
}

TEST_F(SessionFixture, AFrameBegunMustEndWithinItsDeadline)
{
    struct Case
    {
        const char* name;
        std::string bytes;
        bool closes;
    };
    const std::string frame = Frame(R"({"command_type":"request","method":"m","command_id":"1"})");
    // The cuts at 5 and 20 bytes rely on the header being longer than the first and shorter than
    // the second; a new header size needs new cuts.
    const Case cases[] = {
        {"nothing sent", "", false},
        {"part of a header", frame.substr(0, 5), true},
        {"header and part of the text", frame.substr(0, 20), true},
        {"a whole frame", frame, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        unsigned short port = 0;
        const boost::shared_ptr<YIo> listener = Listen(Service(), false, port);
        IoTest::Results<IoTest::Outcome> accepted;
        listener->AcceptAsync(IoTest::CollectAccept(accepted), IoTest::Ms(60000));
        // A plain socket, because a session as client would send whole frames only.
        const int fd = RawConnect(port);
        ASSERT_TRUE(accepted.WaitFor(1));
        listener->Close(true);
        boost::shared_ptr<YSession> server =
            boost::make_shared<YSession>(Echo(), Zyn::Thread::GetGlobalTaskManager());
        // Set before Allocate so that it covers the first frame. The quiet cases below wait 1500
        // ms, five times this.
        server->SetFrameTimeout(Zyn::Time::YDuration(Zyn::Time::PRECISION_MILLISECOND, 300));
        server->Allocate(accepted.Get().at(0).io);
        if (!c.bytes.empty())
        {
            ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), 0),
                      static_cast<ssize_t>(c.bytes.size()));
        }
        if (c.closes)
        {
            // Checked at both ends: the session's own state first, then what the peer sees on the
            // wire.
            EXPECT_TRUE(IoTest::Eventually([&]() { return !server->IsConnected(); }));
            EXPECT_TRUE(IoTest::Eventually([&]() { return PeerClosed(fd); }));
        }
        else
        {
            // Well past the deadline: an idle session between frames stays.
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            EXPECT_TRUE(server->IsConnected());
            // A reply to the whole frame may be waiting here; PeerClosed then reads one byte of it
            // and rightly says the socket is open.
            EXPECT_FALSE(PeerClosed(fd));
        }
        ::close(fd);
        server->Release();
    }
}

TEST_F(SessionFixture, ATextOverTheRefusalLimitIsAnswered58AndNothingOfItKept)
{
    std::pair<boost::shared_ptr<YIo>, boost::shared_ptr<YIo>> pair =
        ConnectedPair(Service(), false);
    boost::shared_ptr<YSession> server = Bind(pair.first, Echo());
    server->SetJsonRefusalLimit(4096);
    boost::shared_ptr<YSession> client = Bind(pair.second, YSession::RequestHandler());
    // Small and large texts, with and without attachments, one after the
    // other on the same session.
    for (const unsigned int size : {100U, 5000U, 300000U, 3000000U, 10U})
    {
        SCOPED_TRACE(size);
        YCommand::Ptr request = YCommand::CreateRequest("echo");
        request->SetRequestParam<Zyn::YString>("name", std::string(size, 'n'));
        // The attachment alone is far over 4096 bytes, yet the names of 100 and 10 must pass: the
        // limit is on the text, not on what follows it.
        request->SetRequestParam<Heap>("data", ToBytes(std::string(70000, 'd')));
        const ZynTest::CaughtError error = ZynTest::CatchYError([&]() {
            client->ProcessRequest(request, IoTest::Ms(30000), YSession::ReplyCallback());
        });
        // No size lies near the limit: 100 and 10 leave ample room for the rest of the text, while
        // 5000 is over by the name alone.
        if (size < 4000)
        {
            EXPECT_EQ(error.code, 0u) << error.info;
        }
        else
        {
            EXPECT_EQ(error.code, static_cast<unsigned int>(Zyn::ZYNERR_INVALID_PARAM));
            EXPECT_NE(error.info.find("over the limit of 4096"), std::string::npos) << error.info;
        }
        // The refusal concerns one request. The last size, 10, comes after three refusals and
        // shows that the session still finds the start of the next frame.
        EXPECT_TRUE(server->IsConnected());
    }
    client->Release();
    server->Release();

    // Its id after a long member, as a peer that writes its members in its
    // own order sends it: still answered, on the same connection.
    {
        unsigned short port = 0;
        const boost::shared_ptr<YIo> listener = Listen(Service(), false, port);
        IoTest::Results<IoTest::Outcome> accepted;
        listener->AcceptAsync(IoTest::CollectAccept(accepted), IoTest::Ms(60000));
        const int fd = RawConnect(port);
        ASSERT_TRUE(accepted.WaitFor(1));
        listener->Close(true);
        boost::shared_ptr<YSession> late =
            boost::make_shared<YSession>(Echo(), Zyn::Thread::GetGlobalTaskManager());
        late->SetJsonRefusalLimit(4096);
        late->Allocate(accepted.Get().at(0).io);
        // The id that counts stands last, some 200000 bytes in, and a nested command_id comes
        // before it. Only the one at the top level may name the request.
        const std::string text = R"({"command_type":"request","method":"m","params":{"a":[")" +
                                 std::string(200000, 'x') +
                                 R"(",{"command_id":"inner"}]},"command_id":"77"})";
        // The refused text has an attachment, and a small request follows directly. An answer to
        // 78 is possible only if exactly the rest of the first frame was skipped.
        const std::string bytes =
            Frame(text, {std::string(5000, 'b')}) +
            Frame(R"({"command_type":"request","method":"n","command_id":"78"})");
        // Sending over 200000 bytes can block until the server reads, so it has its own thread
        // while this one collects the replies.
        std::thread writer([&]() {
            std::size_t done = 0;
            while (done < bytes.size())
            {
                // A send may take only part of the bytes, hence the running offset.
                const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, 0);
                if (n <= 0)
                    break;
                done += static_cast<std::size_t>(n);
            }
        });
        std::string received;
        char chunk[4096];
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // 78 is the last request written, so its answer ends the loop; the deadline ends it if
        // none comes.
        while (received.find("\"78\"") == std::string::npos &&
               std::chrono::steady_clock::now() < end)
        {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n > 0)
                received.append(chunk, static_cast<std::size_t>(n));
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The thread uses bytes and fd by reference, so it must end before either goes away.
        writer.join();
        EXPECT_NE(received.find(R"("command_id":"77")"), std::string::npos) << received;
        EXPECT_NE(received.find("over the limit of 4096"), std::string::npos) << received;
        // Neither the nested id nor any of the refused text around it may turn up in an answer.
        EXPECT_EQ(received.find("inner"), std::string::npos);
        EXPECT_NE(received.find(R"("command_id":"78")"), std::string::npos);
        EXPECT_TRUE(late->IsConnected());
        ::close(fd);
        late->Release();
    }

    // A text that names no request cannot be answered: the session fails.
    std::pair<boost::shared_ptr<YIo>, boost::shared_ptr<YIo>> raw = ConnectedPair(Service(), false);
    boost::shared_ptr<YSession> strict = Bind(raw.first, Echo());
    strict->SetJsonRefusalLimit(4096);
    // It has an id but neither a command_type nor a method, and its padding alone takes it over
    // the limit of 4096.
    const std::string anonymous =
        Frame("{\"padding\":\"" + std::string(10000, 'p') + "\",\"command_id\":\"7\"}");
    IoTest::Results<IoTest::Transfer> written;
    raw.second->WriteAsync(IoTest::Bytes(anonymous), IoTest::Collect(written), IoTest::Ms(10000));
    EXPECT_TRUE(IoTest::Eventually([&]() { return !strict->IsConnected(); }));
    // The write's callback fills written: it must have run before written
    // goes out of scope.
    EXPECT_TRUE(written.WaitFor(1));
    strict->Release();
}

TEST_F(SessionFixture, AHandshakeFloodFromOneAddressLeavesOthersAlone)
{
    unsigned short port = 0;
    // Kept beside the YIo that wraps it, because the limits, the count and the acceptor are
    // reached through the transport.
    boost::shared_ptr<Zyn::IO::YSslIo> transport =
        Service().MakeInternalIo<Zyn::IO::YSslIo>(ServerContext());
    transport->SetHandshakeLimit(16);
    // One address can fill 4 of the 16 places, which leaves 12 for the others.
    transport->SetHandshakeAddressLimit(4);
    const boost::shared_ptr<YIo> listener = boost::make_shared<YIo>(&Service(), transport);
    listener->Listen("127.0.0.1:0");
    // Listening on port 0 lets the system choose, so the port is known only after Listen.
    port = transport->GetAcceptor().local_endpoint().port();
    AcceptLoop loop;
    loop.Arm(listener);

    // One byte each from 127.0.0.2, reconnecting when closed.
    std::atomic<bool> stop(false);
    std::atomic<unsigned int> closedByAgent(0);
    std::thread flood([&]() {
        std::vector<int> fds;
        while (!stop.load())
        {
            // Tops up to 40 open sockets, ten times the address limit, so the flood keeps pressing
            // against it.
            while (fds.size() < 40)
            {
                const int fd = RawConnect(port, "127.0.0.2");
                ::send(fd, "\x16", 1, 0);
                fds.push_back(fd);
            }
            for (auto it = fds.begin(); it != fds.end();)
            {
                if (PeerClosed(*it))
                {
                    ++closedByAgent;
                    ::close(*it);
                    // erase returns the next element, so the iterator advances by itself only when
                    // nothing was removed.
                    it = fds.erase(it);
                }
                else
                    ++it;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        for (const int fd : fds)
            ::close(fd);
    });
    // More closings than the 40 sockets of the first fill means the flood has already reconnected
    // and been closed again.
    ASSERT_TRUE(IoTest::Eventually([&]() { return closedByAgent.load() > 40; }));
    // Only the flooding address has connected so far, so the total is its share and the limit of 4
    // applies, not 16.
    EXPECT_LE(transport->GetHandshakeCount(), 4u);
    // Clients of another address that wait before their hello are served.
    for (int i = 0; i < 5; ++i)
    {
        const int fd = RawConnect(port);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::close(fd);
        // Read just before the connect, so that earlier rounds do not count as this client's
        // success.
        const std::size_t before = loop.Count();
        const boost::shared_ptr<YIo> client = Connect(Service(), true, port);
        EXPECT_TRUE(IoTest::Eventually([&]() { return loop.Count() > before; }));
        client->Close(true);
    }
    stop = true;
    // Joined before the listener closes: a refused connect makes RawConnect throw, and an
    // exception leaving the thread would end the program.
    flood.join();
    listener->Close(true);
}

TEST_F(SessionFixture, AConnectionThatSendsNothingIsClosedFirst)
{
    boost::shared_ptr<Zyn::IO::YSslIo> transport =
        Service().MakeInternalIo<Zyn::IO::YSslIo>(ServerContext());
    transport->SetFirstByteTimeout(Zyn::Time::YDuration(Zyn::Time::PRECISION_MILLISECOND, 300));
    // Far longer than the test runs, so a connection closed here was closed by the 300 ms wait for
    // a first byte.
    transport->SetHandshakeTimeout(Zyn::Time::YDuration(Zyn::Time::PRECISION_SECOND, 60));
    const boost::shared_ptr<YIo> listener = boost::make_shared<YIo>(&Service(), transport);
    listener->Listen("127.0.0.1:0");
    const unsigned short port = transport->GetAcceptor().local_endpoint().port();
    AcceptLoop loop;
    loop.Arm(listener);
    const int silent = RawConnect(port);
    const int talking = RawConnect(port);
    ::send(talking, "\x16", 1, 0);
    EXPECT_TRUE(IoTest::Eventually([&]() { return PeerClosed(silent); }));
    // With the wait above, over three times the first byte's deadline: one byte sent in time must
    // have ended that deadline for good.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_FALSE(PeerClosed(talking));
    // The talking connection still holds its place, and the silent one has given its place back.
    EXPECT_EQ(transport->GetHandshakeCount(), 1u);
    ::close(silent);
    ::close(talking);
    listener->Close(true);
}
