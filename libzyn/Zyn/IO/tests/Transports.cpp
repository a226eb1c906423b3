/*
 * Checks the transports other than TLS on their own ground: UDP with socat, Unix domain sockets,
 * pipes behind descriptors, ICMP echo, and the list of local addresses. Tests that do IO start an
 * operation through a YIo, let a Results collector receive the callback and wait on it with a
 * limit. Where a test needs the port or socket the kernel chose, it keeps the concrete transport
 * beside the YIo that wraps it. One test reads the same byte pattern through a pipe, TCP and TLS
 * to show that exact reads behave alike on all three.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/IO/Unix/LocalAddresses.h"
#include "Zyn/IO/Unix/YUnixDomainIo.h"
#include "Zyn/IO/YDescriptorIo.h"
#include "Zyn/IO/YIcmpIo.h"
#include "Zyn/IO/YSslContext.h"
#include "Zyn/IO/YSslIo.h"
#include "Zyn/IO/YTcpIo.h"
#include "Zyn/IO/YUdpIo.h"

#include "IoTestSupport.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"

using namespace IoTest;
using Zyn::IO::YDescriptorIo;
using Zyn::IO::YIcmpIo;
using Zyn::IO::YIo;
using Zyn::IO::YSslContext;
using Zyn::IO::YSslIo;
using Zyn::IO::YTcpIo;
using Zyn::IO::YUdpIo;
using Zyn::IO::YUnixDomainIo;

namespace
{
// A private directory, removed with what is left in it.
class TempDir
{
public:
    TempDir()
    {
        // mkdtemp fills in the X characters in place, so the template must be a writable array.
        char name[] = "/tmp/zynio.XXXXXX";
        m_path = ::mkdtemp(name);
    }
    ~TempDir() { ZynTest::RunProgram({"rm", "-rf", m_path}); }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// The alias gives these tests a suite name of their own while they use the ServiceTest fixture
// unchanged.
typedef ServiceTest TransportTest;

TEST_F(TransportTest, UdpExchangesDatagramsWithSocat)
{
    boost::shared_ptr<YUdpIo> transport = Service().MakeInternalIo<YUdpIo>();
    boost::shared_ptr<YIo> io = boost::make_shared<YIo>(&Service(), transport);
    // Before a datagram has arrived there is no sender, and the address reads as zeros without a
    // port.
    EXPECT_EQ(io->GetSenderAddress(), "0.0.0.0");
    io->Bind("127.0.0.1:0");
    const unsigned short ours = transport->GetSocket().local_endpoint().port();
    EXPECT_EQ(ZynTest::CatchYError([&]() { io->Bind("127.0.0.1:0"); }).code,
              Zyn::ZYNERR_UNEXPECTED_OS_ERROR);

    // socat sends one datagram of 16 bytes; a read of 4 keeps the first 4.
    Results<Transfer> read;
    // The read is pending before socat starts, because socat sends its one datagram and leaves.
    io->ReadAsync(4, Collect(read), Ms(10000));
    const ZynTest::ProgramResult sent = ZynTest::RunProgram(
        {"socat", "-u", "STDIN", "UDP4-SENDTO:127.0.0.1:" + std::to_string(ours)},
        "datagram-1234567");
    ASSERT_EQ(sent.exitStatus, 0);
    ASSERT_TRUE(read.WaitFor(1));
    EXPECT_EQ(read.Get()[0].code, 0u);
    EXPECT_EQ(read.Get()[0].bytes, 4u);
    EXPECT_EQ(read.Get()[0].data, "data");
    EXPECT_EQ(io->GetSenderAddress().substr(0, 10), "127.0.0.1:");

    // socat echoes what we send back to our address.
    const unsigned short echo = FreePort();
    // socat serves on its own thread while the test sends. With -T1 it ends after a second without
    // traffic, so socat.get() below returns.
    std::future<ZynTest::ProgramResult> socat = std::async(std::launch::async, [echo]() {
        return ZynTest::RunProgram(
            {"socat", "-T1", "UDP4-LISTEN:" + std::to_string(echo) + ",bind=127.0.0.1", "PIPE"});
    });
    io->SetRemote("127.0.0.1:" + std::to_string(echo), false);
    std::string answer;
    // A datagram sent before socat has bound its port is lost without notice, so the greeting is
    // repeated up to 50 times with a 100 ms read after each. A read that times out means another
    // try, and other errors fail the test.
    for (int attempt = 0; attempt < 50 && answer.empty(); ++attempt)
    {
        Results<Transfer> written;
        io->WriteAsync(Bytes("hello"), Collect(written), Ms(1000));
        ASSERT_TRUE(written.WaitFor(1));
        EXPECT_EQ(written.Get()[0].bytes, 5u);
        Results<Transfer> echoed;
        io->ReadAsync(64, Collect(echoed), Ms(100));
        ASSERT_TRUE(echoed.WaitFor(1));
        if (echoed.Get()[0].code == 0)
            answer = echoed.Get()[0].data;
        else
            EXPECT_EQ(echoed.Get()[0].code, Zyn::ZYNERR_IO_TIMEOUT);
    }
    // The answer is "hello" and not "gram-1234567", so the 12 bytes cut off by the earlier read of
    // 4 were dropped and not kept for the next read.
    EXPECT_EQ(answer, "hello");
    EXPECT_EQ(io->GetSenderAddress(), "127.0.0.1:" + std::to_string(echo));
    io->Close(true);
    transport.reset();
    socat.get();

    // An address without a port is refused, also for broadcast. The second call only has to be
    // accepted, as nothing is sent.
    boost::shared_ptr<YIo> broadcast = Service().MakeIo<YUdpIo>();
    EXPECT_EQ(ZynTest::CatchYError([&]() { broadcast->SetRemote("10.0.0.1", true); }).code,
              Zyn::ZYNERR_PARSE_FAILURE);
    broadcast->SetRemote("255.255.255.255:9", true);
    broadcast->Close(true);
}

TEST_F(TransportTest, UnixDomainTakesPathsUpTo103Bytes)
{
    TempDir dir;
    const std::string base = dir.Path() + "/";
    // The name is padded so that the whole path has 103 bytes: the directory and its slash take
    // 18, which leaves 85 for the file name. path104 is longer by one byte and must be refused.
    const std::string path103 = base + std::string(103 - base.size(), 's');
    const std::string path104 = path103 + "t";

    boost::shared_ptr<YIo> listener = Service().MakeIo<YUnixDomainIo>(false);
    const ZynTest::CaughtError tooLong =
        ZynTest::ExpectYError([&]() { listener->Listen(path104); });
    EXPECT_EQ(tooLong.code, Zyn::ZYNERR_UNEXPECTED_OS_ERROR);
    EXPECT_EQ(tooLong.mask, 510u);
    EXPECT_NE(tooLong.summary.find("name too long"), std::string::npos) << tooLong.summary;

    // The same listener is used after the refused call, so a path that is too long leaves it able
    // to listen.
    listener->Listen(path103);
    struct stat info;
    ASSERT_EQ(::stat(path103.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // A second Listen is refused and leaves the first listener's file.
    EXPECT_TRUE(ZynTest::CatchYError([&]() { listener->Listen(path103); }).raised);
    EXPECT_EQ(::stat(path103.c_str(), &info), 0);

    Results<Outcome> accepted;
    listener->AcceptAsync(CollectAccept(accepted), Ms(60000));
    boost::shared_ptr<YIo> client = Service().MakeIo<YUnixDomainIo>(false);
    EXPECT_TRUE(ZynTest::CatchYError([&]() {
                    // The path is checked in the call itself, which throws instead of reporting
                    // through the callback. The same client can then connect to the shorter path.
                    client->ConnectAsync(path104, CollectConnect(accepted), Ms(0));
                }).raised);
    Results<Outcome> connected;
    client->ConnectAsync(path103, CollectConnect(connected), Ms(5000));
    ASSERT_TRUE(connected.WaitFor(1));
    EXPECT_EQ(connected.Get()[0].code, 0u) << connected.Get()[0].info;
    ASSERT_TRUE(accepted.WaitFor(1));
    boost::shared_ptr<YIo> server = accepted.Get()[0].io;
    ASSERT_TRUE(server);

    Results<Transfer> read;
    // The read asks for 100 bytes and 40 are sent, so it is still waiting when the client closes.
    // It then ends with the 40 bytes that came and the end-of-file text together. The close has to
    // come after the write was confirmed.
    server->ReadAsync(100, Collect(read), Ms(5000));
    Results<Transfer> written;
    client->WriteAsync(Bytes(std::string(40, 'u')), Collect(written), Ms(5000));
    ASSERT_TRUE(written.WaitFor(1));
    client->Close(true);
    ASSERT_TRUE(read.WaitFor(1));
    EXPECT_EQ(read.Get()[0].bytes, 40u);
    EXPECT_EQ(read.Get()[0].info, "Read failure: End of file");
    EXPECT_EQ(ZynTest::CatchYError([&]() { server->GetRemoteAddress(); }).code,
              Zyn::ZYNERR_NOT_SUPPORTED);
    server->Close(true);
    listener->Close(true);

    // Nobody listens once the closer has run: the file is left, the connect
    // fails.
    EXPECT_TRUE(Eventually([&]() { return Service().GetClosingIoCount() == 0; }));
    boost::shared_ptr<YIo> late = Service().MakeIo<YUnixDomainIo>(false);
    Results<Outcome> refused;
    late->ConnectAsync(path103, CollectConnect(refused), Ms(5000));
    ASSERT_TRUE(refused.WaitFor(1));
    EXPECT_EQ(refused.Get()[0].info, "Failed to connect");
}

TEST_F(TransportTest, UnixDomainSocketFileModeFollowsTheFlag)
{
    TempDir dir;
    for (bool world : {false, true})
    {
        const std::string path = dir.Path() + (world ? "/world" : "/private");
        boost::shared_ptr<YIo> listener = Service().MakeIo<YUnixDomainIo>(world);
        // The umask is set to a known value so that the result does not depend on the environment:
        // 0777 without 022 is 0755 for the private socket. The world-accessible one must have 0777
        // in spite of the umask. The old value is put back straight after Listen.
        const mode_t old = ::umask(022);
        listener->Listen(path);
        ::umask(old);
        struct stat info;
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, world ? 0777u : 0755u);
        listener->Close(true);
    }
    // Another thread creating files while world-accessible sockets are made
    // gets the process umask for every one of them, and the directory keeps
    // nothing but the sockets.
    const mode_t old = ::umask(022);
    std::atomic<bool> stop(false);
    std::vector<std::string> created;
    std::thread creator([&]() {
        // The thread creates files until it is told to stop, but at least 100 and at most 20,000.
        // If stop is set at file 40, it goes on to 100, so there is always something to check.
        for (int i = 0; (!stop.load() || i < 100) && i < 20000; ++i)
        {
            const std::string path = dir.Path() + "/file" + std::to_string(i);
            // The umask belongs to the whole process. 0666 without 022 is 0644, so a file created
            // while some other thread had cleared the umask would come out as 0666 and be counted
            // below.
            const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
            if (fd >= 0)
                ::close(fd);
            // The list needs no lock because the test reads it only after joining the thread.
            created.push_back(path);
        }
    });
    // The rounds share one path, so a socket file left by the previous round must not keep the
    // next one from listening.
    for (int i = 0; i < 300; ++i)
    {
        boost::shared_ptr<YIo> listener = Service().MakeIo<YUnixDomainIo>(true);
        listener->Listen(dir.Path() + "/world");
        listener->Close(true);
    }
    stop.store(true);
    creator.join();
    ::umask(old);
    unsigned int wrong = 0;
    for (const std::string& path : created)
    {
        struct stat info;
        // A file that cannot be examined counts as wrong too, so a vanished file is not passed
        // over.
        if (::stat(path.c_str(), &info) != 0 || (info.st_mode & 0777) != 0644u)
            ++wrong;
    }
    EXPECT_EQ(wrong, 0u) << "of " << created.size();
    struct stat info;
    ASSERT_EQ(::stat((dir.Path() + "/world").c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0777u);
    unsigned int entries = 0;
    DIR* listing = ::opendir(dir.Path().c_str());
    ASSERT_NE(listing, nullptr);
    // rfind with position 0 matches only at the start of the name, so this counts entries
    // beginning with ".socket.". None may be left after the 300 rounds.
    while (const dirent* entry = ::readdir(listing))
        if (std::string(entry->d_name).rfind(".socket.", 0) == 0)
            ++entries;
    ::closedir(listing);
    EXPECT_EQ(entries, 0u);
}

TEST_F(TransportTest, DescriptorReadsAPipeToItsEnd)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    boost::shared_ptr<YIo> reader =
        boost::make_shared<YIo>(&Service(), Service().MakeInternalIo<YDescriptorIo>(fds[0]));
    boost::shared_ptr<YIo> writer =
        boost::make_shared<YIo>(&Service(), Service().MakeInternalIo<YDescriptorIo>(fds[1]));

    Results<Transfer> read;
    // On a descriptor the read completes with what has arrived: ten bytes satisfy a request for
    // 4096, without waiting for more or for the end.
    reader->ReadAsync(4096, Collect(read), Ms(5000));
    Results<Transfer> written;
    writer->WriteAsync(Bytes("0123456789"), Collect(written), Ms(5000));
    ASSERT_TRUE(read.WaitFor(1));
    EXPECT_EQ(read.Get()[0].data, "0123456789");

    // 1 MiB goes through a pipe of 64 KiB while the reader drains it.
    const std::string big(1 << 20, 'p');
    Results<Transfer> bigWrite;
    writer->WriteAsync(Bytes(big), Collect(bigWrite), Ms(20000));
    size_t drained = 0;
    // The pipe holds far less than the text, so the write cannot finish until this loop drains it.
    // Full chunks would take 1,048,576 / 65,536 = 16 reads, but a read may bring less, so the loop
    // counts bytes and not rounds.
    while (drained < big.size())
    {
        Results<Transfer> chunk;
        reader->ReadAsync(65536, Collect(chunk), Ms(5000));
        ASSERT_TRUE(chunk.WaitFor(1));
        ASSERT_EQ(chunk.Get()[0].code, 0u);
        drained += chunk.Get()[0].bytes;
    }
    ASSERT_TRUE(bigWrite.WaitFor(1));
    // However many pieces the data went through in, the write reports once, with the full size.
    EXPECT_EQ(bigWrite.Get()[0].bytes, big.size());
    EXPECT_EQ(bigWrite.Get().size(), 1u);

    writer->Close(true);
    // The reader sees the end of the data only when the write end is closed. The test never closes
    // it directly but leaves that to the YIo, and waits until the background closing is done
    // before reading.
    writer.reset();
    EXPECT_TRUE(Eventually([&]() { return Service().GetClosingIoCount() == 0; }));
    Results<Transfer> end;
    reader->ReadAsync(4096, Collect(end), Ms(5000));
    ASSERT_TRUE(end.WaitFor(1));
    EXPECT_EQ(end.Get()[0].bytes, 0u);
    EXPECT_EQ(end.Get()[0].info, "Read failure: End of file");
    reader->Close(true);
}

// The bytes the exact-read peers send: 3,000 in parts of 100 a few
// milliseconds apart, then 40 more and the end of the stream.
std::string ExactReadBytes()
{
    // The division by 251 shifts the pattern so that it does not repeat every 256 bytes: byte 0 is
    // 0, while byte 256 is 1792 + 1 masked to 1. Data put in the wrong place therefore shows. The
    // Python peer computes the same formula, so a change here has to be made there too.
    std::string bytes(3040, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return bytes;
}

// Connects to argv[1] (through TLS when argv[2] is "tls") and sends
// ExactReadBytes as it says.
const char* const s_exactPeer = R"(
import socket, ssl, sys, time
port, mode = int(sys.argv[1]), sys.argv[2]
s = socket.create_connection(("127.0.0.1", port))
if mode == "tls":
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    s = ctx.wrap_socket(s)
data = bytes((i * 7 + i // 251) & 255 for i in range(3040))
for i in range(0, 3000, 100):
    s.sendall(data[i:i + 100])
    time.sleep(0.003)
s.sendall(data[3000:])
s.settimeout(10)
try:
    if mode == "tls":
        s = s.unwrap()
    s.shutdown(socket.SHUT_WR)
    s.recv(1)
except (OSError, ssl.SSLError):
    pass
)";

TEST_F(TransportTest, ReadIntoFillsTheWholeRangeOrEndsAtTheEndOfData)
{
    TempDir dir;
    const std::string key = dir.Path() + "/server.key";
    const std::string cert = dir.Path() + "/server.crt";
    ASSERT_EQ(
        ZynTest::RunProgram({"openssl", "req", "-x509", "-nodes", "-newkey", "rsa:2048", "-days",
                             "2", "-subj", "/CN=exact", "-keyout", key, "-out", cert})
            .exitStatus,
        0);
    const auto pem = [](const std::string& path) {
        const std::string text = ZynTest::ReadFile(path);
        YSslContext::Heap heap(text.size());
        heap.Copy(0, text.data(), text.size());
        return heap;
    };
    const std::string expected = ExactReadBytes();

    // The three rounds differ in how the bytes arrive. After the set-up they share the same checks
    // on reader, so one behaviour is required of a pipe, a TCP connection and a TLS connection.
    for (const char* name : {"pipe", "tcp", "tls"})
    {
        SCOPED_TRACE(name);
        const std::string kind(name);
        boost::shared_ptr<YIo> reader;
        std::future<std::string> peer;
        std::thread writer;
        if (kind == "pipe")
        {
            int fds[2];
            ASSERT_EQ(::pipe(fds), 0);
            reader = boost::make_shared<YIo>(&Service(),
                                             Service().MakeInternalIo<YDescriptorIo>(fds[0]));
            // The descriptor is copied into the thread because fds goes out of scope before the
            // thread ends. The pauses split the data into separate arrivals, and closing the
            // descriptor gives the reader its end of data.
            writer = std::thread([fd = fds[1], &expected]() {
                for (size_t i = 0; i < 3000; i += 100)
                {
                    EXPECT_EQ(::write(fd, expected.data() + i, 100), 100);
                    std::this_thread::sleep_for(std::chrono::milliseconds(3));
                }
                EXPECT_EQ(::write(fd, expected.data() + 3000, 40), 40);
                ::close(fd);
            });
        }
        else
        {
            // A pointer to YTcpIo can hold the TLS transport as well, so the code from here on,
            // including the look at the acceptor's port, is the same for both kinds.
            boost::shared_ptr<YTcpIo> transport;
            if (kind == "tls")
            {
                const boost::shared_ptr<YSslContext> context =
                    boost::make_shared<YSslContext>(YSslContext::METHOD_TLSV12_SERVER);
                context->SetCertificate(pem(cert), false);
                context->SetPrivateKey(pem(key), "");
                context->SetVerifyMode(YSslContext::VERIFY_PEER_NONE,
                                       YSslContext::NO_PEER_CERT_FAIL,
                                       YSslContext::REQUEST_CERT_ONCE);
                transport = Service().MakeInternalIo<YSslIo>(context);
            }
            else
            {
                transport = Service().MakeInternalIo<YTcpIo>();
            }
            boost::shared_ptr<YIo> listener = boost::make_shared<YIo>(&Service(), transport);
            listener->Listen("127.0.0.1:0");
            const unsigned short port = transport->GetAcceptor().local_endpoint().port();
            peer = StartPeer(s_exactPeer, {std::to_string(port), kind});
            Results<Outcome> accepted;
            listener->AcceptAsync(CollectAccept(accepted), Ms(30000));
            ASSERT_TRUE(accepted.WaitFor(1, 30000));
            ASSERT_EQ(accepted.Get()[0].code, 0u) << accepted.Get()[0].info;
            reader = accepted.Get()[0].io;
            // One connection is enough. The accepted reader is independent of the listener and
            // goes on after it is closed.
            listener->Close(true);
        }

        const boost::shared_ptr<YIo::Heap> buffer = Bytes(std::string(4000, '.'));
        // Ranges outside the buffer, or empty, are refused before anything
        // is read.
        for (const std::pair<unsigned long, unsigned long>& range :
             {std::make_pair(3990UL, 11UL), std::make_pair(0UL, 0UL), std::make_pair(4001UL, 1UL)})
            EXPECT_EQ(ZynTest::CatchYError([&]() {
                          // The buffer has 4,000 bytes. Offset 3990 with 11 bytes would end at
                          // 4001, one past the end. The second range is empty, and the third
                          // starts outside the buffer. The error is thrown by the call, so the
                          // empty callback is never needed.
                          reader->ReadIntoAsync(buffer, range.first, range.second,
                                                YIo::TransferCallback(), Ms(5000));
                      }).code,
                      Zyn::ZYNERR_ASSERTION_FAILURE)
                << range.first << " " << range.second;

        // 3,000 bytes arriving in thirty parts complete one read, in the
        // caller's own buffer, nothing outside the range touched.
        Results<Transfer> whole;
        const YIo::Heap* seen = nullptr;
        reader->ReadIntoAsync(
            buffer, 500, 3000,
            [&whole, &seen](boost::shared_ptr<YIo> io, YIo::Heap& heap, unsigned long bytes,
                            const Zyn::Exception::YError& error) {
                // The address is stored before the result is collected, so it is set by the time
                // WaitFor returns. It shows that the callback got the caller's heap itself and not
                // a copy.
                seen = &heap;
                Collect(whole)(io, heap, bytes, error);
            },
            Ms(20000));
        ASSERT_TRUE(whole.WaitFor(1, 30000));
        ASSERT_EQ(whole.Get().size(), 1u);
        EXPECT_EQ(whole.Get()[0].code, 0u) << whole.Get()[0].info;
        EXPECT_EQ(whole.Get()[0].bytes, 3000u);
        EXPECT_EQ(seen, buffer.get());
        const std::string after(reinterpret_cast<const char*>(static_cast<unsigned char*>(*buffer)),
                                4000);
        // 500 untouched dots, the 3,000 bytes read and 500 more dots make up the whole buffer, so
        // a byte written outside the range on either side would show.
        EXPECT_EQ(after, std::string(500, '.') + expected.substr(0, 3000) + std::string(500, '.'));

        // Asked for more than is left, the read ends with the end of data
        // and reports the 40 bytes that came, in place.
        Results<Transfer> end;
        // Of the 100 bytes asked for, the 40 that are left arrive and are placed from offset 10.
        // The outcome carries both an error and the count, so a caller must not take an error to
        // mean that nothing was read.
        reader->ReadIntoAsync(buffer, 10, 100, Collect(end), Ms(20000));
        ASSERT_TRUE(end.WaitFor(1, 30000));
        EXPECT_NE(end.Get()[0].code, 0u);
        EXPECT_EQ(end.Get()[0].bytes, 40u);
        EXPECT_EQ(std::string(
                      reinterpret_cast<const char*>(static_cast<unsigned char*>(*buffer)) + 10, 40),
                  expected.substr(3000));

        reader->Close(true);
        // A writer thread exists only in the pipe round. Destroying a std::thread that is still
        // joinable would end the process.
        if (writer.joinable())
            writer.join();
        // Only the socket rounds have a Python peer. Its output does not matter, just that it ends
        // within 30 seconds.
        if (peer.valid())
        {
            EXPECT_EQ(peer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        }
    }
}

TEST_F(TransportTest, ReadSomeIntoTheCallersBufferOnPipesAndRefusedOnDatagrams)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    boost::shared_ptr<YIo> reader =
        boost::make_shared<YIo>(&Service(), Service().MakeInternalIo<YDescriptorIo>(fds[0]));
    // The four bytes are in the pipe before the read starts, and the write end stays open, so the
    // read must complete on partial data and not on the end of the stream.
    ASSERT_EQ(::write(fds[1], "pipe", 4), 4);
    const boost::shared_ptr<YIo::Heap> buffer = Bytes(std::string(10, '.'));
    Results<Transfer> read;
    // Offset 3 and length 7 reach exactly to the end of the ten-byte buffer. Four bytes arrive, so
    // three dots remain on either side of them.
    reader->ReadSomeAsync(buffer, 3, 7, Collect(read), Ms(5000));
    ASSERT_TRUE(read.WaitFor(1));
    EXPECT_EQ(read.Get()[0].bytes, 4u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(static_cast<unsigned char*>(*buffer)), 10),
              "...pipe...");
    ::close(fds[1]);
    reader->Close(true);

    boost::shared_ptr<YIo> datagrams = Service().MakeIo<YUdpIo>();
    EXPECT_EQ(ZynTest::CatchYError([&]() {
                  // Reading into the caller's buffer is refused by the call itself on datagrams,
                  // before any read is started.
                  datagrams->ReadSomeAsync(buffer, 0, 10, Collect(read), Ms(5000));
              }).code,
              Zyn::ZYNERR_NOT_SUPPORTED);
    datagrams->Close(true);
}

TEST(IcmpEcho, BuildsRequestsWithTheInternetChecksum)
{
    YIo::Heap payload(3);
    payload.Copy(0, "abc", 3);
    YIo::Heap message = YIcmpIo::BuildEchoRequest(0x1234, 1, payload);
    ASSERT_EQ(message.Size(), 11u);
    const unsigned char* bytes = static_cast<unsigned char*>(message);
    // An 8-byte header comes before the 3 bytes of payload. The checksum adds 16-bit words, with
    // the odd last byte padded by zero: 0800 + 1234 + 0001 + 6162 + 6300 = DE97 in hex, and its
    // complement is 2168.
    const unsigned char expected[] = {8, 0, 0x21, 0x68, 0x12, 0x34, 0, 1, 'a', 'b', 'c'};
    EXPECT_TRUE(std::equal(bytes, bytes + 11, expected));
    // The checksum of the whole message, as Python computes it, folds to 0.
    const std::string script = "import sys\nb=bytes.fromhex(sys.argv[1])+b'\\0'\n"
                               "s=sum((b[i]<<8)+b[i+1] for i in range(0,len(b)-1,2))\n"
                               "s=(s>>16)+(s&0xffff)\ns+=s>>16\nprint(hex(~s&0xffff))\n";
    // The hex digits are the expected message written out by hand, so they have to change together
    // with the array above. The script adds a zero byte to make the length even, and fromhex skips
    // the space.
    EXPECT_EQ(RunPeer(script, {"08002168123400016162 63"}), "0x0\n");
}

TEST_F(TransportTest, IcmpEchoGetsAReplyFrom127001)
{
    boost::shared_ptr<YIcmpIo> transport = Service().MakeInternalIo<YIcmpIo>();
    boost::shared_ptr<YIo> io = boost::make_shared<YIo>(&Service(), transport);
    EXPECT_EQ(io->GetRemoteAddress(), "0.0.0.0");
    io->SetRemote("127.0.0.1", false);
    EXPECT_EQ(io->GetRemoteAddress(), "127.0.0.1");

    Results<Transfer> written;
    io->WriteAsync(Bytes(std::string(56, 'z')), Collect(written), Ms(5000));
    ASSERT_TRUE(written.WaitFor(1));
    EXPECT_EQ(written.Get()[0].code, 0u);
    // The count includes the 8-byte ICMP header in front of the 56 bytes of payload.
    EXPECT_EQ(written.Get()[0].bytes, 64u);

    // The raw socket also sees the request itself; look for the reply.
    bool replied = false;
    // Other ICMP traffic on the machine may reach the socket too, so up to ten datagrams are
    // looked at before giving up.
    for (int i = 0; i < 10 && !replied; ++i)
    {
        Results<Transfer> read;
        io->ReadAsync(1500, Collect(read), Ms(5000));
        ASSERT_TRUE(read.WaitFor(1));
        const Transfer datagram = read.Get()[0];
        ASSERT_EQ(datagram.code, 0u) << datagram.info;
        // The raw socket delivers the IP header as well: at least 20 bytes, followed by 8 of ICMP
        // header.
        ASSERT_GE(datagram.bytes, 28u);
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(datagram.data.data());
        ASSERT_EQ(bytes[0] >> 4, 4);
        // The low four bits of the first byte give the IP header's length in 32-bit words, so 0x45
        // means 5 * 4 = 20 bytes. The ICMP message starts there, wherever options may have moved
        // it.
        const unsigned int header = (bytes[0] & 0x0F) * 4;
        // Type 0 is an echo reply, while the request seen on the same socket has type 8. The
        // sequence number must be 1 and the length that of the request: with a 20-byte header, 84
        // bytes in all.
        replied = bytes[header] == 0 && bytes[header + 6] == 0 && bytes[header + 7] == 1 &&
                  datagram.bytes == header + 64;
    }
    EXPECT_TRUE(replied);
    io->Close(true);
}

TEST(LocalAddresses, EqualWhatIpReports)
{
    const std::string script = R"(
import json, subprocess, sys
out = subprocess.run(["ip", "-j", "addr"], capture_output=True, check=True).stdout
for link in json.loads(out):
    for a in link.get("addr_info", []):
        text = a["local"]
        if a["family"] == "inet6" and a.get("scope") == "link":
            text += "%" + link["ifname"]
        print(link["ifname"], text)
)";
    // Three expectations are built from one run of ip: all addresses, those left without loopback
    // and link-local ones, and those of the interface lo.
    std::vector<std::string> all;
    std::vector<std::string> loopbackFree;
    std::vector<std::string> lo;
    for (const std::string& line : ZynTest::Lines(RunPeer(script)))
    {
        const std::string name = line.substr(0, line.find(' '));
        const std::string address = line.substr(line.find(' ') + 1);
        all.push_back(address);
        // An address counts as loopback if its interface name starts with "lo" or if it is one of
        // the two standard loopback addresses, whichever interface carries it.
        const bool loop =
            name.compare(0, 2, "lo") == 0 || address == "127.0.0.1" || address == "::1";
        // The script adds "%" and the interface name to link-local IPv6 addresses, so looking for
        // that character leaves them out.
        if (!loop && address.find('%') == std::string::npos)
            loopbackFree.push_back(address);
        if (name == "lo" && address.find('%') == std::string::npos)
            lo.push_back(address);
    }
    // The order in which addresses are listed is not part of the check, so both sides are sorted
    // as plain strings before they are compared.
    auto sorted = [](std::vector<Zyn::YString> values) {
        std::vector<std::string> texts(values.begin(), values.end());
        std::sort(texts.begin(), texts.end());
        return texts;
    };
    std::sort(all.begin(), all.end());
    std::sort(loopbackFree.begin(), loopbackFree.end());
    std::sort(lo.begin(), lo.end());
    EXPECT_EQ(sorted(Zyn::IO::GetLocalAddresses(true, true)), all);
    EXPECT_EQ(sorted(Zyn::IO::GetLocalAddresses(false, false)), loopbackFree);
    EXPECT_EQ(sorted(Zyn::IO::GetLocalAddresses("lo")), lo);
    // An unknown interface gives an empty list and no exception.
    EXPECT_TRUE(Zyn::IO::GetLocalAddresses("no-such-interface").empty());
}
} // namespace
