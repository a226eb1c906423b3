// Sessions: the frame checks, the wire form against an independent Python
// peer, requests, partial replies, cancels, time-outs, release, and
// malformed frames that close only their own connection.

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/IO/YSessionManager.h"
#include "Zyn/Stats/Stats.h"
#include "Zyn/Thread/Thread.h"

#include "SessionTestSupport.h"
#include "ZynTest/BackgroundProgram.h"
#include "ZynTest/ExpectYError.h"

using namespace SessionTest;
using Zyn::YString;
using Zyn::Exception::YError;

namespace
{
// An empty handler, for sessions that only send requests. Such a session still answers an incoming
// request, but with a "not supported" error.
YSession::RequestHandler NoHandler()
{
    return YSession::RequestHandler();
}

bool EndsWith(const std::string& text, const std::string& end)
{
    // The size test must come first. With a text of 3 characters and an end of 5, the unsigned
    // subtraction would wrap to a huge position and compare would throw out_of_range.
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A header buffer holding the given 13 bytes (or fewer).
Heap HeaderOf(const std::string& bytes)
{
    return ToBytes(bytes);
}

// A handler that waits until its task is cancelled, counting the starts.
YSession::RequestHandler Blocking(std::atomic<int>& started)
{
    // The counter is captured by reference and has to outlive the handler's task, so the tests
    // release the serving session before the counter goes out of scope.
    return [&started](YSession*, const YCommand::Ptr&) -> YCommand::Ptr {
        ++started;
        // The loop has no exit of its own. A cancel ends it through the exception that
        // TerminateCheckSleep throws, at the latest after one 10 ms step, so the lambda needs no
        // return.
        for (;;)
            Zyn::Thread::TerminateCheckSleep(
                Zyn::Time::YDuration(Zyn::Time::PRECISION_MILLISECOND, 10));
    };
}

// A Python peer that serves one connection on an ephemeral port: it prints
// the port, then answers every request frame with a reply that carries the
// request's params as result, its blobs as attachments in reverse order and
// a blob of its own; "raw" frames it was given as hex on argv are sent first.
const char* const s_pythonPeer = R"(
import json, socket, sys
sys.path.insert(0, r")" ZYN_APPLIANCE_DIR R"(")
from standin import frame
srv = socket.socket(); srv.bind(("127.0.0.1", 0)); srv.listen(1)
print(srv.getsockname()[1], flush=True)
conn, _ = srv.accept()
def read(n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            sys.exit(0)
        data += chunk
    return data
while True:
    cmd, blobs = frame.read_frame_from(read)
    print(json.dumps(cmd, sort_keys=True), [(len(b), b[:4].hex()) for b in blobs], flush=True)
    if cmd["method"] == "quit":
        break
    own = b"python-" + cmd["command_id"].encode()
    result = dict(cmd.get("params", {}))
    result["mine"] = "BinaryIndex-%d" % len(blobs)
    reply = {"command_type": "reply", "command_id": cmd["command_id"], "method": cmd["method"],
             "flags": 0, "error": [], "result": result, "session_id": "py"}
    conn.sendall(frame.encode_frame(reply, list(reversed(blobs)) + [own]))
)";
} // namespace

// The 13 header bytes are one version byte and three 32-bit numbers: packet length, JSON length
// and blob count. The session needs neither a handler nor a task manager here, because parsing
// touches no connection.
TEST(SessionFrame, HeaderChecksAsOneTable)
{
    YSession session(NoHandler(), nullptr);
    struct Case
    {
        std::string bytes;
        unsigned int code;
        std::string info;
    };
    // Writes the number with its highest byte first, so 11 becomes 00 00 00 0B. The braces build
    // the string from four characters, which keeps zero bytes that a C string would end at.
    auto be = [](unsigned int v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 8), static_cast<char>(v)};
    };
    // The length counts the 8 bytes of the two fields after it, so 11 leaves 3 for the payload.
    // The payload may be 0x40000000 bytes at most; one more is refused, and the message shows the
    // length less 8. A length of 7 gives 7 - 8, which wraps to 18446744073709551615 and fails the
    // same limit. In the sixth row a JSON length of 4 does not fit into the 3 bytes left. The last
    // row ends after 9 of the 13 bytes.
    const std::vector<Case> cases = {
        {"\x01" + be(11) + be(3) + be(0), 0, ""},
        {"\x01" + be(8 + 0x40000000u) + be(3) + be(0), 0, ""},
        {"\x01" + be(9 + 0x40000000u) + be(3) + be(0), 142, "Packet size too large 1073741825"},
        {"\x01" + be(7) + be(0) + be(0), 142, "Packet size too large 18446744073709551615"},
        {"\x02" + be(11) + be(3) + be(0), 142, std::string("Invalid version \x02")},
        {"\x01" + be(11) + be(4) + be(0), 142,
         "JSON length was larger than the total length of the packet3"},
        {"\x01" + be(11) + be(3), 58, ""},
    };
    for (const Case& c : cases)
    {
        Heap header = HeaderOf(c.bytes);
        // CatchYError also accepts a call that throws nothing and then reports code 0 and an empty
        // text, so good and bad rows share the same two comparisons.
        const ZynTest::CaughtError e =
            ZynTest::CatchYError([&]() { session.ParseAndValidateHeader(header); });
        EXPECT_EQ(e.code, c.code) << c.info;
        EXPECT_EQ(e.info, c.info);
    }
    // A length of 20 leaves 12 payload bytes, room for 3 bytes of JSON and one blob of 5 bytes
    // behind its 4-byte length. The three numbers differ, so swapped fields would show.
    Heap header = HeaderOf("\x01" + be(20) + be(3) + be(1));
    const std::pair<YSession::NETSEND_HEADER, YSession::SESSION_HEADER> parsed =
        session.ParseAndValidateHeader(header);
    // Packed fields are read by value.
    const unsigned int length = parsed.first.length;
    const unsigned int jsonLength = parsed.second.jsonLength;
    const unsigned int blobCount = parsed.second.blobCount;
    EXPECT_EQ(length, 20u);
    EXPECT_EQ(jsonLength, 3u);
    EXPECT_EQ(blobCount, 1u);
}

