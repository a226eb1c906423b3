// Two processes over TCP and over TLS: this test program starts itself a
// second time as an echo server and sends it requests with random
// attachments from several threads; every reply must match its request.

#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "SessionTestSupport.h"
#include "ZynTest/BackgroundProgram.h"

using namespace SessionTest;
using Zyn::YString;

namespace
{
// Requests per transport; ZYN_SESSION_REQUESTS sets another count.
unsigned int RequestCount()
{
    const char* text = std::getenv("ZYN_SESSION_REQUESTS");
    // Unset gives 60. Text that does not begin with a number makes std::stoul throw.
    return text ? static_cast<unsigned int>(std::stoul(text)) : 60;
}

// 0 bytes one time in ten, else log-uniform up to 4 MiB.
size_t AttachmentSize(std::mt19937& random)
{
    if (random() % 10 == 0)
        return 0;
    // Drawing the exponent, not the size, gives every doubling the same share: 0.5 yields 1 byte,
    // 11.5 yields 2896. The result is at least 1, hence the separate branch for empty attachments.
    const double exponent = std::uniform_real_distribution<double>(0.0, 22.0)(random);
    return static_cast<size_t>(std::pow(2.0, exponent));
}

void RunAgainstPeer(Zyn::IO::YService& service, const std::string& mode)
{
    char self[4096];
    // readlink adds no NUL, so one byte of the buffer is kept back for it; an error returns -1 and
    // stops here.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    // The DISABLED_ prefix keeps the serving test out of ordinary runs; the flag and the filter
    // together make the second process run just that one.
    ZynTest::BackgroundProgram peer({self, "--gtest_also_run_disabled_tests",
                                     "--gtest_filter=SessionPeerProcess.DISABLED_Serve"});
    peer.WriteLine(mode + " " + Certificates::Get().Directory());
    std::string line;
    // Whatever gtest prints first is skipped; "PORT 40123" then yields 40123 from offset 5.
    while ((line = peer.ReadLine()).rfind("PORT ", 0) != 0)
    {
    }
    const unsigned short port = static_cast<unsigned short>(std::stoi(line.substr(5)));
    boost::shared_ptr<YSession> session =
        Bind(Connect(service, mode == "tls", port), YSession::RequestHandler());

    const unsigned int total = RequestCount();
    const unsigned int threads = 4;
    std::atomic<unsigned int> matched(0);
    std::vector<std::thread> senders;
    for (unsigned int t = 0; t < threads; ++t)
        senders.emplace_back([&, t]() {
            std::mt19937 random(t + (mode == "tls" ? 100 : 0));
            // The threads stride through the indexes so that none is sent twice: of 60 requests,
            // thread 1 takes 1, 5, 9 and so on up to 57.
            for (unsigned int i = t; i < total; i += threads)
            {
                const std::string tag = mode + "-" + std::to_string(i);
                const size_t size = AttachmentSize(random);
                std::string data(size, '\0');
                // One random byte per 4096 is enough to tell attachments apart: a size of 10000
                // sets bytes 0, 4096 and 8192.
                for (size_t k = 0; k < size; k += 4096)
                    data[k] = static_cast<char>(random());
                YCommand::Ptr request = YCommand::CreateRequest("echo");
                request->SetRequestParam<YString>("tag", tag);
                request->SetRequestParam<Heap>("data", ToBytes(data));
                // An exception leaving a std::thread would terminate the program. The early return
                // leaves matched below total, so the final check fails as well.
                try
                {
                    session->ProcessRequest(request, IoTest::Ms(60000), YSession::ReplyCallback());
                }
                catch (const Zyn::Exception::YError& e)
                {
                    ADD_FAILURE() << tag << ": " << e.what();
                    return;
                }
                if (request->GetReplyResult<YString>("tag") == tag &&
                    ToStdString(request->GetReplyResult<Heap>("data")) == data)
                    ++matched;
            }
        });
    for (std::thread& sender : senders)
        sender.join();
    EXPECT_EQ(matched.load(), total);
    session->Release();
}
} // namespace

class SessionPeerProcess : public SessionFixture
{
};

// The peer side, run only in the second process: reads "tcp" or "tls",
// prints "PORT <n>", echoes on every accepted connection until its input
// ends.
TEST_F(SessionPeerProcess, DISABLED_Serve)
{
    std::string mode;
    std::string directory;
    std::cin >> mode >> directory;
    // Must precede Listen, whose TLS context reads the certificate files. The destructor still
    // removes only this process's own directory.
    Certificates::Get().UseDirectory(directory);
    unsigned short port = 0;
    boost::shared_ptr<YIo> listener = Listen(Service(), mode == "tls", port);
    std::mutex mutex;
    std::vector<boost::shared_ptr<YSession>> sessions;
    std::function<void()> acceptNext;
    // Each successful accept starts the next one, so the function has to be declared before the
    // lambda that refers to it. An error ends the chain.
    acceptNext = [&]() {
        listener->AcceptAsync(
            [&](boost::shared_ptr<YIo>, boost::shared_ptr<YIo> io,
                const Zyn::Exception::YError& error) {
                if (error.GetCcode() != 0)
                    return;
                boost::shared_ptr<YSession> session = Bind(io, Echo());
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    sessions.push_back(session);
                }
                acceptNext();
            },
            Zyn::Time::YDuration::Zero());
    };
    acceptNext();
    // The parent is blocked reading this line, so it has to be flushed, which std::endl does.
    std::cout << "PORT " << port << std::endl;
    std::string rest;
    while (std::getline(std::cin, rest))
    {
    }
    listener->Close(true);
    // Accept callbacks append to sessions on the service's threads, so the main thread takes the
    // same lock to walk the list.
    std::lock_guard<std::mutex> lock(mutex);
    for (const boost::shared_ptr<YSession>& session : sessions)
        session->Release();
}

TEST_F(SessionFixture, TwoProcessesExchangeRandomAttachmentsOverTcp)
{
    RunAgainstPeer(Service(), "tcp");
}

TEST_F(SessionFixture, TwoProcessesExchangeRandomAttachmentsOverTls)
{
    RunAgainstPeer(Service(), "tls");
}
