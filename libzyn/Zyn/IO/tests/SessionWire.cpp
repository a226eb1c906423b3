// Malformed frames from a raw peer close only their own connection, with
// the frame's error, and a corpus of mutated frames leaves the server
// serving.

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Stats/Stats.h"

#include "SessionTestSupport.h"
#include "ZynTest/BackgroundProgram.h"
#include "ZynTest/Bytes.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/RunProgram.h"

using namespace SessionTest;
using Zyn::YString;
using Zyn::Exception::YError;

namespace
{
// A session that records the error that failed it.
class RecordingSession : public YSession
{
public:
    // Handlers run on the global task manager, as with Bind, but the session is left unbound so
    // that a test can set limits before Allocate.
    explicit RecordingSession(RequestHandler handler = Echo())
        : YSession(std::move(handler), Zyn::Thread::GetGlobalTaskManager())
    {
    }
    // Keeps the first error and then lets the base class fail the session. Later errors, often
    // mere consequences of the first, do not replace it.
    void FatalError(const YError& error) override
    {
        {
            // The inner block ends the lock before the base class runs, so a call to Code or Info
            // made from there or from another thread is not held up.
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_code == 0)
            {
                m_code = error.GetCcode();
                m_info = error.GetInfo();
            }
        }
        YSession::FatalError(error);
    }
    unsigned int Code()
    {
        // The test thread polls this while a service or pool thread may be storing the error.
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_code;
    }
    std::string Info()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_info;
    }

private:
    std::mutex m_mutex;
    // Zero means that no error has been recorded yet; tests wait for it to change before they read
    // the info text.
    unsigned int m_code = 0;
    std::string m_info;
};

// Accepts every connection into a recording session, made with handler and
// set up by configure before it is bound.
class Server
{
public:
    // The accept loop starts in the constructor, so clients can connect to Port() as soon as the
    // object exists.
    explicit Server(Zyn::IO::YService& service, YSession::RequestHandler handler = Echo(),
                    std::function<void(YSession&)> configure = std::function<void(YSession&)>())
        : m_handler(std::move(handler))
        , m_configure(std::move(configure))
    {
        // Listen fills m_port with the port the system chose, and this has to happen before a test
        // can ask for it.
        m_listener = Listen(service, false, m_port);
        AcceptNext();
    }
    // The listener is closed first, which stops new connections, and then the accepted sessions
    // are released.
    ~Server()
    {
        m_listener->Close(true);
        // Sessions() returns a copy, so m_mutex is not held while the sessions are being released.
        for (const boost::shared_ptr<RecordingSession>& session : Sessions())
            session->Release();
    }
    unsigned short Port() const { return m_port; }
    std::vector<boost::shared_ptr<RecordingSession>> Sessions()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sessions;
    }

private:
    // Starts one accept whose callback starts the next. Since a session is stored before the next
    // accept begins, m_sessions is in the order of the connections, and tests rely on that to
    // match a session to a frame.
    void AcceptNext()
    {
        m_listener->AcceptAsync(
            [this](boost::shared_ptr<YIo>, boost::shared_ptr<YIo> io, const YError& error) {
                // An error, such as the one from closing the listener, ends the chain without
                // another accept.
                if (error.GetCcode() != 0)
                    return;
                boost::shared_ptr<RecordingSession> session =
                    boost::make_shared<RecordingSession>(m_handler);
                // Limits and modes must be in place before Allocate binds the session to its
                // connection, or the first frame could be judged by the defaults.
                if (m_configure)
                    m_configure(*session);
                {
                    // Stored before Allocate, so that a session which fails on its very first
                    // bytes can still be found by the test. The list also keeps failed sessions
                    // alive for their code and info to be read.
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_sessions.push_back(session);
                }
                session->Allocate(io);
                AcceptNext();
            },
            Zyn::Time::YDuration::Zero());
    }

    // Copied into each session, so all connections share whatever the handler captured by
    // reference.
    YSession::RequestHandler m_handler;
    std::function<void(YSession&)> m_configure;
    boost::shared_ptr<YIo> m_listener;
    unsigned short m_port = 0;
    std::mutex m_mutex;
    std::vector<boost::shared_ptr<RecordingSession>> m_sessions;
};

// The resident set of this process in bytes.
unsigned long long ResidentBytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    // The kernel gives the value in kB after a label of six characters; std::stoull skips the
    // blanks and stops at the unit, so "VmRSS: 2048 kB" becomes 2097152. Without such a line the
    // result is 0.
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoull(line.substr(6)) * 1024ULL;
    return 0;
}