TEST(SessionFrame, PayloadChecksAsOneTable)
{
    YSession session(NoHandler(), nullptr);
    auto be = [](unsigned int v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 8), static_cast<char>(v)};
    };
    struct Case
    {
        std::string payload;
        // This number and the blob count come from the frame header, not from the payload, so a
        // row can make them disagree with the bytes that follow.
        unsigned int jsonLength;
        unsigned int blobs;
        unsigned int code;
        std::string text; // the parsed object's text
        std::vector<std::string> data;
    };
    const std::string json = R"({"a":1})";
    // The JSON length includes the closing zero byte: 7 characters of text give 8.
    const unsigned int j = static_cast<unsigned int>(json.size() + 1);
    // Each blob is a 4-byte length and its data. In the fourth row "abc" and an empty blob are
    // read and the surplus "tail" is ignored. A missing blob length gives 58, while a blob longer
    // than the rest gives 164; 0xFFFFFFFF must not wrap round and pass as small. The row with 13
    // bytes (7 + 1 + 4 + 1) shows that the text ends at its first zero. Valid JSON that is not an
    // object gives 58, broken JSON 164.
    const std::vector<Case> cases = {
        {json + std::string(1, '\0'), j, 0, 0, json, {}},
        {json + "x", j, 0, 164, "", {}},
        {"", 0, 0, 58, "", {}},
        {json + std::string(1, '\0') + be(3) + "abc" + be(0) + "tail", j, 2, 0, json, {"abc", ""}},
        {json + std::string(1, '\0') + be(3) + "abc", j, 2, 58, "", {}},
        {json + std::string(1, '\0') + be(3) + "abc" + be(5) + "ab", j, 2, 164, "", {}},
        {json + std::string(1, '\0') + be(0xFFFFFFFFu) + "ab", j, 1, 164, "", {}},
        {R"({"b":2})" + std::string(1, '\0') + "junk" + std::string(1, '\0'),
         13,
         0,
         0,
         R"({"b":2})",
         {}},
        {"[1]" + std::string(1, '\0'), 4, 0, 58, "", {}},
        {"{nope" + std::string(1, '\0'), 6, 0, 164, "", {}},
    };
    for (const Case& c : cases)
    {
        Heap payload = ToBytes(c.payload);
        // The header is built by hand and skips ParseAndValidateHeader, so the errors seen here
        // come from ParsePacket's own checks.
        YSession::SESSION_HEADER header{c.jsonLength, c.blobs};
        Zyn::JSON::YObject object;
        const ZynTest::CaughtError e =
            ZynTest::CatchYError([&]() { object = session.ParsePacket(payload, header); });
        EXPECT_EQ(e.code, c.code) << c.text << " " << e.info;
        // After an error the object was never assigned, so there is nothing to compare.
        if (c.code != 0)
            continue;
        EXPECT_EQ(object.AsString(false), c.text);
        // Without blobs the attachment list may be null, which counts as 0. The assertion has to
        // stop the test on a mismatch, because the loop below indexes the list by the expected
        // size.
        ASSERT_EQ(object.GetAttachments() ? object.GetAttachments()->size() : 0, c.data.size());
        for (size_t i = 0; i < c.data.size(); ++i)
        {
            // An empty blob has no buffer of its own.
            const boost::shared_ptr<Heap>& heap = (*object.GetAttachments())[i].second;
            EXPECT_EQ(!heap, c.data[i].empty());
            EXPECT_EQ(heap ? ToStdString(*heap) : std::string(), c.data[i]);
        }
    }
}

TEST(SessionIdentity, IdsCountersAndPrefix)
{
    YSession first(NoHandler(), nullptr);
    YSession second(NoHandler(), nullptr);
    const std::string id = first.GetSessionId();
    ASSERT_EQ(id.size(), 36u);
    // In the 8-4-4-4-12 layout of a UUID the version digit stands at index 8 + 1 + 4 + 1 = 14, and
    // 4 marks a random one.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(first.GetSessionId(), second.GetSessionId());
    EXPECT_EQ(first.GenerateCommandId(), "0");
    EXPECT_EQ(first.GenerateCommandId(), "1");
    EXPECT_EQ(first.GenerateCommandId(), "2");
    // Sets the very id that is handed out next, not the last one used.
    first.SetNextCommandId(41);
    EXPECT_EQ(first.GenerateCommandId(), "41");
    // The explicit size of 5 keeps both zero bytes in the argument. SetSessionId has to drop them,
    // or the comparison with the 3-character "abc" would fail.
    first.SetSessionId(YString(std::string("abc\0\0", 5)));
    EXPECT_EQ(first.GetSessionId(), "abc");
    const std::string prefix = Zyn::Log::GetLogPrefix(first);
    // Only the end of the prefix is compared. With an empty id, as below, the dash goes as well as
    // the id.
    EXPECT_TRUE(EndsWith(prefix, " Zyn::IO::YSession-abc: ")) << prefix;
    first.SetSessionId("");
    const std::string bare = Zyn::Log::GetLogPrefix(first);
    EXPECT_TRUE(EndsWith(bare, " Zyn::IO::YSession: ")) << bare;
    // The session lives on the stack, so no shared_ptr owns it and it cannot hand one out. It was
    // also never bound to a connection, which is why GetIo and Release fail after this.
    EXPECT_EQ(ZynTest::ExpectYError([&]() { first.GetThisPtr(); }).code,
              Zyn::ZYNERR_UNEXPECTED_OS_ERROR);
    EXPECT_EQ(ZynTest::ExpectYError([&]() { first.GetIo(); }).code, Zyn::ZYNERR_IO_CLOSE);
    EXPECT_EQ(ZynTest::ExpectYError([&]() { first.Release(); }).code, Zyn::ZYNERR_IO_CLOSE);
}

