/*
 * Runs the TCP transport over real loopback sockets, with small Python programs or a second handle
 * of the same service as the remote end. A test usually takes a listening handle from the fixture,
 * starts a peer on the port the system chose, accepts its connection and checks what the
 * asynchronous operations report. Callbacks put their results into collectors, and the test thread
 * waits there for a number of results before it reads them. A peer that is silent or sends text
 * runs until its connection ends, so those tests close the handle before they wait for the peer's
 * output.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/IO/Unix/CloseOnExec.h"
#include "Zyn/IO/YTcpIo.h"

#include "IoTestSupport.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/RunProgram.h"

using namespace IoTest;
using Zyn::IO::YIo;
using Zyn::IO::YTcpIo;

namespace
{
// A Python peer that connects to argv[1] and then, by argv[2]:
// "echo N": sends back everything it gets until N bytes went round;
// "silent": sends nothing and waits for the connection to end;
// "send TEXT": sends TEXT and waits for the connection to end;
// "stall PATH": reads nothing until the server ends the connection or the
// test makes the file PATH: a server's end that waits behind bytes this peer
// never takes would reach it only when it gave up. Its receive buffer is
// kStallReceiveBuffer, set before it connects.
const char* const s_peer = R"(
import os, select, socket, sys, time
mode = sys.argv[2]
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
if mode == "stall":
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
s.connect(("127.0.0.1", int(sys.argv[1])))
if mode == "stall":
    p = select.poll()
    p.register(s, select.POLLRDHUP)
    end = time.monotonic() + 120
    while not p.poll(20) and not os.path.exists(sys.argv[3]) and time.monotonic() < end:
        pass
    sys.exit(0)
if mode == "echo":
    total, got = int(sys.argv[3]), 0
    while got < total:
        d = s.recv(65536)
        if not d:
            break
        s.sendall(d)
        got += len(d)
    print(got)
elif mode == "send":
    s.sendall(sys.argv[3].encode())
while s.recv(65536):
    pass
s.close()
)";

// Repeats the SO_RCVBUF number written out in the script, which cannot refer to this constant. The
// two must change together, or NeverTakenSize works from the wrong receive buffer.
const unsigned long long kStallReceiveBuffer = 65536;

// The largest number of the whitespace-separated numbers in the file (0 when
// it cannot be read).
unsigned long long LargestIn(const char* path)
{
    // A file that does not open makes the first extraction fail, so the loop body never runs and 0
    // comes back. A file holding "4096 16384 4194304" gives 4194304.
    std::ifstream in(path);
    unsigned long long largest = 0;
    for (unsigned long long n = 0; in >> n;)
        largest = std::max(largest, n);
    return largest;
}

// More bytes than a connection to the stalling peer can ever take in: what
// the kernel may buffer on this side (the autotuned send buffer grows up to
// tcp_wmem's maximum, one set by SO_SNDBUF is doubled and capped at
// wmem_max) and on the peer's (its SO_RCVBUF, doubled), with room to spare.
unsigned long long NeverTakenSize()
{
    const unsigned long long sending = std::max(LargestIn("/proc/sys/net/ipv4/tcp_wmem"),
                                                2 * LargestIn("/proc/sys/net/core/wmem_max"));
    // The 4 MiB floor takes over when the /proc files give nothing or small values. With a
    // tcp_wmem maximum of 4194304 and a wmem_max of 212992 the result is 4194304 + 131072 +
    // 1048576 = 5373952 bytes.
    return std::max<unsigned long long>(sending, 4 << 20) + 2 * kStallReceiveBuffer + (1 << 20);
}

// Starts s_peer with the port put in front of the mode, since the script reads the port from
// argv[1] and the mode from argv[2]. The qualified call is needed: inside this namespace the plain
// name would find this function instead.
std::future<std::string> StartPeer(unsigned short port, std::vector<std::string> args)
{
    args.insert(args.begin(), std::to_string(port));
    return IoTest::StartPeer(s_peer, args);
}

class TcpTest : public ServiceTest
{
protected:
    // A listening handle on 127.0.0.1 with a system-chosen port.
    boost::shared_ptr<YIo> Listen(unsigned short& port)
    {
        // The transport is made apart from its handle so that its acceptor can still be reached.
        // Port 0 lets the system choose, so the real port can be read from the acceptor only after
        // Listen has bound it.
        boost::shared_ptr<YTcpIo> transport = Service().MakeInternalIo<YTcpIo>();
        boost::shared_ptr<YIo> io = boost::make_shared<YIo>(&Service(), transport);
        io->Listen("127.0.0.1:0");
        port = transport->GetAcceptor().local_endpoint().port();
        m_listenFd = transport->GetAcceptor().native_handle();
        return io;
    }

    // The handle of the next connection accepted on listener.
    boost::shared_ptr<YIo> Accept(const boost::shared_ptr<YIo>& listener)
    {
        Results<Outcome> accepted;
        // The peer is a separate process that has to start before it can connect, and the long
        // time-out covers that. The checks below are EXPECT because ASSERT returns without a
        // value, which a function returning a handle does not allow.
        listener->AcceptAsync(CollectAccept(accepted), Ms(60000));
        EXPECT_TRUE(accepted.WaitFor(1));
        const Outcome outcome = accepted.Get().at(0);
        EXPECT_EQ(outcome.code, 0u) << outcome.info;
        return outcome.io;
    }

    // The listening socket's descriptor, -1 until Listen has run. The acceptor still owns it: it
    // is only for looking at, is not closed here, and means nothing once the listener is closed.
    // Another Listen overwrites it.
    int m_listenFd = -1;
};

// Makes text in which lost or moved blocks show. With i * 7 alone the bytes would repeat every
// 256, and a shift by a whole block would go unnoticed; adding i / 251 stretches the period to
// 32128. Byte 0 is 0, byte 256 is (1792 + 1) & 0xFF = 1.
std::string Pattern(size_t size)
{
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return text;
}

TEST_F(TcpTest, ExchangesOneMebibyteWithAnEchoPeerAndLeavesNothingBehind)
{
    // Has to come before the baselines are taken: whatever is opened for the first use of the
    // service would otherwise be counted as left behind at the end.
    WarmUp(Service());
    const unsigned int fdsBefore = CountOpenFds();
    const unsigned long long iosBefore = OpenIoObjects();
    const size_t size = 1 << 20;
    const std::string sent = Pattern(size);
    {
        // The handles and the peer's future live in this inner block, so they are gone before the
        // counts are compared with the baselines.
        unsigned short port = 0;
        boost::shared_ptr<YIo> listener = Listen(port);
        std::future<std::string> peer = StartPeer(port, {"echo", std::to_string(size)});
        boost::shared_ptr<YIo> connection = Accept(listener);
        ASSERT_TRUE(connection);
        connection->SetSocketOptions();
        EXPECT_EQ(connection->GetRemoteAddress().substr(0, 10), "127.0.0.1:");

        Results<Transfer> written;
        Results<Transfer> read;
        // The read starts before the write because the peer sends back while it is still
        // receiving. If nobody took the echo, its sendall could block on full buffers, it would
        // stop receiving, and the write would stall too.
        connection->ReadAsync(static_cast<unsigned long>(size), Collect(read), Ms(20000));
        connection->WriteAsync(Bytes(sent), Collect(written), Ms(20000));
        ASSERT_TRUE(written.WaitFor(1));
        ASSERT_TRUE(read.WaitFor(1));
        EXPECT_EQ(written.Get()[0].code, 0u) << written.Get()[0].info;
        EXPECT_EQ(written.Get()[0].bytes, size);
        EXPECT_EQ(read.Get()[0].code, 0u) << read.Get()[0].info;
        EXPECT_EQ(read.Get()[0].bytes, size);
        // Compared as a truth value, because EXPECT_EQ would print both one-mebibyte strings on a
        // mismatch.
        EXPECT_TRUE(read.Get()[0].data == sent);

        connection->Close(true);
        // The peer prints its count and then waits for the end of the connection, so its output is
        // complete only after the close above. The newline comes from Python's print.
        EXPECT_EQ(peer.get(), std::to_string(size) + "\n");
        listener->Close(true);
        EXPECT_FALSE(listener->IsOpen());
    }
    // The counts are polled because closing may still be finishing in the background when Close
    // has returned.
    EXPECT_TRUE(Eventually(
        [&]() { return Service().GetOpenIoCount() == 0 && Service().GetClosingIoCount() == 0; }));
    EXPECT_TRUE(Eventually([&]() { return OpenIoObjects() == iosBefore; }));
    EXPECT_TRUE(Eventually([&]() { return CountOpenFds() == fdsBefore; }))
        << CountOpenFds() << " descriptors open, " << fdsBefore << " before";
}

TEST_F(TcpTest, SilentPeerTimesOutOnceAndAFreshConnectionReadsRight)
{
    unsigned short port = 0;
    boost::shared_ptr<YIo> listener = Listen(port);
    {
        std::future<std::string> peer = StartPeer(port, {"silent"});
        boost::shared_ptr<YIo> connection = Accept(listener);
        Results<Transfer> read;
        connection->ReadAsync(10, Collect(read), Ms(200));
        ASSERT_TRUE(read.WaitFor(1));
        const Transfer result = read.Get()[0];
        EXPECT_EQ(result.code, Zyn::ZYNERR_IO_TIMEOUT);
        EXPECT_EQ(result.bytes, 0u);
        // A position of 0 means the text begins with these words; the rest of the message is left
        // open.
        EXPECT_EQ(result.info.find("Timed out reading data of size "), 0u) << result.info;
        // The cancelled read must not report again.
        EXPECT_FALSE(read.WaitFor(2, 300));
        connection->Close(true);
        peer.get();
    }
    // The same listener serves this second peer, which shows that the time-out ended only the
    // connection it happened on.
    std::future<std::string> peer = StartPeer(port, {"send", "hello"});
    boost::shared_ptr<YIo> connection = Accept(listener);
    Results<Transfer> read;
    connection->ReadAsync(5, Collect(read), Ms(5000));
    ASSERT_TRUE(read.WaitFor(1));
    EXPECT_EQ(read.Get()[0].code, 0u);
    EXPECT_EQ(read.Get()[0].data, "hello");
    connection->Close(true);
    peer.get();
}

// Shows that a read's time-out ends the whole stream and not just that read: the write pending
// beside it and operations started later end with the same code.
TEST_F(TcpTest, ReadTimeOutEndsTheStreamAndTheWriteReportsItsCode)
{
    unsigned short port = 0;
    boost::shared_ptr<YIo> listener = Listen(port);
    // Must be a writable array, because mkdtemp replaces the six X's in place. The new directory
    // is empty, so the peer cannot find the release file before the test makes it.
    char directory[] = "/tmp/zyntcpstall.XXXXXX";
    ASSERT_NE(::mkdtemp(directory), nullptr);
    const std::string release = std::string(directory) + "/release";
    std::future<std::string> peer = StartPeer(port, {"stall", release});
    boost::shared_ptr<YIo> connection = Accept(listener);
    // A write without time-out that the peer never takes, and a read that
    // times out meanwhile: both end with the time-out's code. The text is
    // made in one pass, in the buffer that is sent.
    const unsigned long long size = NeverTakenSize();
    const auto text = boost::make_shared<YIo::Heap>();
    text->ResizeForOverwrite(size);
    std::memset(static_cast<unsigned char*>(*text), 'w', size);
    Results<Transfer> written;
    connection->WriteAsync(text, Collect(written), Zyn::Time::YDuration::Zero());
    Results<Transfer> read;
    connection->ReadAsync(10, Collect(read), Ms(200));
    ASSERT_TRUE(read.WaitFor(1));
    EXPECT_EQ(read.Get()[0].code, Zyn::ZYNERR_IO_TIMEOUT);
    EXPECT_EQ(read.Get()[0].info.find("Timed out reading data of size "), 0u);
    // The peer holds out for up to 120 seconds, so a result within five seconds comes from the
    // read's time-out and not from the peer leaving.
    ASSERT_TRUE(written.WaitFor(1, 5000));
    EXPECT_EQ(written.Get()[0].code, Zyn::ZYNERR_IO_TIMEOUT) << written.Get()[0].info;
    // The read that ran out of time names itself and its size, while operations ended along with
    // it get this general text.
    EXPECT_EQ(written.Get()[0].info, "The stream was ended by a time-out");
    // What follows on the ended stream says the same, at once: it never
    // waits for the socket.
    Results<Transfer> again;
    // This read has no time-out of its own and the peer sends nothing, so the time-out code can
    // come only from the state of the ended stream.
    connection->ReadAsync(10, Collect(again), Zyn::Time::YDuration::Zero());
    ASSERT_TRUE(again.WaitFor(1));
    EXPECT_EQ(again.Get()[0].code, Zyn::ZYNERR_IO_TIMEOUT);
    EXPECT_EQ(again.Get()[0].info, "The stream was ended by a time-out");
    Results<Transfer> writtenAgain;
    connection->WriteAsync(Bytes("more"), Collect(writtenAgain), Ms(5000));
    ASSERT_TRUE(writtenAgain.WaitFor(1));
    EXPECT_EQ(writtenAgain.Get()[0].code, Zyn::ZYNERR_IO_TIMEOUT);
    connection->Close(true);
    listener->Close(true);
    // The end of the connection waits behind what the peer never read: the
    // peer is told to go instead.
    std::ofstream(release).close();
    // The peer looks for the file about every 20 ms. It must have exited before the file is
    // removed, or it could miss it and stay until its 120 seconds are over; rmdir in turn needs
    // the directory empty.
    peer.get();
    ::unlink(release.c_str());
    ::rmdir(directory);
}

TEST_F(TcpTest, PeerEndingEarlyGivesEndOfFileWithTheBytesSoFar)
{
    unsigned short port = 0;
    boost::shared_ptr<YIo> listener = Listen(port);
    std::future<std::string> peer =
        IoTest::StartPeer("import socket,sys\n"
                          "s=socket.create_connection(('127.0.0.1',int(sys.argv[1])))\n"
                          "s.sendall(b'x'*10)\ns.close()\n",
                          {std::to_string(port)});
    boost::shared_ptr<YIo> connection = Accept(listener);
    Results<Transfer> read;
    // Asks for more than the peer sends, so the ten bytes alone cannot complete the read; the
    // peer's close ends it, with an error and the partial count together.
    connection->ReadAsync(100, Collect(read), Ms(5000));
    ASSERT_TRUE(read.WaitFor(1));
    const Transfer result = read.Get()[0];
    EXPECT_EQ(result.bytes, 10u);
    EXPECT_EQ(result.info, "Read failure: End of file");
    // End of file keeps its own category: not an errno value such as ENOENT.
    EXPECT_NE(result.code, Zyn::ZYNERR_FILE_NOT_FOUND);
    // Asio's end of file has the value 2 in a category of its own, and errno uses 2 for ENOENT. A
    // mapping that looked at the number alone would report a missing file.
    EXPECT_EQ(result.code, Zyn::ZYNERR_UNEXPECTED_OS_ERROR);
    peer.get();
}

TEST_F(TcpTest, ReadSomeFillsTheCallersBufferFromItsOffsetWithWhatHasArrived)
{
    unsigned short port = 0;
    boost::shared_ptr<YIo> listener = Listen(port);
    std::future<std::string> peer = StartPeer(port, {"send", "hello"});
    boost::shared_ptr<YIo> connection = Accept(listener);
    // Filled with dots so that a byte written in the wrong place shows. Of the ranges below, 30 +
    // 5 = 35 runs past the 32 bytes, the second has no length, and 33 starts beyond the end.
    const boost::shared_ptr<YIo::Heap> buffer = Bytes(std::string(32, '.'));
    // Ranges outside the buffer, or empty, are refused before anything is
    // read.
    for (const std::pair<unsigned long, unsigned long>& range :
         {std::make_pair(30UL, 5UL), std::make_pair(0UL, 0UL), std::make_pair(33UL, 1UL)})
        EXPECT_EQ(ZynTest::CatchYError([&]() {
                      // The callback may be empty here because the refusal is raised to the caller
                      // and never reaches it.
                      connection->ReadSomeAsync(buffer, range.first, range.second,
                                                YIo::TransferCallback(), Ms(5000));
                  }).code,
                  Zyn::ZYNERR_ASSERTION_FAILURE)
            << range.first << " " << range.second;
    // The five bytes may come in more than one read; each lands after the
    // last, in the caller's own buffer.
    unsigned long offset = 7;
    // Five bytes from offset 7 end at 12, however many reads they take.
    while (offset < 12)
    {
        Results<Transfer> read;
        const YIo::Heap* seen = nullptr;
        connection->ReadSomeAsync(
            buffer, offset, 25,
            [&read, &seen](boost::shared_ptr<YIo> io, YIo::Heap& heap, unsigned long bytes,
                           const Zyn::Exception::YError& error) {
                // Set before the result is collected: collecting wakes the waiting test, which
                // could otherwise look at seen while it is still null.
                seen = &heap;
                Collect(read)(io, heap, bytes, error);
            },
            Ms(5000));
        ASSERT_TRUE(read.WaitFor(1));
        ASSERT_EQ(read.Get()[0].code, 0u) << read.Get()[0].info;
        EXPECT_EQ(seen, buffer.get());
        // A successful read of no bytes would leave the offset where it is and the loop would
        // never end, so the test stops here.
        ASSERT_GT(read.Get()[0].bytes, 0u);
        offset += read.Get()[0].bytes;
    }
    EXPECT_EQ(offset, 12u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(static_cast<unsigned char*>(*buffer)), 32),
              ".......hello" + std::string(20, '.'));
    connection->Close(true);
    peer.get();
}

TEST_F(TcpTest, ListenRefusesBadAddressesAndPortsInUse)
{
    unsigned short port = 0;
    boost::shared_ptr<YIo> listener = Listen(port);

    struct Case
    {
        std::string address;
        unsigned int code;
    };
    // The first case takes the port that the listener above holds. A host name is refused, as only
    // numeric addresses are expected to pass, and a port that is no number is a parse failure
    // whether or not a host stands before it.
    const Case cases[] = {
        {"127.0.0.1:" + std::to_string(port), Zyn::ZYNERR_IO_ADDR_IN_USE},
        {"localhost:5120", Zyn::ZYNERR_INVALID_PARAM},
        {":abc", Zyn::ZYNERR_PARSE_FAILURE},
        {"10.0.0.1:abc", Zyn::ZYNERR_PARSE_FAILURE},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.address);
        // A new handle for each case keeps one refusal from affecting the next. Closing it must
        // work although it never listened.
        boost::shared_ptr<YIo> io = Service().MakeIo<YTcpIo>();
        const ZynTest::CaughtError e = ZynTest::ExpectYError([&]() { io->Listen(c.address); });
        EXPECT_EQ(e.code, c.code) << e.summary;
        io->Close(true);
    }
}

TEST_F(TcpTest, ListensWithBacklog128AndCloseOnExec)
{
    unsigned short port = 0;
    boost::shared_ptr<YIo> listener = Listen(port);
    // For a listening socket, ss shows the backlog in the Send-Q column, the third field. The H
    // option drops the header line, so the first line read is the socket itself.
    const ZynTest::ProgramResult ss =
        ZynTest::RunProgram({"ss", "-ltnH", "sport = :" + std::to_string(port)});
    ASSERT_EQ(ss.exitStatus, 0);
    std::istringstream fields(ss.output);
    std::string state, recvQ, sendQ;
    fields >> state >> recvQ >> sendQ;
    EXPECT_EQ(state, "LISTEN") << ss.output;
    EXPECT_EQ(sendQ, "128") << ss.output;

    // The kernel lists the descriptor's open flags here in octal, hence base 8 below. For "flags:
    // 02000002" the part after the colon is kept, stoul skips the blank, and the O_CLOEXEC bit is
    // found. Without digits stoul would throw, so an empty value stops the test first.
    std::ifstream fdinfo("/proc/self/fdinfo/" + std::to_string(m_listenFd));
    std::string line, flags;
    while (std::getline(fdinfo, line))
        if (line.compare(0, 6, "flags:") == 0)
            flags = line.substr(6);
    ASSERT_FALSE(flags.empty());
    EXPECT_NE(std::stoul(flags, nullptr, 8) & O_CLOEXEC, 0u) << flags;

    std::future<std::string> peer = StartPeer(port, {"silent"});
    boost::shared_ptr<YIo> connection = Accept(listener);
    connection->SetSocketOptions();
    connection->Close(true);
    peer.get();
}

// The accepted connection's own socket gets the connection options (keep-alive
// among them, which the listener's socket does not hand on) without the
// caller asking: ss shows its keep-alive timer.
TEST_F(TcpTest, AcceptedConnectionHasItsSocketOptionsAtOnce)
{
    unsigned short port = 0;
    boost::shared_ptr<YIo> listener = Listen(port);
    std::future<std::string> peer = StartPeer(port, {"silent"});
    boost::shared_ptr<YIo> connection = Accept(listener);
    ASSERT_TRUE(connection);
    // The o option adds the timer column. Asking for established sockets leaves out the listener,
    // and the source port leaves out the peer's own end, which has this port as its destination.
    // The connection must still be open at this point.
    const ZynTest::ProgramResult ss = ZynTest::RunProgram(
        {"ss", "-tnoH", "state", "established", "sport = :" + std::to_string(port)});
    ASSERT_EQ(ss.exitStatus, 0);
    EXPECT_NE(ss.output.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << ss.output;
    EXPECT_NE(ss.output.find("keepalive"), std::string::npos) << ss.output;
    connection->Close(true);
    peer.get();
}

TEST_F(TcpTest, ConnectThatGetsNoAnswerTimesOut)
{
    // A listener whose queue is full drops further connection requests, so
    // the connect hears nothing, as from an unroutable address.
    const int full = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero, so the system picks one; getsockname then writes it into address,
    // which the fillers and the target both use.
    ASSERT_EQ(::bind(full, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(full, 0), 0);
    socklen_t length = sizeof(address);
    ::getsockname(full, reinterpret_cast<sockaddr*>(&address), &length);
    // Kept open until the connect has been judged, as they are what fills the queue.
    std::vector<int> fillers;
    for (int i = 0; i < 3; ++i)
    {
        // Non-blocking, because the fillers that find the queue full get no answer and a blocking
        // connect would hang the test. Linux lets one connection wait even with a backlog of 0, so
        // three are enough to fill it.
        const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        fillers.push_back(filler);
    }
    const std::string target = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    boost::shared_ptr<YIo> io = Service().MakeIo<YTcpIo>();
    Results<Outcome> connected;
    io->ConnectAsync(target, CollectConnect(connected), Ms(200));
    ASSERT_TRUE(connected.WaitFor(1));
    EXPECT_EQ(connected.Get()[0].code, Zyn::ZYNERR_IO_TIMEOUT);
    EXPECT_EQ(connected.Get()[0].info, "Timed out connecting to address " + target);
    // The connect that was given up must not report a second time.
    EXPECT_FALSE(connected.WaitFor(2, 300));
    io->Close(true);
    for (int filler : fillers)
        ::close(filler);
    ::close(full);
}

TEST_F(TcpTest, ConnectsAndReportsRefusal)
{
    unsigned short port = 0;
    boost::shared_ptr<YIo> listener = Listen(port);
    Results<Outcome> accepted;
    listener->AcceptAsync(CollectAccept(accepted), Ms(60000));
    boost::shared_ptr<YIo> client = Service().MakeIo<YTcpIo>();
    Results<Outcome> connected;
    client->ConnectAsync("127.0.0.1:" + std::to_string(port), CollectConnect(connected), Ms(5000));
    ASSERT_TRUE(connected.WaitFor(1));
    EXPECT_EQ(connected.Get()[0].code, 0u) << connected.Get()[0].info;
    ASSERT_TRUE(accepted.WaitFor(1));
    boost::shared_ptr<YIo> server = accepted.Get()[0].io;
    ASSERT_TRUE(server);

    Results<Transfer> read;
    server->ReadAsync(4, Collect(read), Ms(5000));
    Results<Transfer> written;
    client->WriteAsync(Bytes("ping"), Collect(written), Ms(5000));
    ASSERT_TRUE(read.WaitFor(1));
    EXPECT_EQ(read.Get()[0].data, "ping");
    client->Close(true);
    server->Close(true);

    // With nothing listening on the port the system answers with a refusal at once, unlike the
    // full queue that gives no answer, so the failure is not a time-out.
    const unsigned short closed = FreePort();
    boost::shared_ptr<YIo> refused = Service().MakeIo<YTcpIo>();
    Results<Outcome> failed;
    refused->ConnectAsync("127.0.0.1:" + std::to_string(closed), CollectConnect(failed), Ms(5000));
    ASSERT_TRUE(failed.WaitFor(1));
    EXPECT_NE(failed.Get()[0].code, 0u);
    EXPECT_EQ(failed.Get()[0].info, "Failed to connect");
}

TEST_F(TcpTest, HandleAllowsOneReadAtATimeAndCallbacksMayChainReads)
{
    unsigned short port = 0;
    boost::shared_ptr<YIo> listener = Listen(port);
    std::future<std::string> peer = StartPeer(port, {"send", "abcdef"});
    boost::shared_ptr<YIo> connection = Accept(listener);

    Results<Transfer> chained;
    // Both reads report through this one callback. The lambda below captures it by reference, so
    // it has to outlive the first read; waiting for two results makes sure of that.
    YIo::TransferCallback collect = Collect(chained);
    connection->ReadAsync(
        3,
        [&](boost::shared_ptr<YIo> io, YIo::Heap& buffer, unsigned long bytes,
            const Zyn::Exception::YError& error) {
            collect(io, buffer, bytes, error);
            // Starting a read here works only if the handle counts the first one as finished
            // before it calls back.
            io->ReadAsync(3, collect, Ms(5000));
        },
        Ms(5000));
    // Runs while the first read or its successor may be pending. The outcome depends on timing, so
    // the error is caught and judged later instead of being required.
    const ZynTest::CaughtError layered =
        ZynTest::CatchYError([&]() { connection->ReadAsync(3, Collect(chained), Ms(5000)); });
    ASSERT_TRUE(chained.WaitFor(2));
    EXPECT_EQ(chained.Get()[0].data, "abc");
    EXPECT_EQ(chained.Get()[1].data, "def");
    // Unless the first read had already finished, the second was refused.
    if (layered.raised)
    {
        EXPECT_EQ(layered.code, Zyn::ZYNERR_ASSERTION_FAILURE);
    }
    // A refused read raises to its caller and does not call back. It was given the same collector,
    // so a callback would show up as a third result.
    EXPECT_FALSE(chained.WaitFor(3, 100));

    // Not supported by TCP.
    EXPECT_EQ(ZynTest::CatchYError([&]() { connection->GetSenderAddress(); }).code,
              Zyn::ZYNERR_NOT_SUPPORTED);
    EXPECT_EQ(ZynTest::CatchYError([&]() { connection->GetPeerCertificate(); }).code,
              Zyn::ZYNERR_NOT_SUPPORTED);
    EXPECT_FALSE(connection->IsSsl());
    EXPECT_EQ(ZynTest::CatchYError([&]() {
                  connection->WriteAsync(Bytes(""), Collect(chained), Ms(0));
              }).code,
              Zyn::ZYNERR_ASSERTION_FAILURE);

    // A closed handle refuses, and a second close is no error.
    connection->Close(false);
    EXPECT_FALSE(connection->IsOpen());
    EXPECT_EQ(
        ZynTest::CatchYError([&]() { connection->ReadAsync(1, Collect(chained), Ms(0)); }).code,
        Zyn::ZYNERR_IO_CLOSED);
    connection->Close(true);
    peer.get();
}

TEST_F(TcpTest, DeinitializingWithTwentyLiveConnectionsReleasesEverything)
{
    const unsigned int fdsBefore = CountOpenFds();
    const unsigned long long iosBefore = OpenIoObjects();
    unsigned short port = 0;
    boost::shared_ptr<YIo> listener = Listen(port);
    std::vector<boost::shared_ptr<YIo>> handles;
    // Declared outside the loop because the reads of all twenty rounds refer to it until the
    // service is taken down. Even rounds pass 0 for no time-out, odd rounds an hour.
    Results<Transfer> pending;
    for (int i = 0; i < 20; ++i)
    {
        Results<Outcome> accepted;
        listener->AcceptAsync(CollectAccept(accepted), Ms(60000));
        boost::shared_ptr<YIo> client = Service().MakeIo<YTcpIo>();
        Results<Outcome> connected;
        client->ConnectAsync("127.0.0.1:" + std::to_string(port), CollectConnect(connected),
                             Ms(5000));
        ASSERT_TRUE(connected.WaitFor(1));
        ASSERT_TRUE(accepted.WaitFor(1));
        ASSERT_TRUE(accepted.Get()[0].io);
        // Reads that never complete, with and without time-out.
        accepted.Get()[0].io->ReadAsync(10, Collect(pending), Ms(i % 2 ? 3600000 : 0));
        // Holding both ends, forty handles in all, keeps the connections alive, so Deinitialize
        // has to close them and not their destructors.
        handles.push_back(client);
        handles.push_back(accepted.Get()[0].io);
    }
    const auto start = std::chrono::steady_clock::now();
    Service().Deinitialize();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Far below the hour given to half of the reads, so this fails if Deinitialize waits for them.
    EXPECT_LT(elapsed, std::chrono::seconds(10));
    // Pending reads are dropped without a call to their callbacks.
    EXPECT_EQ(pending.Size(), 0u);
    for (const boost::shared_ptr<YIo>& handle : handles)
        EXPECT_FALSE(handle->IsOpen());
    EXPECT_EQ(ZynTest::CatchYError([&]() { Service().GetIOService(); }).code,
              Zyn::ZYNERR_NOT_INITIALIZED);
    // The test's own references have to go before objects are counted. The counts are then
    // compared directly and not polled, because nothing may still be closing once Deinitialize has
    // returned.
    handles.clear();
    listener.reset();
    EXPECT_EQ(OpenIoObjects(), iosBefore);
    EXPECT_EQ(CountOpenFds(), fdsBefore);
}
} // namespace