// One request answered on a fresh connection to the server.
void ExpectServing(Zyn::IO::YService& service, unsigned short port)
{
    boost::shared_ptr<YIo> io = Connect(service, false, port);
    boost::shared_ptr<YSession> client = Bind(io, Echo());
    YCommand::Ptr request = YCommand::CreateRequest("still-there");
    // ProcessRequest without a callback returns once the reply has come or throws a YError; code 0
    // here means that nothing was thrown.
    EXPECT_EQ(ZynTest::CatchYError([&]() {
                  client->ProcessRequest(request, IoTest::Ms(10000), YSession::ReplyCallback());
              }).code,
              0u);
    client->Release();
}

// Sends each hex-encoded frame of its input on a connection of its own,
// half-closes it and prints how the server ended it: "closed" at end of
// file, "reset" on a reset; a reply frame read meanwhile is skipped.
// The server may drop a connection as soon as it has read a bad frame: the
// client's send, its half-close or its read then finds the connection reset
// (ENOTCONN from the half-close once the reset has arrived).
const char* const s_rawClient = R"(
import errno, socket, sys
port = int(sys.argv[1])
for line in sys.stdin:
    data = bytes.fromhex(line.strip())
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(20)
    try:
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        while s.recv(65536):
            pass
        print("closed", flush=True)
    except (ConnectionResetError, BrokenPipeError):
        print("reset", flush=True)
    except OSError as e:
        if e.errno != errno.ENOTCONN:
            raise
        print("reset", flush=True)
    s.close()
)";

// Matches the integer fields of a frame header: 0x40000001 becomes the bytes 40 00 00 01. Tests
// use it to write field values that Frame would not produce.
std::string BigEndian(unsigned int v)
{
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
}

// Gives the client one line of hex per frame and returns one line per connection. The client
// finishes a connection before opening the next, so results and server sessions follow the order
// of the frames.
std::vector<std::string> RunClient(unsigned short port, const std::vector<std::string>& frames)
{
    std::string input;
    for (const std::string& frame : frames)
        input += ZynTest::ToHex(frame) + "\n";
    return ZynTest::Lines(ZynTest::RunPython(s_rawClient, input, {std::to_string(port)}));
}

// The value of "d" refers to the first attachment of the frame, so a frame built on this text
// should carry at least one blob.
const std::string s_request =
    R"({"command_id":"1","command_type":"request","method":"m","params":{"d":"BinaryIndex-0"}})";
} // namespace

TEST_F(SessionFixture, MalformedFramesCloseOnlyTheirConnection)
{
    // Five bad frames run between two requests on a healthy session. Each must fail its own
    // session with the expected code and text, and the healthy one must still answer afterwards.
    Server server(Service());
    // A healthy session on the same server, before and after.
    boost::shared_ptr<YIo> io = Connect(Service(), false, server.Port());
    boost::shared_ptr<YSession> healthy = Bind(io, Echo());
    // Waiting for this reply also ensures that the healthy session is the first in the server's
    // list.
    healthy->ProcessRequest(YCommand::CreateRequest("before"), IoTest::Ms(10000),
                            YSession::ReplyCallback());

    const std::string valid = Frame(s_request, {"blob"});
    struct Case
    {
        std::string frame;
        unsigned int code;
        std::string info;
    };
    std::string noNul = valid;
    // The header takes 13 bytes (version, then length, text size and attachment count of 4 each),
    // so the NUL that ends the text sits at 13 plus the text's length.
    noNul[13 + s_request.size()] = 'x';
    // The length field counts the 8 bytes of the two fields after it. The second case therefore
    // announces a payload of 0x40000001, the 1073741825 in its message. The fourth keeps its first
    // 9 bytes and claims two attachments where one is present, so the second size would lie past
    // the payload's end.
    const std::vector<Case> cases = {
        {valid.substr(0, 7), 0, ""}, // end of file inside the header: the read's error
        {"\x01" + BigEndian(9 + 0x40000000u) + BigEndian(3) + BigEndian(0), 142,
         "Packet size too large 1073741825"},
        {noNul, 164, "JSON data missing null terminator"},
        {Frame(s_request, {"blob"}).substr(0, 9) + BigEndian(2) +
             valid.substr(13, valid.size() - 13),
         58, ""},
        {Frame(R"({"command_type":"Reply","command_id":"1","method":"m"})"), 142,
         "Unrecognized cloud command type Reply"},
    };
    std::vector<std::string> frames;
    for (const Case& c : cases)
        frames.push_back(c.frame);
    // The count of the fourth is patched: length must still match the bytes.
    const std::vector<std::string> ends = RunClient(server.Port(), frames);
    // Only the number of results is checked: whether the client sees an orderly close or a reset
    // depends on timing.
    ASSERT_EQ(ends.size(), cases.size());

    // The extra one is the healthy session, which is also why the index below is shifted by one.
    ASSERT_TRUE(IoTest::Eventually([&]() { return server.Sessions().size() == cases.size() + 1; }));
    const std::vector<boost::shared_ptr<RecordingSession>> sessions = server.Sessions();
    for (size_t i = 0; i < cases.size(); ++i)
    {
        const boost::shared_ptr<RecordingSession>& session = sessions[i + 1];
        ASSERT_TRUE(IoTest::Eventually([&]() { return session->Code() != 0; })) << i;
        // Code 0 in the table means that any error will do, as for the header cut short.
        if (cases[i].code != 0)
        {
            EXPECT_EQ(session->Code(), cases[i].code) << i;
            EXPECT_EQ(session->Info(), cases[i].info) << i;
        }
        EXPECT_FALSE(session->IsConnected());
    }
    healthy->ProcessRequest(YCommand::CreateRequest("after"), IoTest::Ms(10000),
                            YSession::ReplyCallback());
    EXPECT_TRUE(healthy->IsConnected());
    healthy->Release();
}