TEST_F(SessionFixture, FramesCrossAnIndependentPythonPeer)
{
    // The peer prints its port only after listen, so once the first line is read a connect is
    // accepted by the system even if the script has not yet reached accept.
    ZynTest::BackgroundProgram peer({ZynTest::PythonProgram(), "-c", s_pythonPeer});
    const unsigned short port = static_cast<unsigned short>(std::stoi(peer.ReadLine()));
    boost::shared_ptr<YIo> io = Connect(Service(), false, port);
    boost::shared_ptr<YSession> session = Bind(io, NoHandler());
    // Replaces the random id, so that the whole request line can be compared as text below.
    session->SetSessionId("s");

    // The first request of a session: id "0", the session's id, no blobs.
    YCommand::Ptr ping = YCommand::CreateRequest("ping");
    session->ProcessRequest(ping, IoTest::Ms(10000), YSession::ReplyCallback());
    EXPECT_EQ(
        peer.ReadLine(),
        R"({"command_id": "0", "command_type": "request", "method": "ping", "session_id": "s"} [])");
    // The reply's session id replaces the one in the request object, so afterwards it holds the
    // peer's "py" and no longer "s".
    EXPECT_EQ(ping->GetSessionId(), "py");
    // The reply's "mine" is the text "BinaryIndex-0", which the typed getter resolves to the
    // attachment at index 0. The ping carried no blobs, so the peer's own blob, made from command
    // id 0, comes first.
    EXPECT_EQ(ToStdString(ping->GetReplyResult<Heap>("mine")), "python-0");

    // Attachments of every size class, empty ones included, in both directions.
    const std::string big(200000, 'b');
    YCommand::Ptr upload = YCommand::CreateRequest("upload");
    upload->SetRequestParam<Heap>("empty", Heap());
    upload->SetRequestParam<Heap>("small", ToBytes("abc"));
    upload->SetRequestParam<Heap>("big", ToBytes(big));
    upload->SetRequestParam<const char*>("name", "x");
    std::vector<std::string> seen;
    // The callback may capture the local vector by reference, because this call does not return
    // before the final reply has been handled.
    session->ProcessRequest(upload, IoTest::Ms(10000),
                            [&seen](YSession*, YCommand::Ptr request, const YError& error) {
                                EXPECT_EQ(error.GetCcode(), 0u);
                                seen.push_back(request->GetReplyResult<YString>("name"));
                            });
    const std::string line = peer.ReadLine();
    // The indexes follow the order of the SetRequestParam calls: empty 0, small 1, big 2. The
    // names are in alphabetical order only because the peer prints with sorted keys.
    EXPECT_NE(
        line.find(
            R"("params": {"big": "BinaryIndex-2", "empty": "BinaryIndex-0", "name": "x", "small": "BinaryIndex-1"})"),
        std::string::npos)
        << line;
    // The peer prints each blob's size and its first four bytes in hex: "abc" is 616263, and the
    // big blob starts with four times 62, the letter b.
    EXPECT_NE(line.find("[(0, ''), (3, '616263'), (200000, '62626262')]"), std::string::npos)
        << line;
    EXPECT_EQ(seen, std::vector<std::string>{"x"});
    // The peer sent the blobs back reversed: index 0 is now the big one.
    EXPECT_EQ(ToStdString(upload->GetReplyResult<Heap>("big")), "");
    EXPECT_EQ(ToStdString(upload->GetReplyResult<Heap>("empty")), big);
    EXPECT_EQ(ToStdString(upload->GetReplyResult<Heap>("small")), "abc");
    EXPECT_EQ(ToStdString(upload->GetReplyResult<Heap>("mine")), "python-1");
    // The peer leaves its loop on "quit" without a reply, so a blocking request would end in an
    // error. The printed line shows that the frame arrived.
    session->ProcessRequestAsync(YCommand::CreateRequest("quit"), YSession::ReplyCallback());
    EXPECT_NE(peer.ReadLine().find(R"("method": "quit")"), std::string::npos);
    session->Release();
}

TEST_F(SessionFixture, ExampleFramesComeOutByteForByte)
{
    // Only one end gets a session. The other stays a plain handle, so its read returns the raw
    // bytes of the frames.
    std::pair<boost::shared_ptr<YIo>, boost::shared_ptr<YIo>> pair =
        ConnectedPair(Service(), false);
    boost::shared_ptr<YSession> session = Bind(pair.first, NoHandler());
    // {} is two bytes of text: the 16-byte frame of the example, then the
    // same with one 5-byte attachment (25 bytes).
    session->SendCommand(YCommand::Create(Zyn::JSON::YObject()));
    YCommand::Ptr withBlob = YCommand::Create(Zyn::JSON::YObject());
    withBlob->GetData()->emplace_back(YString(), boost::make_shared<Heap>(ToBytes("12345")));
    session->SendCommand(withBlob);
    IoTest::Results<IoTest::Transfer> read;
    // 41 is 16 + 25, both frames in one read, which also shows that nothing is sent between them.
    pair.second->ReadAsync(41, IoTest::Collect(read), IoTest::Ms(10000));
    ASSERT_TRUE(read.WaitFor(1));
    // The explicit sizes keep the zero bytes, at which a C string would end. The first length is
    // 0x0B = 8 + 3. The second is 0x14 = 8 + 3 + 4 + 5, for the two header fields, the text with
    // its zero, the blob's length and its data. "12345" is a literal of its own because its digits
    // would otherwise be read as part of the hex escape before it.
    const std::string expected =
        std::string("\x01\x00\x00\x00\x0B\x00\x00\x00\x03\x00\x00\x00\x00{}\x00", 16) +
        std::string("\x01\x00\x00\x00\x14\x00\x00\x00\x03\x00\x00\x00\x01{}\x00"
                    "\x00\x00\x00\x05"
                    "12345",
                    25);
    EXPECT_EQ(read.Get()[0].data, expected);
    session->Release();
}

