// Malformed frames from a raw peer close only their own connection, with
// the frame's error, and a corpus of mutated frames leaves the server
// serving.

#include <chrono>
#include <mutex>
#include <thread>
#include <random>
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
    RecordingSession()
        : YSession(Echo(), Zyn::Thread::GetGlobalTaskManager())
    {
    }
    void FatalError(const YError& error) override
    {
        {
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
    unsigned int m_code = 0;
    std::string m_info;
};

// Accepts every connection into a recording session.
class Server
{
public:
    explicit Server(Zyn::IO::YService& service)
    {
        m_listener = Listen(service, false, m_port);
        AcceptNext();
    }
    ~Server()
    {
        m_listener->Close(true);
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
    void AcceptNext()
    {
        m_listener->AcceptAsync(
            [this](boost::shared_ptr<YIo>, boost::shared_ptr<YIo> io, const YError& error) {
                if (error.GetCcode() != 0)
                    return;
                boost::shared_ptr<RecordingSession> session =
                    boost::make_shared<RecordingSession>();
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_sessions.push_back(session);
                }
                session->Allocate(io);
                AcceptNext();
            },
            Zyn::Time::YDuration::Zero());
    }

    boost::shared_ptr<YIo> m_listener;
    unsigned short m_port = 0;
    std::mutex m_mutex;
    std::vector<boost::shared_ptr<RecordingSession>> m_sessions;
};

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

std::string BigEndian(unsigned int v)
{
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::vector<std::string> RunClient(unsigned short port, const std::vector<std::string>& frames)
{
    std::string input;
    for (const std::string& frame : frames)
        input += ZynTest::ToHex(frame) + "\n";
    return ZynTest::Lines(ZynTest::RunPython(s_rawClient, input, {std::to_string(port)}));
}

const std::string s_request =
    R"({"command_id":"1","command_type":"request","method":"m","params":{"d":"BinaryIndex-0"}})";
} // namespace

TEST_F(SessionFixture, MalformedFramesCloseOnlyTheirConnection)
{
    Server server(Service());
    // A healthy session on the same server, before and after.
    boost::shared_ptr<YIo> io = Connect(Service(), false, server.Port());
    boost::shared_ptr<YSession> healthy = Bind(io, Echo());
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
    noNul[13 + s_request.size()] = 'x';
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
    ASSERT_EQ(ends.size(), cases.size());

    ASSERT_TRUE(IoTest::Eventually([&]() { return server.Sessions().size() == cases.size() + 1; }));
    const std::vector<boost::shared_ptr<RecordingSession>> sessions = server.Sessions();
    for (size_t i = 0; i < cases.size(); ++i)
    {
        const boost::shared_ptr<RecordingSession>& session = sessions[i + 1];
        ASSERT_TRUE(IoTest::Eventually([&]() { return session->Code() != 0; })) << i;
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

TEST_F(SessionFixture, MutatedFrameCorpusLeavesTheServerServing)
{
    Server server(Service());
    std::mt19937 random(20261214);
    const std::string base = Frame(s_request, {"blob-one", "", std::string(300, 'z')});
    std::vector<std::string> corpus;
    for (int i = 0; i < 200; ++i)
    {
        std::string frame = base;
        switch (i % 5)
        {
        case 0: // flip a few bytes anywhere
            for (int n = 0; n < 1 + static_cast<int>(random() % 4); ++n)
                frame[random() % frame.size()] ^= static_cast<char>(1 + random() % 255);
            break;
        case 1: // a header field set to an edge value
        {
            const unsigned int values[] = {0, 1, 7, 8, 0xFFFFFFFFu, 0x40000008u, 12, 13};
            const size_t field = 1 + 4 * (random() % 3);
            frame.replace(field, 4, BigEndian(values[random() % 8]));
            break;
        }
        case 2: // cut anywhere
            frame.resize(random() % frame.size());
            break;
        case 3: // a blob size changed
        {
            const size_t at = 13 + s_request.size() + 1;
            frame.replace(at, 4, BigEndian(static_cast<unsigned int>(random())));
            break;
        }
        default: // bytes in the JSON text changed
            frame[13 + random() % s_request.size()] = "{}[]\":,\\\x00x9"[random() % 11];
            break;
        }
        corpus.push_back(frame);
    }
    const std::vector<std::string> ends = RunClient(server.Port(), corpus);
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
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LT(heap.Get(), before + (16ULL << 20));
    peer.WriteLine("done");
    ASSERT_TRUE(IoTest::Eventually([&]() { return server.Sessions()[0]->Code() != 0; }));
}

TEST_F(SessionFixture, JsonLimitRefusesLongTextsBeforeParsing)
{
    std::pair<boost::shared_ptr<YIo>, boost::shared_ptr<YIo>> pair =
        ConnectedPair(Service(), false);
    boost::shared_ptr<RecordingSession> server = boost::make_shared<RecordingSession>();
    server->SetJsonLimit(200);
    EXPECT_EQ(server->GetJsonLimit(), 200u);
    server->Allocate(pair.first);
    boost::shared_ptr<YSession> client = Bind(pair.second, Echo());
    YCommand::Ptr small = YCommand::CreateRequest("small");
    client->ProcessRequest(small, IoTest::Ms(10000), YSession::ReplyCallback());
    YCommand::Ptr large = YCommand::CreateRequest("large");
    large->SetRequestParam<YString>("text", std::string(300, 'x'));
    EXPECT_NE(ZynTest::CatchYError([&]() {
                  client->ProcessRequest(large, IoTest::Ms(10000), YSession::ReplyCallback());
              }).code,
              0u);
    ASSERT_TRUE(IoTest::Eventually([&]() { return server->Code() != 0; }));
    EXPECT_EQ(server->Code(), Zyn::ZYNERR_SESSION_INVALID_PACKET);
    EXPECT_EQ(server->Info().rfind("Packet size too large ", 0), 0u) << server->Info();
    client->Release();
    server->Release();
}