// Sends 200 damaged frames, 40 of each kind, and asks only that the server answers a sound request
// with an attachment afterwards. Some mutations may leave a frame that is still valid, so no
// outcome per frame is expected.
TEST_F(SessionFixture, MutatedFrameCorpusLeavesTheServerServing)
{
    Server server(Service());
    // A fixed seed repeats the same sequence of draws in each run, so a failure can be reproduced.
    std::mt19937 random(20261214);
    // An ordinary, an empty and a longer attachment, of which the text refers only to the first.
    const std::string base = Frame(s_request, {"blob-one", "", std::string(300, 'z')});
    std::vector<std::string> corpus;
    for (int i = 0; i < 200; ++i)
    {
        std::string frame = base;
        switch (i % 5)
        {
        case 0: // flip a few bytes anywhere
            // The bound is drawn again at each check, so the loop makes one to four changes. The
            // XOR value lies between 1 and 255, never 0, so each step really alters its byte.
            for (int n = 0; n < 1 + static_cast<int>(random() % 4); ++n)
                frame[random() % frame.size()] ^= static_cast<char>(1 + random() % 255);
            break;
        case 1: // a header field set to an edge value
        {
            const unsigned int values[] = {0, 1, 7, 8, 0xFFFFFFFFu, 0x40000008u, 12, 13};
            // Offsets 1, 5 and 9: the length, the text size and the attachment count.
            const size_t field = 1 + 4 * (random() % 3);
            frame.replace(field, 4, BigEndian(values[random() % 8]));
            break;
        }
        case 2: // cut anywhere
            // The new size runs from 0 to one less than the full frame, so a connection that sends
            // nothing at all is among the cases.
            frame.resize(random() % frame.size());
            break;
        case 3: // a blob size changed
        {
            // The first attachment's size field follows the 13 header bytes, the text and its NUL.
            const size_t at = 13 + s_request.size() + 1;
            frame.replace(at, 4, BigEndian(static_cast<unsigned int>(random())));
            break;
        }
        default: // bytes in the JSON text changed
            // The literal holds eleven characters, one of them a NUL in the middle, which is why
            // it is indexed by a fixed count and not measured as a C string. The replacement may
            // equal the old byte.
            frame[13 + random() % s_request.size()] = "{}[]\":,\\\x00x9"[random() % 11];
            break;
        }
        corpus.push_back(frame);
    }
    const std::vector<std::string> ends = RunClient(server.Port(), corpus);
    // The client stops at an error it does not expect, such as its 20 second time-out, and would
    // then print fewer lines than there are frames.
    EXPECT_EQ(ends.size(), corpus.size());

    boost::shared_ptr<YIo> io = Connect(Service(), false, server.Port());
    boost::shared_ptr<YSession> client = Bind(io, Echo());
    YCommand::Ptr request = YCommand::CreateRequest("still-there");
    request->SetRequestParam<Heap>("d", ToBytes("payload"));
    client->ProcessRequest(request, IoTest::Ms(10000), YSession::ReplyCallback());
    EXPECT_EQ(ToStdString(request->GetReplyResult<Heap>("d")), "payload");
    client->Release();
}