TEST_F(SessionFixture, RequestsRepliesPartsAndHandlerFailures)
{
    // Handlers run as tasks and, for short handlers, inline on the I/O
    // thread: the same answers either way.
    for (bool inlineRequests : {false, true})
    {
        std::pair<boost::shared_ptr<YIo>, boost::shared_ptr<YIo>> pair =
            ConnectedPair(Service(), false);
        boost::shared_ptr<YSession> server =
            Bind(pair.first, [](YSession* session, const YCommand::Ptr& request) -> YCommand::Ptr {
                const YString method = request->GetMethod();
                if (method == "parts")
                {
                    // False marks the reply as partial, so the client's request stays open. It is
                    // sent from inside the handler and must reach the client before the final
                    // reply that the handler returns.
                    YCommand::Ptr first = YCommand::CreateReply(request, false);
                    first->SetReplyResult<unsigned int>("part", 1);
                    session->ProcessReplyAsync(first);
                    YCommand::Ptr last = YCommand::CreateReply(request, true);
                    last->SetReplyResult<unsigned int>("part", 2);
                    return last;
                }
                if (method == "fail")
                    throw Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, 5, 58,
                                                     __LINE__, "test", "handler", "bad input");
                // An exception of a foreign type must not escape from the session. The client gets
                // it as an unexpected error whose text still contains the original message.
                if (method == "foreign")
                    throw std::runtime_error("not ours");
                if (method == "whoami")
                {
                    YCommand::Ptr reply = YCommand::CreateReply(request, true);
                    reply->SetReplyResult<YString>("seen", request->GetSessionId());
                    return reply;
                }
                return YCommand::CreateReply(request, true);
            });
        // Set before the client sends anything, so that every request of this round is handled in
        // the same mode.
        server->SetInlineRequests(inlineRequests);
        EXPECT_EQ(server->GetInlineRequests(), inlineRequests);
        boost::shared_ptr<YSession> client = Bind(pair.second, NoHandler());

        std::vector<unsigned int> parts;
        YCommand::Ptr request =
            client->ProcessRequest(YCommand::CreateRequest("parts"), IoTest::Ms(10000),
                                   [&parts](YSession*, YCommand::Ptr r, const YError&) {
                                       parts.push_back(r->GetReplyResult<unsigned int>("part"));
                                   });
        // The callback runs for the partial reply and for the final one, in that order. Both parts
        // are stored in the same request object, so each value has to be picked up in the callback
        // before the next reply overwrites it.
        EXPECT_EQ(parts, (std::vector<unsigned int>{1, 2}));
        EXPECT_EQ(request->GetFlags(), 0u);
        EXPECT_EQ(request->GetCommandId(), "0");

        const ZynTest::CaughtError failed = ZynTest::ExpectYError([&]() {
            client->ProcessRequest(YCommand::CreateRequest("fail"), IoTest::Ms(10000),
                                   YSession::ReplyCallback());
        });
        EXPECT_EQ(failed.code, 58u);
        EXPECT_EQ(failed.info, "bad input");
        const ZynTest::CaughtError foreign = ZynTest::ExpectYError([&]() {
            client->ProcessRequest(YCommand::CreateRequest("foreign"), IoTest::Ms(10000),
                                   YSession::ReplyCallback());
        });
        EXPECT_EQ(foreign.code, Zyn::ZYNERR_UNEXPECTED_OS_ERROR);
        EXPECT_NE(foreign.info.find("not ours"), std::string::npos);
        // A failing handler costs only its own request; the connection stays usable for the next
        // ones.
        EXPECT_TRUE(client->IsConnected());

        // The request reaches the handler with the server's session id.
        YCommand::Ptr who = YCommand::CreateRequest("whoami");
        // The client's own id is set to something recognisable, so that the check below can tell
        // it from the server's id if it came through to the handler.
        client->SetSessionId("client-side");
        client->ProcessRequest(who, IoTest::Ms(10000), YSession::ReplyCallback());
        EXPECT_EQ(who->GetReplyResult<YString>("seen"), server->GetSessionId());
        EXPECT_EQ(who->GetSessionId(), server->GetSessionId());

        // Without a handler every request gets 86.
        const ZynTest::CaughtError none = ZynTest::ExpectYError([&]() {
            // The direction is reversed here: the server asks the client, which was bound with an
            // empty handler.
            server->ProcessRequest(YCommand::CreateRequest("x"), IoTest::Ms(10000),
                                   YSession::ReplyCallback());
        });
        EXPECT_EQ(none.code, Zyn::ZYNERR_NOT_SUPPORTED);
        EXPECT_EQ(none.info, "No request handler specified");
        client->Release();
        server->Release();
    }
}

TEST_F(SessionFixture, CancelledRequestGetsNoReplyAndItsTaskEnds)
{
    std::pair<boost::shared_ptr<YIo>, boost::shared_ptr<YIo>> pair =
        ConnectedPair(Service(), false);
    std::atomic<int> started(0);
    std::atomic<int> ended(0);
    boost::shared_ptr<YSession> server =
        Bind(pair.first, [&](YSession*, const YCommand::Ptr& r) -> YCommand::Ptr {
            if (r->GetMethod() != "slow")
                return YCommand::CreateReply(r, true);
            ++started;
            // The destructor runs when the cancel's exception unwinds the handler. The count
            // therefore proves that the handler was really left, not only that a cancel was
            // received.
            struct Count
            {
                std::atomic<int>& n;
                ~Count() { ++n; }
            } count{ended};
            for (;;)
                Zyn::Thread::TerminateCheckSleep(
                    Zyn::Time::YDuration(Zyn::Time::PRECISION_MILLISECOND, 10));
        });
    boost::shared_ptr<YSession> client = Bind(pair.second, NoHandler());
    std::atomic<int> replies(0);
    YCommand::Ptr request = YCommand::CreateRequest("slow");
    client->ProcessRequestAsync(request,
                                [&replies](YSession*, YCommand::Ptr, const YError&) { ++replies; });
    // The cancel must meet a running handler. Sent earlier, it could find the task still queued,
    // and neither counter would ever move.
    ASSERT_TRUE(IoTest::Eventually([&]() { return started.load() == 1; }));
    client->SendCommand(YCommand::CreateCancel(request, YError()));
    ASSERT_TRUE(IoTest::Eventually([&]() { return ended.load() == 1; }));
    // A ping after the cancel comes back; the cancelled one never does.
    client->ProcessRequest(YCommand::CreateRequest("ping-after"), IoTest::Ms(10000),
                           YSession::ReplyCallback());
    EXPECT_EQ(replies.load(), 0);
    // Both sessions are released while the counters their callbacks and handlers refer to still
    // exist.
    client->Release();
    server->Release();
}

namespace
{
// A session whose handler takes "later" requests over (answers nothing now)
// and records the cancels that reach the hook, with whether the request was
// still held then.
class TakingSession : public YSession
{
public:
    // The handler captures this before the members below are constructed. That works because it is
    // only stored here and first runs after Allocate has bound a connection.
    TakingSession()
        : YSession(
              [this](YSession*, const YCommand::Ptr& r) -> YCommand::Ptr {
                  if (r->GetMethod() == "later")
                  {
                      std::lock_guard<std::mutex> lock(m_mutex);
                      m_held.insert(r->GetCommandId());
                      // A null reply tells the session to send nothing now; the request stays
                      // unanswered until someone sends a reply or the client cancels it.
                      return YCommand::Ptr();
                  }
                  if (r->GetMethod() == "slow")
                  {
                      ++m_slowStarted;
                      for (;;)
                          Zyn::Thread::TerminateCheckSleep(
                              Zyn::Time::YDuration(Zyn::Time::PRECISION_MILLISECOND, 10));
                  }
                  return YCommand::CreateReply(r, true);
              },
              Zyn::Thread::GetGlobalTaskManager())
    {
    }
    // Releases here and not only in the base class, because the mutex and the lists are destroyed
    // before the base destructor runs, and a handler or hook still at work would use them.
    ~TakingSession() override { Release(); }