TEST_F(SessionFixture, AnnouncedPayloadCostsMemoryOnlyAsItArrives)
{
    // The announced 0x40000000 bytes are one less than the payload refused as too large in the
    // malformed frames above, so here the size itself is acceptable and the session goes on
    // waiting for the rest.
    Server server(Service());
    Zyn::Stats::YStatCounter& heap = Zyn::Stats::Get(Zyn::Stats::mem_heap);
    const unsigned long long before = heap.Get();
    // A header announcing a whole GiB, then a trickle, from a peer that
    // never authenticated; the server must not reserve the GiB.
    const char* const script = R"(
import socket, struct, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(struct.pack(">BIII", 1, 8 + 0x40000000, 100, 0) + b"{" * 1000)
print("sent", flush=True)
sys.stdin.readline()
s.close()
)";
    ZynTest::BackgroundProgram peer(
        {ZynTest::PythonProgram(), "-c", script, std::to_string(server.Port())});
    EXPECT_EQ(peer.ReadLine(), "sent");
    ASSERT_TRUE(IoTest::Eventually([&]() { return server.Sessions().size() == 1; }));
    // Gives the server time to read the header and the first 1000 bytes; measured earlier, the
    // heap might not yet show a reservation.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The 16 MiB leave room for buffers and other activity and are still far below the GiB
    // announced.
    EXPECT_LT(heap.Get(), before + (16ULL << 20));
    // The peer waits for this line before closing its socket; the end of file then fails the
    // session in the middle of its frame.
    peer.WriteLine("done");
    ASSERT_TRUE(IoTest::Eventually([&]() { return server.Sessions()[0]->Code() != 0; }));
}

TEST_F(SessionFixture, JsonLimitRefusesLongTextsBeforeParsing)
{
    std::pair<boost::shared_ptr<YIo>, boost::shared_ptr<YIo>> pair =
        ConnectedPair(Service(), false);
    // Built by hand instead of through Bind, which would allocate the session before the limit
    // could be set.
    boost::shared_ptr<RecordingSession> server = boost::make_shared<RecordingSession>();
    server->SetJsonLimit(200);
    EXPECT_EQ(server->GetJsonLimit(), 200u);
    server->Allocate(pair.first);
    boost::shared_ptr<YSession> client = Bind(pair.second, Echo());
    YCommand::Ptr small = YCommand::CreateRequest("small");
    // A short request must pass under the limit, so that the failure below is due to the length of
    // the text.
    client->ProcessRequest(small, IoTest::Ms(10000), YSession::ReplyCallback());
    YCommand::Ptr large = YCommand::CreateRequest("large");
    // 300 characters in one parameter put the JSON text above 200 however small the rest is.
    large->SetRequestParam<YString>("text", std::string(300, 'x'));
    // The client only sees its request fail, with whatever error the lost connection gives; the
    // precise reason is checked on the server's side.
    EXPECT_NE(ZynTest::CatchYError([&]() {
                  client->ProcessRequest(large, IoTest::Ms(10000), YSession::ReplyCallback());
              }).code,
              0u);
    ASSERT_TRUE(IoTest::Eventually([&]() { return server->Code() != 0; }));
    EXPECT_EQ(server->Code(), Zyn::ZYNERR_SESSION_INVALID_PACKET);
    // rfind with position 0 tests for a prefix, which leaves the size at the end of the message
    // open.
    EXPECT_EQ(server->Info().rfind("Packet size too large ", 0), 0u) << server->Info();
    client->Release();
    server->Release();
}

TEST_F(SessionFixture, LimitsFromTheHeaderFailOnlyTheirSessionBeforeAllocating)
{
    const unsigned long long mib = 1ULL << 20;
    Server server(Service(), Echo(), [mib](YSession& session) {
        if (session.GetPayloadLimit() != YSession::MAX_PAYLOAD_SIZE ||
            session.GetAttachmentLimit() != YSession::DEFAULT_ATTACHMENT_LIMIT)
            throw std::runtime_error("unexpected default limits");
        // With 8 MiB the second and third rows are over the limit, while the 4 MB of the first
        // stay within it and have to be refused for their count.
        session.SetPayloadLimit(8 * mib);
    });
    const std::string json = R"({"command_id":"1","command_type":"request","method":"m"})";
    const std::string text = json + std::string(1, '\0');
    struct Row
    {
        const char* name;
        std::string frame;
        const char* info;
    };
    // A million empty attachments (4 MB on the wire, within the payload
    // limit); a header announcing 9 MiB; a 256 MiB attachment of which 1 MiB
    // is sent.
    const std::string manyBlobs = std::string(1, '\x01') +
                                  BigEndian(static_cast<unsigned int>(8 + text.size() + 4000000)) +
                                  BigEndian(static_cast<unsigned int>(text.size())) +
                                  BigEndian(1000000) + text + std::string(4000000, '\0');
    const std::string tooLarge = std::string(1, '\x01') +
                                 BigEndian(static_cast<unsigned int>(8 + 9 * mib)) +
                                 BigEndian(static_cast<unsigned int>(text.size())) + BigEndian(0) +
                                 text + std::string(1000, 'x');
    // The length covers the text, one size field and the full 256 MiB, so the header alone already
    // exceeds the payload limit.
    const std::string hugeBlob =
        std::string(1, '\x01') +
        BigEndian(static_cast<unsigned int>(8 + text.size() + 4 + 256 * mib)) +
        BigEndian(static_cast<unsigned int>(text.size())) + BigEndian(1) + text +
        BigEndian(static_cast<unsigned int>(256 * mib)) + std::string(mib, 'y');
    const Row rows[] = {{"million attachments", manyBlobs, "Too many attachments 1000000"},
                        {"payload over the limit", tooLarge, "Packet size too large "},
                        {"256 MiB attachment", hugeBlob, "Packet size too large "}};
    std::size_t index = 0;
    for (const Row& row : rows)
    {
        // Taken anew for each row, so that memory kept from an earlier row does not count against
        // a later one.
        const unsigned long long before = ResidentBytes();
        const std::vector<std::string> ends = RunClient(server.Port(), {row.frame});
        ASSERT_EQ(ends.size(), 1u) << row.name;
        ASSERT_TRUE(IoTest::Eventually([&]() { return server.Sessions().size() == index + 1; }));
        // The index moves twice per row: here past the bad connection and at the end of the loop
        // past the one ExpectServing opens. The bad sessions are therefore numbers 0, 2 and 4.
        const boost::shared_ptr<RecordingSession> session = server.Sessions()[index++];
        ASSERT_TRUE(IoTest::Eventually([&]() { return session->Code() != 0; })) << row.name;
        EXPECT_EQ(session->Code(), Zyn::ZYNERR_SESSION_INVALID_PACKET) << row.name;
        EXPECT_EQ(session->Info().rfind(row.info, 0), 0u) << row.name << ": " << session->Info();
        // The margin of 64 MiB covers the client input, which holds the frame as hex in this
        // process, yet is well below the 256 MiB of the last row.
        EXPECT_LT(ResidentBytes(), before + 64 * mib) << row.name;
        ExpectServing(Service(), server.Port());
        ++index;
    }
}

TEST_F(SessionFixture, PeerThatDoesNotReadCannotGrowTheServer)
{
    const unsigned long long mib = 1ULL << 20;
    // A thousand replies of 1 MiB would come to about 1000 MiB if nothing held them back, so a
    // bound of 16 MiB is easy to tell apart.
    const unsigned long long queueLimit = 16 * mib;
    Server server(
        Service(),
        [mib](YSession*, const YCommand::Ptr& request) {
            YCommand::Ptr reply = YCommand::CreateReply(request, true);
            reply->SetReplyResult<Heap>("data", Heap(mib));
            return reply;
        },
        [queueLimit](YSession& session) {
            // The defaults are checked before they are lowered; with the default write time-out of
            // 60 seconds the wait below would be too short.
            EXPECT_EQ(session.GetSendQueueLimit(), YSession::DEFAULT_SEND_QUEUE_LIMIT);
            EXPECT_EQ(session.GetWriteTimeout().AsNanoseconds(), 60ULL * 1000 * 1000 * 1000);
            session.SetSendQueueLimit(queueLimit);
            session.SetWriteTimeout(IoTest::Ms(1000));
        });
    // A thousand requests for a MiB each, and never a byte read.
    const char* const script = R"(
import json, socket, struct, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
def frame(obj):
    text = json.dumps(obj).encode() + b"\0"
    return struct.pack(">BIII", 1, 8 + len(text), len(text), 0) + text
s.sendall(b"".join(frame({"command_id": str(i), "command_type": "request", "method": "big"}) for i in range(1000)))
print("sent", flush=True)
sys.stdin.readline()
)";
    const unsigned long long heapBefore = Zyn::Stats::Get(Zyn::Stats::mem_heap).Get();
    const unsigned long long before = ResidentBytes();
    ZynTest::BackgroundProgram peer(
        {ZynTest::PythonProgram(), "-c", script, std::to_string(server.Port())});
    // The requests come to less than 100 KB in all. After this line the peer keeps its socket open
    // and waits on its input, so the session cannot end through the peer's end of file.
    EXPECT_EQ(peer.ReadLine(), "sent");
    ASSERT_TRUE(IoTest::Eventually([&]() { return server.Sessions().size() == 1; }));
    const boost::shared_ptr<RecordingSession> session = server.Sessions()[0];
    unsigned long long peak = 0;
    unsigned long long peakQueued = 0;
    // The condition also does the sampling: each poll raises the two maxima, so they are the
    // highest values seen at the polls, not exact peaks.
    ASSERT_TRUE(IoTest::Eventually(
        [&]() {
            peak = std::max(peak, ResidentBytes());
            peakQueued = std::max(peakQueued, session->GetQueuedBytes());
            return session->Code() != 0;
        },
        30000));
    // The session failed on the write time-out (the transport's 103) with
    // its queue freed at once.
    EXPECT_EQ(session->Code(), Zyn::ZYNERR_IO_TIMEOUT) << session->Info();
    EXPECT_EQ(session->GetQueuedBytes(), 0u);
    // Beyond the limit only the replies of requests read before it was
    // reached.
    EXPECT_LE(peakQueued, queueLimit + (YSession::MAX_REQUESTS_IN_FLIGHT + 1) * mib);