    std::vector<std::pair<std::string, bool>> Cancels()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Returns a copy made under the lock, so the test can poll it while the hook goes on
        // adding entries.
        return m_cancels;
    }
    std::atomic<int> m_slowStarted{0};

protected:
    void HandleCancelHook(const YCommand::Ptr& cancel) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const std::string id = cancel->GetCommandId();
        // erase returns the number of removed entries, 1 or 0. One call thus records whether the
        // request was held and drops it, and a second cancel for the same id would record false.
        m_cancels.emplace_back(id, m_held.erase(id) != 0);
    }

private:
    std::mutex m_mutex;
    std::set<std::string> m_held;
    std::vector<std::pair<std::string, bool>> m_cancels;
};
} // namespace

TEST_F(SessionFixture, CancelHookSeesTakenOverRequestsAndRunningOnes)
{
    std::pair<boost::shared_ptr<YIo>, boost::shared_ptr<YIo>> pair =
        ConnectedPair(Service(), false);
    // Made and allocated by hand, since the session has to be of the derived type for the hook to
    // be called.
    boost::shared_ptr<TakingSession> server = boost::make_shared<TakingSession>();
    server->Allocate(pair.first);
    boost::shared_ptr<YSession> client = Bind(pair.second, NoHandler());
    std::atomic<int> replies(0);
    const YSession::ReplyCallback count = [&replies](YSession*, YCommand::Ptr, const YError&) {
        ++replies;
    };

    // Taken over: its task has ended, so only the hook can drop it.
    YCommand::Ptr later = YCommand::CreateRequest("later");
    client->ProcessRequestAsync(later, count);
    client->ProcessRequest(YCommand::CreateRequest("ping"), IoTest::Ms(10000),
                           YSession::ReplyCallback());
    client->SendCommand(YCommand::CreateCancel(later, YError()));
    ASSERT_TRUE(IoTest::Eventually([&]() { return server->Cancels().size() == 1; }));
    EXPECT_EQ(server->Cancels().at(0), std::make_pair(std::string(later->GetCommandId()), true));

    // Running: the task is cancelled first, then the hook hears of it too.
    YCommand::Ptr slow = YCommand::CreateRequest("slow");
    client->ProcessRequestAsync(slow, count);
    ASSERT_TRUE(IoTest::Eventually([&]() { return server->m_slowStarted.load() == 1; }));
    client->SendCommand(YCommand::CreateCancel(slow, YError()));
    ASSERT_TRUE(IoTest::Eventually([&]() { return server->Cancels().size() == 2; }));
    // False, because a "slow" request never enters the held set: its handler was still looping
    // when the cancel came.
    EXPECT_EQ(server->Cancels().at(1), std::make_pair(std::string(slow->GetCommandId()), false));
    client->ProcessRequest(YCommand::CreateRequest("ping"), IoTest::Ms(10000),
                           YSession::ReplyCallback());
    // The pings were sent with an empty callback, so the counter could only have been moved by one
    // of the two cancelled requests.
    EXPECT_EQ(replies.load(), 0);
    client->Release();
    server->Release();
}

TEST_F(SessionFixture, MutePeerTimesOutWithinItsLimitAndFailsTheOtherRequests)
{
    std::pair<boost::shared_ptr<YIo>, boost::shared_ptr<YIo>> pair =
        ConnectedPair(Service(), false);
    std::atomic<int> started(0);
    boost::shared_ptr<YSession> server = Bind(pair.first, Blocking(started));
    boost::shared_ptr<YSession> client = Bind(pair.second, NoHandler());
    YCommand::Ptr other = YCommand::CreateRequest("other");
    // This request has no time-out of its own. The blocking request below runs into its limit, and
    // that must end this one as well.
    client->ProcessRequestAsync(other, YSession::ReplyCallback());

    // The steady clock cannot be set back or forward during the test, which would falsify the
    // measured wait.
    const auto start = std::chrono::steady_clock::now();
    const ZynTest::CaughtError e = ZynTest::ExpectYError([&]() {
        client->ProcessRequest(YCommand::CreateRequest("mute"), IoTest::Ms(2000),
                               YSession::ReplyCallback());
    });
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
    EXPECT_EQ(e.code, Zyn::ZYNERR_SESSION_COMMAND_TIMEOUT);
    EXPECT_EQ(e.info, "Command mute timed out max wait was 2000ms");
    // The wait may not end before the 2000 ms of the limit, and it has 500 ms of slack above it
    // for a busy machine.
    EXPECT_GE(elapsed, 2000);
    EXPECT_LT(elapsed, 2500);
    // One time-out closes the whole session, so the waiting request fails with the same code
    // although its own wait had no limit.
    EXPECT_EQ(other->GetError().GetCcode(), Zyn::ZYNERR_SESSION_COMMAND_TIMEOUT);
    EXPECT_FALSE(client->IsConnected());
    // Without a time-out, a closed session ends the wait with 105.
    const ZynTest::CaughtError closed = ZynTest::ExpectYError([&]() {
        client->ProcessRequest(YCommand::CreateRequest("late"), Zyn::Time::YDuration::Zero(),
                               YSession::ReplyCallback());
    });
    EXPECT_TRUE(closed.code == Zyn::ZYNERR_IO_CLOSED) << closed.code << " " << closed.info;
    client->Release();
    server->Release();
}