#if !defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's shadow memory makes every queued byte cost several
    // more of resident size: the queue and heap counts above hold the bound
    // there.
    EXPECT_LT(peak, before + queueLimit + 64 * mib);
#endif
    // The memory may be given back a little after the error is recorded, for example by handlers
    // still holding a reply, so the test waits for the heap to fall within 8 MiB of its start.
    EXPECT_TRUE(IoTest::Eventually([&]() {
        return Zyn::Stats::Get(Zyn::Stats::mem_heap).Get() < heapBefore + 8 * mib;
    })) << Zyn::Stats::Get(Zyn::Stats::mem_heap).Get() - heapBefore;
    peer.WriteLine("done");
    ExpectServing(Service(), server.Port());
}

TEST_F(SessionFixture, MalformedFrameClosesWhileSlowRequestsHoldThePool)
{
    // Handlers wait on this promise, so the test decides when they finish; each stops waiting
    // after 30 seconds in any case.
    std::promise<void> finish;
    std::shared_future<void> finished = finish.get_future().share();
    // Declared before the server, whose handler refers to it, so it is destroyed after the server.
    std::atomic<int> slow(0);
    Server server(Service(), [&slow, finished](YSession*, const YCommand::Ptr& request) {
        ++slow;
        finished.wait_for(std::chrono::seconds(30));
        return YCommand::CreateReply(request, true);
    });
    std::vector<boost::shared_ptr<YSession>> clients;
    for (int c = 0; c < 2; ++c)
    {
        clients.push_back(Bind(Connect(Service(), false, server.Port()), Echo()));
        for (int i = 0; i < 50; ++i)
            clients.back()->ProcessRequestAsync(YCommand::CreateRequest("slow"),
                                                YSession::ReplyCallback());
    }
    // No handler returns before the promise is set or its wait runs out, so a count of five means
    // five requests are being held at once. The other requests up to 100 keep the pool supplied
    // with work.
    ASSERT_TRUE(IoTest::Eventually([&]() { return slow.load() >= 5; }));
    // Sends a frame of version 2 and prints the seconds until the server
    // ended the connection.
    const char* const script = R"(
import socket, struct, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
time.sleep(0.2)
start = time.monotonic()
s.sendall(struct.pack(">BIII", 2, 20, 5, 0) + b"{}\0\0\0" + b"x" * 7)
try:
    while s.recv(65536):
        pass
except OSError:
    pass
print("%.4f" % (time.monotonic() - start))
)";
    // In the frame sent, the length of 20 covers the two fields and 12 bytes of body, so the
    // version is the only thing wrong with it.
    const double seconds =
        std::stod(ZynTest::RunPython(script, std::string(), {std::to_string(server.Port())}));
    // The slow requests hold the pool for 30 s: a close that waited for them
    // would take that long. A loaded machine may take a fraction of a second.
    EXPECT_LT(seconds, 5.0);
    // Has to come before the clients are released, so that the waiting handlers can return at once
    // instead of after their 30 seconds.
    finish.set_value();
    for (const boost::shared_ptr<YSession>& client : clients)
        client->Release();
}

namespace
{
// Sends echo requests as one byte stream and prints "<id> ok" or
// "<id> bad" for each reply, in the order they come, by whether its
// attachments are the request's. "coalesced": 200 small frames (some
// attachments empty) in one send. "split": eight frames, one of 200,000
// bytes (larger than the session's read buffer) and one of 65,000, cut
// inside headers, size fields, text and attachments, each piece sent on its
// own after a pause. "mixed": the same eight frames in one send.
const char* const s_streamClient = R"(
import json, socket, struct, sys, time
port, mode = int(sys.argv[1]), sys.argv[2]
pattern = bytes(range(256)) * 800
def blob(i, size):
    return pattern[i % 256:i % 256 + size]
def frame(obj, blobs):
    text = json.dumps(obj).encode() + b"\0"
    body = text + b"".join(struct.pack(">I", len(b)) + b for b in blobs)
    return struct.pack(">BIII", 1, 8 + len(body), len(text), len(blobs)) + body
def request(i, blobs):
    params = {"b%d" % k: "BinaryIndex-%d" % k for k in range(len(blobs))}
    params["n"] = i
    return frame({"command_type": "request", "command_id": str(i), "method": "echo",
                  "params": params}, blobs)
if mode == "coalesced":
    sent = {i: ([blob(i, (i * 37) % 300)] if i % 3 else []) + ([b""] if i % 5 == 0 else [])
            for i in range(200)}
else:
    sent = {i: [blob(i, size)] for i, size in enumerate([5, 0, 200000, 3, 65000, 0, 17, 1])}
frames = [request(i, blobs) for i, blobs in sent.items()]
stream = b"".join(frames)
s = socket.create_connection(("127.0.0.1", port))
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
s.settimeout(30)
if mode == "split":
    cuts, at = set(range(1, 20)), 0
    for f in frames:
        at += len(f)
        cuts.update(at + d for d in (-1, 1, 7, 13, 15, 18, 40))
    cuts.update((len(frames[0]) + len(frames[1]) + d) for d in (100000, 150001))
    cuts = sorted(c for c in cuts if 0 < c < len(stream))
    last = 0
    for c in cuts + [len(stream)]:
        s.sendall(stream[last:c])
        last = c
        time.sleep(0.005)
else:
    s.sendall(stream)
buffered = b""
def read(n):
    global buffered
    while len(buffered) < n:
        chunk = s.recv(1 << 20)
        if not chunk:
            raise SystemExit("closed early")
        buffered += chunk
    data, buffered = buffered[:n], buffered[n:]
    return data
for _ in frames:
    version, length, json_length, count = struct.unpack(">BIII", read(13))
    payload = read(length - 8)
    reply = json.loads(payload[:json_length - 1])
    at, blobs = json_length, []
    for _ in range(count):
        size = struct.unpack(">I", payload[at:at + 4])[0]
        blobs.append(payload[at + 4:at + 4 + size])
        at += 4 + size
    same = sorted(blobs) == sorted(sent[int(reply["command_id"])]) and not reply.get("error")
    print(reply["command_id"], "ok" if same else "bad", flush=True)
s.close()
)";
} // namespace

// The "split" run cuts the stream at each of its first 19 bytes and at set distances around every
// frame's end; a cut 7 bytes into a frame falls inside the text size field. No cut may change what
// is answered.
TEST_F(SessionFixture, FramesSplitAcrossReadsOrManyInOneReadAreAllAnswered)
{
    // The framing has to hold both when requests are handled inline and when they are not.
    for (const bool inlineRequests : {false, true})
    {
        Server server(Service(), Echo(), [inlineRequests](YSession& session) {
            session.SetInlineRequests(inlineRequests);
        });
        struct Row
        {
            const char* mode;
            int frames;
        };
        // The counts are those of the script: 200 small frames, or the eight attachment sizes of
        // its list.
        const Row rows[] = {{"coalesced", 200}, {"split", 8}, {"mixed", 8}};
        for (const Row& row : rows)
        {
            const std::vector<std::string> lines = ZynTest::Lines(ZynTest::RunPython(
                s_streamClient, std::string(), {std::to_string(server.Port()), row.mode}));
            // The client reads as many replies as it sent frames. Collecting the ids in a set
            // means that one request answered twice in place of another leaves the set short.
            std::set<std::string> answered;
            for (const std::string& line : lines)
            {
                // A line such as "12 ok" is divided at its blank into the request's id and the
                // verdict.
                EXPECT_EQ(line.substr(line.find(' ') + 1), "ok") << row.mode << ": " << line;
                answered.insert(line.substr(0, line.find(' ')));
            }
            EXPECT_EQ(answered.size(), static_cast<std::size_t>(row.frames))
                << row.mode << " inline " << inlineRequests;
        }
        for (const boost::shared_ptr<RecordingSession>& session : server.Sessions())
        {
            // The peers' ends of file; nothing in their frames failed.
            ASSERT_TRUE(IoTest::Eventually([&]() { return session->Code() != 0; }));
            // Some error is expected at the end of each connection, but neither a framing nor a
            // JSON error, which would mean that the stream was cut up wrongly.
            EXPECT_NE(session->Code(), Zyn::ZYNERR_SESSION_INVALID_PACKET) << session->Info();
            EXPECT_NE(session->Code(), Zyn::ZYNERR_JSON_DECODE_FAILURE) << session->Info();
        }
    }
}