TEST_F(SessionFixture, ReleasingWithFiftyRequestsInFlightFailsThemAndReturns)
{
    std::pair<boost::shared_ptr<YIo>, boost::shared_ptr<YIo>> pair =
        ConnectedPair(Service(), false);
    std::atomic<int> started(0);
    boost::shared_ptr<YSession> server = Bind(pair.first, Blocking(started));
    boost::shared_ptr<YSession> client = Bind(pair.second, NoHandler());
    std::vector<std::future<unsigned int>> blocked;
    // These five block their own threads without a limit, so only the release can end them. The
    // launch policy matters: a deferred call would not start before get, long after the release.
    for (int i = 0; i < 5; ++i)
        blocked.push_back(std::async(std::launch::async, [&client]() {
            return ZynTest::CatchYError([&]() {
                       client->ProcessRequest(YCommand::CreateRequest("wait"),
                                              Zyn::Time::YDuration::Zero(),
                                              YSession::ReplyCallback());
                   })
                .code;
        }));
    std::vector<YCommand::Ptr> async;
    for (int i = 0; i < 45; ++i)
    {
        // The pointers are kept because these requests have no callback; their outcome can only be
        // read from the request objects after the release.
        async.push_back(YCommand::CreateRequest("async"));
        client->ProcessRequestAsync(async.back(), YSession::ReplyCallback());
    }
    // The pool runs a few of them; the rest wait queued behind.
    ASSERT_TRUE(IoTest::Eventually([&]() { return started.load() >= 3; }));
    // The server's handlers are still looping and will never answer, so Release must fail the open
    // requests by itself and may not wait for replies.
    client->Release();
    EXPECT_FALSE(client->IsConnected());
    for (std::future<unsigned int>& f : blocked)
        EXPECT_EQ(f.get(), Zyn::ZYNERR_IO_CLOSED);
    for (const YCommand::Ptr& r : async)
        EXPECT_EQ(r->GetError().GetCcode(), Zyn::ZYNERR_IO_CLOSED);
    // The other side's handlers are still running; its release stops them.
    server->Release();
    EXPECT_FALSE(server->IsConnected());
    // The ids count only requests that a session sends. The server received up to 50 but sent
    // none, so its first id is still 0.
    EXPECT_EQ(server->GenerateCommandId(), "0");
    // A released session cannot be bound again.
    std::pair<boost::shared_ptr<YIo>, boost::shared_ptr<YIo>> fresh =
        ConnectedPair(Service(), false);
    const ZynTest::CaughtError again =
        ZynTest::ExpectYError([&]() { server->Allocate(fresh.first); });
    EXPECT_EQ(again.info, "The session is already allocated");
}

TEST_F(SessionFixture, EightSendingThreadsProduceOnlyWholeFrames)
{
    std::pair<boost::shared_ptr<YIo>, boost::shared_ptr<YIo>> pair =
        ConnectedPair(Service(), false);
    boost::shared_ptr<YSession> server = Bind(pair.first, Echo());
    boost::shared_ptr<YSession> client = Bind(pair.second, NoHandler());
    std::vector<std::thread> threads;
    std::atomic<int> matched(0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t]() {
            // Seeding with the thread number gives each thread the same sequence of sizes in every
            // run.
            std::mt19937 random(t);
            for (int i = 0; i < 20; ++i)
            {
                const std::string tag = std::to_string(t) + "/" + std::to_string(i);
                // Sizes run from 0 to 99999, and each thread fills its data with its own letter, a
                // to h. If bytes of two frames were mixed, foreign letters or a wrong size would
                // show.
                const std::string data(random() % 100000, static_cast<char>('a' + t));
                YCommand::Ptr request = YCommand::CreateRequest("echo");
                request->SetRequestParam<YString>("tag", tag);
                request->SetRequestParam<Heap>("data", ToBytes(data));
                client->ProcessRequest(request, IoTest::Ms(30000), YSession::ReplyCallback());
                // The tag ties the reply to this request and the data shows that the frame was
                // whole. Only both together count towards the 160 expected matches.
                if (request->GetReplyResult<YString>("tag") == tag &&
                    ToStdString(request->GetReplyResult<Heap>("data")) == data)
                    ++matched;
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(matched.load(), 8 * 20);
    client->Release();
    server->Release();
}

TEST_F(SessionFixture, BurstsOfSmallAndLargeFramesArriveWholeAndInOrder)
{
    // Requests queued while a write is out leave together (the small ones
    // in one buffer); sizes around the limit of that buffer, on both sides,
    // over TCP and TLS.
    for (const bool tls : {false, true})
    {
        SCOPED_TRACE(tls ? "tls" : "tcp");
        std::pair<boost::shared_ptr<YIo>, boost::shared_ptr<YIo>> pair =
            ConnectedPair(Service(), tls);
        boost::shared_ptr<YSession> server = Bind(pair.first, Echo());
        // Handled inline, the requests are answered one after another on the I/O thread. As pool
        // tasks they could overtake each other, and the order check below would not hold.
        server->SetInlineRequests(true);
        boost::shared_ptr<YSession> client = Bind(pair.second, NoHandler());
        const size_t sizes[] = {0, 17, 70000, 4000, 65400, 65536, 1, 30000, 40000};
        const int count = 300;
        IoTest::Results<std::string> order;
        std::atomic<int> matched(0);
        for (int i = 0; i < count; ++i)
        {
            const std::string tag = std::to_string(i);
            // The nine sizes and 26 letters repeat at different intervals, so neighbouring
            // requests differ in both. Request 10, for example, has size 17 and the letter k.
            const std::string data(sizes[i % (sizeof sizes / sizeof sizes[0])],
                                   static_cast<char>('a' + i % 26));
            YCommand::Ptr request = YCommand::CreateRequest("echo");
            request->SetRequestParam<YString>("tag", tag);
            request->SetRequestParam<Heap>("data", ToBytes(data));
            // The tag and the data are copied into the callback because they end with this round
            // of the loop, while the reply may come much later.
            client->ProcessRequestAsync(
                request, [&, tag, data](YSession*, YCommand::Ptr reply, const YError& error) {
                    // The error is tested first, since a failed request has no result to read.
                    if (error.GetCcode() == 0 && reply->GetReplyResult<YString>("tag") == tag &&
                        ToStdString(reply->GetReplyResult<Heap>("data")) == data)
                        ++matched;
                    // Added after the match is counted, and for failures too. The wait below
                    // therefore ends even if requests fail, and the number of matches is complete
                    // once all tags are there.
                    order.Add(tag);
                });
        }
        ASSERT_TRUE(order.WaitFor(count, 60000));
        EXPECT_EQ(matched.load(), count);
        std::vector<std::string> expected;
        for (int i = 0; i < count; ++i)
            expected.push_back(std::to_string(i));
        EXPECT_EQ(order.Get(), expected);
        client->Release();
        server->Release();
    }
}

TEST_F(SessionFixture, RequestsFromManyThreadsLeaveInTheOrderOfTheirIds)
{
    std::pair<boost::shared_ptr<YIo>, boost::shared_ptr<YIo>> pair =
        ConnectedPair(Service(), false);
    // Inline, the server sees the requests in the order they came.
    std::mutex mutex;
    std::vector<unsigned long long> arrived;
    boost::shared_ptr<YSession> server =
        Bind(pair.first, [&](YSession*, const YCommand::Ptr& request) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                // The ids are compared as numbers. As texts, "10" would sort before "9".
                arrived.push_back(std::stoull(std::string(request->GetCommandId())));
            }
            return YCommand::CreateReply(request, true);
        });
    server->SetInlineRequests(true);
    boost::shared_ptr<YSession> client = Bind(pair.second, NoHandler());
    const int threads = 8;
    const int each = 100;
    IoTest::Results<unsigned int> replies;
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t)
        senders.emplace_back([&]() {
            for (int i = 0; i < each; ++i)
                client->ProcessRequestAsync(
                    YCommand::CreateRequest("ping"),
                    [&replies](YSession*, YCommand::Ptr, const Zyn::Exception::YError& error) {
                        replies.Add(error.GetCcode());
                    });
        });
    for (std::thread& sender : senders)
        sender.join();
    // The handler notes an id before its reply goes out, so once all 800 replies are in, the list
    // of arrivals is complete.
    ASSERT_TRUE(replies.WaitFor(threads * each));
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(arrived.size(), static_cast<std::size_t>(threads * each));
    // The test is strict, so it catches a repeated id as well as a swapped pair. It fails if
    // taking an id and queueing the frame are not one step, since another thread could then slip
    // in between.
    for (std::size_t i = 1; i < arrived.size(); ++i)
        ASSERT_LT(arrived[i - 1], arrived[i]) << i;
    client->Release();
    server->Release();
}