TEST_F(SessionFixture, BadHeaderReadWithAGoodFrameFailsAfterTheGoodOneIsAnswered)
{
    const unsigned long long mib = 1ULL << 20;
    // Both are declared before the server because its handler refers to them; the handler appends
    // while the test thread compares.
    std::mutex mutex;
    std::vector<std::string> handled;
    Server server(
        Service(),
        [&mutex, &handled](YSession*, const YCommand::Ptr& request) {
            std::lock_guard<std::mutex> lock(mutex);
            handled.push_back(request->GetMethod());
            return YCommand::CreateReply(request, true);
        },
        [mib](YSession& session) {
            // With requests handled inline, the good one must have run by the time the bad header
            // fails the session; the comparison at the end depends on that order.
            session.SetInlineRequests(true);
            session.SetPayloadLimit(mib);
            session.SetAttachmentLimit(16);
        });
    const std::string good =
        Frame(R"({"command_id":"1","command_type":"request","method":"good"})");
    const std::string text = std::string(R"({"command_id":"2","command_type":"request"})") + '\0';
    // The payload argument is the announced size without the 8 bytes of the two following fields.
    // The text is appended, so a caller adds only what comes after it.
    auto header = [&text](unsigned char version, unsigned int payload, unsigned int count) {
        return std::string(1, static_cast<char>(version)) + BigEndian(8 + payload) +
               BigEndian(static_cast<unsigned int>(text.size())) + BigEndian(count) + text;
    };
    struct Row
    {
        std::string bad;
        const char* info;
    };
    // Each bad header follows a good frame in the same send, with the start
    // of its payload: a thousand attachments (the limit is 16), a payload
    // eight times the limit, a version 2.
    const Row rows[] = {
        {header(1, static_cast<unsigned int>(text.size() + 4000), 1000) + std::string(4000, '\0'),
         "Too many attachments 1000"},
        {header(1, static_cast<unsigned int>(8 * mib), 0) + std::string(4000, 'x'),
         "Packet size too large 8388608"},
        {header(2, static_cast<unsigned int>(text.size()), 0), "Invalid version \x02"},
    };
    Zyn::Stats::YStatCounter& heap = Zyn::Stats::Get(Zyn::Stats::mem_heap);
    std::size_t index = 0;
    for (const Row& row : rows)
    {
        const unsigned long long before = heap.Get();
        // The two frames are joined into one string and so leave in a single send.
        ASSERT_EQ(RunClient(server.Port(), {good + row.bad}).size(), 1u) << row.info;
        ASSERT_TRUE(IoTest::Eventually([&]() { return server.Sessions().size() == index + 1; }));
        // Unlike in the test of the header limits, a row opens just one connection, so the index
        // moves by one.
        const boost::shared_ptr<RecordingSession> session = server.Sessions()[index++];
        ASSERT_TRUE(IoTest::Eventually([&]() { return session->Code() != 0; })) << row.info;
        EXPECT_EQ(session->Code(), Zyn::ZYNERR_SESSION_INVALID_PACKET) << row.info;
        EXPECT_EQ(session->Info(), row.info);
        // The bound of 2 MiB lies below the 8 MiB announced in the second row, so reserving the
        // payload before checking it would show.
        EXPECT_LT(heap.Get(), before + 2 * mib) << row.info;
        std::lock_guard<std::mutex> lock(mutex);
        // The list grows across rows and index has already been advanced, so after the second row
        // it must hold "good" twice. A bad request that reached the handler would add another
        // entry.
        EXPECT_EQ(handled, std::vector<std::string>(index, "good")) << row.info;
    }
}