TEST_F(SessionFixture, HandlersWaitingForOtherRequestsDoNotHoldTheWorkers)
{
    // Each "outer" request on A needs an "inner" request to B before it can
    // answer; twenty at once exceed the pool, which only works when no
    // handler blocks a worker while it waits.
    std::pair<boost::shared_ptr<YIo>, boost::shared_ptr<YIo>> pair =
        ConnectedPair(Service(), false);
    // This end plays both parts on one connection: it sends the "outer" requests and echoes the
    // "inner" ones that come back to it.
    boost::shared_ptr<YSession> b = Bind(pair.second, Echo());
    boost::shared_ptr<YSession> a =
        Bind(pair.first, [](YSession* session, const YCommand::Ptr& outer) -> YCommand::Ptr {
            YCommand::Ptr inner = YCommand::CreateRequest("inner");
            inner->SetRequestParam<YString>("tag", outer->GetRequestParam<YString>("tag"));
            // The callback holds a pointer to the outer request, which keeps it alive after the
            // handler has returned and lets the reply be addressed later. A tag such as "7"
            // travels out with the outer request, back with the inner one, and returns through
            // both replies.
            session->ProcessRequestAsync(
                inner, [outer](YSession* s, YCommand::Ptr answered, const YError&) {
                    YCommand::Ptr reply = YCommand::CreateReply(outer, true);
                    reply->SetReplyResult<YString>("tag", answered->GetReplyResult<YString>("tag"));
                    s->ProcessReplyAsync(reply);
                });
            // Returning null frees the worker at once; the callback above sends the real answer.
            return YCommand::Ptr();
        });
    std::vector<std::future<std::string>> outers;
    // Each outer request blocks a thread of the test's own, so all twenty can be open together
    // without using up the pool.
    for (int i = 0; i < 20; ++i)
        outers.push_back(std::async(std::launch::async, [&b, i]() {
            YCommand::Ptr outer = YCommand::CreateRequest("outer");
            outer->SetRequestParam<YString>("tag", std::to_string(i));
            b->ProcessRequest(outer, IoTest::Ms(20000), YSession::ReplyCallback());
            return std::string(outer->GetReplyResult<YString>("tag"));
        }));
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(outers[i].get(), std::to_string(i));
    a->Release();
    b->Release();
}

TEST_F(SessionFixture, LifecycleBindingClosingAndTheManager)
{
    std::pair<boost::shared_ptr<YIo>, boost::shared_ptr<YIo>> pair =
        ConnectedPair(Service(), false);
    boost::shared_ptr<YSession> session =
        boost::make_shared<YSession>(Echo(), Zyn::Thread::GetGlobalTaskManager());
    std::pair<boost::shared_ptr<YIo>, boost::shared_ptr<YIo>> closed =
        ConnectedPair(Service(), false);
    closed.first->Close(true);
    const ZynTest::CaughtError notOpen =
        ZynTest::ExpectYError([&]() { session->Allocate(closed.first); });
    // A refused Allocate must leave the session unbound, or the one further down with an open
    // handle would be refused as well.
    EXPECT_EQ(notOpen.code, Zyn::ZYNERR_INVALID_PARAM);
    EXPECT_EQ(notOpen.info, "Io must be opened to bind to session");
    EXPECT_FALSE(session->IsConnected());

    std::atomic<int> signalled(0);
    boost::shared_ptr<Zyn::Signal::YConnection> hook =
        session->m_closedSignal.Connect([&](YSession* s) {
            EXPECT_EQ(s, session.get());
            ++signalled;
        });
    session->Allocate(pair.first);
    EXPECT_TRUE(session->IsConnected());
    EXPECT_EQ(ZynTest::ExpectYError([&]() { session->Allocate(pair.first); }).info,
              "The session is already allocated");
    // Closing the handle directly, without a Release, must still end the session. The counter is
    // read without waiting, so the signal has to be raised before Close returns.
    pair.first->Close(false);
    EXPECT_EQ(signalled.load(), 1);
    EXPECT_FALSE(session->IsConnected());

    Zyn::IO::YSessionManager manager;
    manager.AddSession(session);
    boost::shared_ptr<YSession> copy = session;
    manager.OnSessionError(copy);
    // Reporting an error does not take the session out of the manager; that happens only in
    // ReleaseSession below.
    EXPECT_TRUE(manager.HasSession(copy));
    manager.ReleaseSession(copy);
    EXPECT_FALSE(manager.HasSession(session));
    // The caller's pointer must survive the release. The session also keeps its handle after the
    // close, so GetIo returns it and does not throw as on a session that was never bound.
    EXPECT_TRUE(copy);
    EXPECT_EQ(session->GetIo(), pair.first);
}

TEST_F(SessionFixture, ReleaseDuringAPartialRepliesCallbackFailsTheBlockingRequest)
{
    std::pair<boost::shared_ptr<YIo>, boost::shared_ptr<YIo>> pair =
        ConnectedPair(Service(), false);
    // The server sends one partial reply and never the final one.
    boost::shared_ptr<YSession> server =
        Bind(pair.first, [](YSession* session, const YCommand::Ptr& request) -> YCommand::Ptr {
            YCommand::Ptr part = YCommand::CreateReply(request, false);
            part->SetReplyResult<unsigned int>("part", 1);
            session->ProcessReplyAsync(part);
            return YCommand::Ptr();
        });
    boost::shared_ptr<YSession> client = Bind(pair.second, NoHandler());
    std::promise<void> inCallback;
    std::promise<void> released;
    // The callback waits on this future, so the test decides when the callback may return.
    std::shared_future<void> releasedDone = released.get_future().share();
    std::future<ZynTest::CaughtError> blocked = std::async(std::launch::async, [&]() {
        return ZynTest::CatchYError([&]() {
            client->ProcessRequest(YCommand::CreateRequest("parts"), Zyn::Time::YDuration::Zero(),
                                   [&](YSession*, YCommand::Ptr, const YError&) {
                                       inCallback.set_value();
                                       // The limit of 10 seconds lets the test end with a failure
                                       // instead of hanging if the release never comes.
                                       releasedDone.wait_for(std::chrono::seconds(10));
                                   });
        });
    });
    // Waits until the requesting thread is inside its callback. The release then falls into the
    // gap between two waits of ProcessRequest, where no one is waiting to be woken.
    inCallback.get_future().wait();
    client->Release();
    released.set_value();
    // After the callback returns, the request must notice that the session is closed. If it simply
    // waited for the next reply, it would hang here, as it has no time-out.
    const ZynTest::CaughtError error = blocked.get();
    EXPECT_TRUE(error.raised);
    EXPECT_EQ(error.code, Zyn::ZYNERR_IO_CLOSED) << error.info;
    server->Release();
}

TEST_F(SessionFixture, ClosedSignalOncePerSessionAndNeverFromTheDestructor)
{
    struct Row
    {
        const char* name;
        // How the session ends: 0 Release, 1 Release twice, 2 handle closed
        // then Release, 3 destructor only.
        int end;
        int signals;
    };
    const Row rows[] = {{"release", 0, 1},
                        {"release twice", 1, 1},
                        {"closed then released", 2, 1},
                        {"destructor", 3, 0}};
    for (const Row& row : rows)
    {
        std::pair<boost::shared_ptr<YIo>, boost::shared_ptr<YIo>> pair =
            ConnectedPair(Service(), false);
        boost::shared_ptr<YSession> session = Bind(pair.first, Echo());
        std::atomic<int> signalled(0);
        boost::shared_ptr<Zyn::Signal::YConnection> hook =
            session->m_closedSignal.Connect([&](YSession*) { ++signalled; });
        // Closing the handle already raises the signal, so the Release after it must not raise it
        // again: the row expects 1, not 2.
        if (row.end == 2)
            pair.first->Close(false);
        if (row.end != 3)
            session->Release();
        if (row.end == 1)
        {
            // A second Release of a session that was bound does nothing, unlike one on a session
            // that never had a connection, which throws.
            EXPECT_NO_THROW(session->Release()) << row.name;
        }
        // The count is compared only after the session is gone, so that a signal from the
        // destructor would be seen in any row.
        session.reset();
        EXPECT_EQ(signalled.load(), row.signals) << row.name;
        pair.second->Close(true);
    }
}

TEST_F(SessionFixture, RequestsQueuedForAGonePeerNeverRunAndHoldNothing)
{
    // The pool is held by tasks of its own, so the server's requests queue.
    std::promise<void> free;
    // A shared future can be copied into each of the twenty blockers, so that one set_value wakes
    // them all.
    std::shared_future<void> freed = free.get_future().share();
    std::vector<boost::shared_ptr<Zyn::Thread::YTask>> blockers;
    for (int i = 0; i < 20; ++i)
        blockers.push_back(Zyn::Thread::GetGlobalTaskManager()->Submit(
            "blocker", [freed]() { freed.wait_for(std::chrono::seconds(30)); },
            Zyn::Thread::YTask::Param()));
    // Taken before this test makes its sessions, because the counter covers the whole process and
    // other sessions may be counted in it.
    const unsigned long long sessionsBefore = Zyn::Stats::Get(Zyn::Stats::session_current).Get();
    std::atomic<int> handled(0);
    {
        std::pair<boost::shared_ptr<YIo>, boost::shared_ptr<YIo>> pair =
            ConnectedPair(Service(), false);
        // Left in the default mode, so each request becomes a task in the pool. Handled inline,
        // the requests would run at once in spite of the blockers.
        boost::shared_ptr<YSession> server =
            Bind(pair.first, [&handled](YSession*, const YCommand::Ptr& request) {
                ++handled;
                return YCommand::CreateReply(request, true);
            });
        boost::shared_ptr<YSession> client = Bind(pair.second, NoHandler());
        for (int i = 0; i < 20; ++i)
            client->ProcessRequestAsync(YCommand::CreateRequest("queued"),
                                        YSession::ReplyCallback());
        // The peer goes: the server's read fails and so does its session.
        client->Release();
        client.reset();
        // The server has to notice the lost peer first, so that the end of the block drops a
        // session that is already closed.
        ASSERT_TRUE(IoTest::Eventually([&]() { return !server->IsConnected(); }));
        // The server's owner lets go without a Release (as at shutdown).
    }
    // Nothing keeps the session alive through its queued tasks.
    EXPECT_TRUE(IoTest::Eventually(
        [&]() { return Zyn::Stats::Get(Zyn::Stats::session_current).Get() == sessionsBefore; }));
    // The workers are freed only after the session count is back. The server therefore went away
    // while its tasks were still queued, not because they had run and let go of it.
    free.set_value();
    for (const boost::shared_ptr<Zyn::Thread::YTask>& blocker : blockers)
        blocker->Join(Zyn::Time::YDuration::Zero());
    // The workers now reach the queued tasks. The pause gives a handler that should not run the
    // time to do so and be counted; without it the check could pass too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(handled.load(), 0);
}
