// What peers that have not proved themselves may hold of the command
// service: the caps derived from the descriptor limit, the verify deadline,
// the caps per address, a frame begun before authentication; and the JSON
// text of an authenticated frame, refused past its limit while other
// sessions go on.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Corvane/Core/YAuthConnectionSession.h"
#include "ServiceTestSupport.h"

namespace
{
using namespace ServiceTest;
typedef YServiceCommandManager::AdmissionLimits Limits;

// The service with the given verify deadline and admission interval, and
// admission caps derived from the given descriptor limit.
class LimitsTest : public ServiceFixture
{
protected:
    // Only stores the values; SetUp applies them. A descriptor limit of 0 means no override.
    LimitsTest(unsigned long long deadlineMs, unsigned long long descriptors)
        : m_deadlineMs(deadlineMs)
        , m_descriptors(descriptors)
    {
    }
    // The settings are static members of the service's class, so they are made before the base
    // SetUp for its service to start with them.
    void SetUp() override
    {
        YServiceCommandManager::SetAdmissionTimesForTesting(
            Zyn::Time::YDuration(Zyn::Time::PRECISION_MILLISECOND, m_deadlineMs),
            Zyn::Time::YDuration(Zyn::Time::PRECISION_MILLISECOND, 200));
        YServiceCommandManager::SetDescriptorLimitForTesting(m_descriptors);
        ServiceFixture::SetUp();
    }
    // The reverse order of SetUp: the fixture goes down first, then the static settings return to
    // zero. Left set, they would carry over into later tests of the same process.
    void TearDown() override
    {
        ServiceFixture::TearDown();
        YServiceCommandManager::SetAdmissionTimesForTesting(Zyn::Time::YDuration::Zero(),
                                                            Zyn::Time::YDuration::Zero());
        YServiceCommandManager::SetDescriptorLimitForTesting(0);
    }

    // A TLS handle on the agent with no session: what a peer that never
    // speaks the protocol holds.
    boost::shared_ptr<YIo> RawTls()
    {
        const boost::shared_ptr<YIo> io = m_client->MakeIo<Zyn::IO::YSslIo>(ClientContext(nullptr));
        IoTest::Results<IoTest::Outcome> connected;
        io->ConnectAsync("127.0.0.1:" + std::to_string(m_service->GetListeningPort()),
                         IoTest::CollectConnect(connected), IoTest::Ms(10000));
        // The ASSERT macros return without a value and cannot be used in a function that returns a
        // handle, so a failed connect is thrown.
        if (!connected.WaitFor(1) || connected.Get().at(0).code != 0)
            throw std::runtime_error("connect failed");
        return io;
    }

    unsigned long long m_deadlineMs;
    unsigned long long m_descriptors;
};

class ShortDeadline : public LimitsTest
{
protected:
    // 1500 ms lets the deadline pass well within the 20 seconds the test waits for each close.
    ShortDeadline()
        : LimitsTest(1500, 0)
    {
    }
};

class FewDescriptors : public LimitsTest
{
protected:
    // Caps of 8 in total and 4 per address.
    FewDescriptors()
        : LimitsTest(60000, 64)
    {
    }
};

class DefaultLimits : public LimitsTest
{
protected:
    // The caps come from the process's real descriptor limit. The 60 second verify deadline stays
    // clear of the shorter limits these tests measure.
    DefaultLimits()
        : LimitsTest(60000, 0)
    {
    }
};
} // namespace

TEST(ServiceAdmissionLimits, CapsFollowTheDescriptorLimit)
{
    struct Case
    {
        unsigned long long descriptors;
        Limits expected;
    };
    auto limits = [](unsigned int a, unsigned int b, unsigned int c, unsigned int d) {
        Limits l;
        l.handshakes = a;
        l.handshakesPerAddress = b;
        l.unverified = c;
        l.unverifiedPerAddress = d;
        return l;
    };
    // The rows cover a floor, a growing range and a ceiling. 1024 and 4096 fit (descriptors - 256)
    // / 4, giving 192 and 960. The shares per address are an eighth of the handshakes and a
    // quarter of the unverified, but not under 4: at 64, 8 / 8 = 1 and 8 / 4 = 2 both become 4.
    // The last row would turn into 0 if the value were cut to 32 bits.
    const Case cases[] = {
        {64, limits(8, 4, 8, 4)},
        {256, limits(32, 4, 32, 8)},
        {1024, limits(192, 24, 192, 48)},
        {4096, limits(960, 120, 960, 240)},
        {65536, limits(1024, 128, 1024, 256)},
        {1ULL << 40, limits(1024, 128, 1024, 256)},
    };
    for (const Case& c : cases)
    {
        const Limits got = YServiceCommandManager::LimitsForDescriptors(c.descriptors);
        EXPECT_EQ(got.handshakes, c.expected.handshakes) << c.descriptors;
        EXPECT_EQ(got.handshakesPerAddress, c.expected.handshakesPerAddress) << c.descriptors;
        EXPECT_EQ(got.unverified, c.expected.unverified) << c.descriptors;
        EXPECT_EQ(got.unverifiedPerAddress, c.expected.unverifiedPerAddress) << c.descriptors;
        // Below the limit, with room for everything else.
        EXPECT_LT(got.handshakes + got.unverified, c.descriptors) << c.descriptors;
    }
}

TEST_F(DefaultLimits, TheServiceDerivesItsCapsFromTheProcessLimit)
{
    struct rlimit limit;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The service runs in this process, so getrlimit describes its limit too. For an unlimited
    // process 65536 serves as well as a larger number, since the caps have reached their ceiling
    // there.
    const Limits expected = YServiceCommandManager::LimitsForDescriptors(
        limit.rlim_cur == RLIM_INFINITY ? 65536 : limit.rlim_cur);
    EXPECT_EQ(m_service->GetAdmissionLimits().handshakes, expected.handshakes);
    EXPECT_EQ(m_service->GetAdmissionLimits().unverified, expected.unverified);
}

TEST_F(ShortDeadline, SessionsThatDoNotVerifyInTimeAreClosedOthersStay)
{
    // Connected first, so by the time the other two have been closed this session has outlived the
    // same deadline. The ping at the end then shows that proving itself exempted it.
    const boost::shared_ptr<YSession> verified = Ready();
    const boost::shared_ptr<YSession> silent = Connect(true);
    const boost::shared_ptr<YSession> talking = Connect(true);
    // Refused commands do not count as proof.
    EXPECT_EQ(Call(*talking, "agent_ping").code, 517u);
    EXPECT_TRUE(IoTest::Eventually([&]() { return !silent->IsConnected(); }, 20000));
    EXPECT_TRUE(IoTest::Eventually([&]() { return !talking->IsConnected(); }, 20000));
    Zyn::JSON::YObject ping;
    ping.Set<unsigned int>("challenge", 6);
    const Outcome answered = Call(*verified, "agent_ping", ping);
    EXPECT_EQ(answered.code, 0u) << answered.info;
    EXPECT_TRUE(verified->IsConnected());
    // The closed ones are dropped from the list.
    EXPECT_TRUE(IoTest::Eventually([&]() { return m_service->GetSessionCount() == 1; }, 20000));
}

// Seven sessions connect one after another against a cap of 4. The fifth pushes out sessions[0],
// the sixth sessions[1] and the seventh sessions[2], which leaves indices 3 to 6. The 60 second
// deadline is too long to be what closes them.
TEST_F(FewDescriptors, UnverifiedSessionsAreCappedPerAddressOldestFirst)
{
    const Limits& limits = m_service->GetAdmissionLimits();
    ASSERT_EQ(limits.unverifiedPerAddress, 4u);
    const boost::shared_ptr<YSession> verified = Ready();
    std::vector<boost::shared_ptr<YSession>> sessions;
    for (unsigned int i = 0; i < limits.unverifiedPerAddress + 3; ++i)
        sessions.push_back(Connect(true));
    // A close reaches the client some time after the connect that caused it, so these are polled.
    // The survivors are checked only after all three closes have been seen.
    for (unsigned int i = 0; i < 3; ++i)
        EXPECT_TRUE(IoTest::Eventually([&]() { return !sessions[i]->IsConnected(); })) << i;
    for (unsigned int i = 3; i < sessions.size(); ++i)
        EXPECT_TRUE(sessions[i]->IsConnected()) << i;
    // The newest of them can still prove itself; the verified one was never
    // counted.
    Authenticate(*sessions.back());
    EXPECT_TRUE(verified->IsConnected());
}

TEST_F(DefaultLimits, AFrameBegunBeforeAuthenticationMustEndWithinItsDeadline)
{
    const boost::shared_ptr<YIo> io = RawTls();
    // Five bytes of a header, and no more.
    IoTest::Results<IoTest::Transfer> written;
    // The length is given because the bytes include zeros. Built from the literal alone, the
    // string would end at the first zero and hold one byte instead of five.
    io->WriteAsync(IoTest::Bytes(std::string("\x01\x00\x00\x01\x00", 5)), IoTest::Collect(written),
                   IoTest::Ms(10000));
    ASSERT_TRUE(written.WaitFor(1));
    const auto start = std::chrono::steady_clock::now();
    IoTest::Results<IoTest::Transfer> read;
    // This read ends when the agent closes the connection, or else at its own 60 second timeout.
    // The wait is 70 seconds so that such a timeout is reported as a result and can be told apart
    // by its code.
    io->ReadAsync(1, IoTest::Collect(read), IoTest::Ms(60000));
    ASSERT_TRUE(read.WaitFor(1, 70000));
    const long long seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
            .count();
    // Closed by the agent, long before its verify deadline or the read's.
    EXPECT_NE(read.Get().at(0).code, 0u);
    EXPECT_NE(read.Get().at(0).code, static_cast<unsigned int>(Zyn::ZYNERR_IO_TIMEOUT));
    EXPECT_LT(seconds, 50) << read.Get().at(0).info;
    io->Close(true);
}

// One thread pings on one session while this one sends oversized commands on another, so a service
// held up by the large texts shows as a slow or failed ping.
TEST_F(DefaultLimits, AJsonTextOverItsLimitIsRefused58WhileOtherSessionsArePinged)
{
    const boost::shared_ptr<YSession> big = Ready();
    const boost::shared_ptr<YSession> other = Ready();
    std::atomic<bool> stop(false);
    std::atomic<long long> slowest(0);
    std::atomic<unsigned int> failures(0);
    // The thread uses only the other session, and big stays with the main thread. Checks made
    // before the join must not be ASSERTs: an early return would destroy a joinable std::thread,
    // which terminates the program.
    std::thread pinger([&]() {
        unsigned int n = 0;
        while (!stop.load())
        {
            Zyn::JSON::YObject ping;
            ping.Set<unsigned int>("challenge", ++n);
            const auto start = std::chrono::steady_clock::now();
            const Outcome answer = Call(*other, "agent_ping", ping);
            const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count();
            if (answer.code != 0)
                ++failures;
            // Separate load and store are enough, as only this thread writes the value.
            slowest = std::max(slowest.load(), ms);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    // In the first case the name alone is one byte longer than the limit, so the whole text is
    // over it whatever surrounds the name. The second is 100 MiB, or 104857600 bytes.
    for (const unsigned long long size :
         {YAuthConnectionSession::JSON_TEXT_LIMIT + 1, 100ULL << 20})
    {
        // The parameters are built from the inside out: a component in a list, that list in a
        // path, the path in the selections. Each level is moved into the next, as it is not used
        // again.
        Zyn::JSON::YObject component;
        component.Set<unsigned int>("class_id", 1539);
        component.Set<unsigned int>("subclass_id", 0);
        // A plain letter needs no escaping in JSON, so the text grows by exactly one byte per
        // character.
        component.Set<Zyn::YString>("name", std::string(size, 'n'));
        Zyn::JSON::YArray components;
        components.push_back(Zyn::JSON::YValue::Create<Zyn::JSON::YObject>(std::move(component)));
        Zyn::JSON::YObject path;
        path.Set<Zyn::JSON::YArray>("components", std::move(components));
        Zyn::JSON::YArray selections;
        selections.push_back(Zyn::JSON::YValue::Create<Zyn::JSON::YObject>(std::move(path)));
        Zyn::JSON::YObject params;
        params.Set<Zyn::YString>("job_id", "no-such-job");
        params.Set<Zyn::JSON::YArray>("selections", std::move(selections));
        const Outcome refused = Call(*big, "job_selections_set", params);
        EXPECT_EQ(refused.code, 58u) << refused.info;
        // The job named above is made up, so the command could fail for that reason too. The text
        // ties the refusal to the size.
        EXPECT_NE(refused.info.find("over the limit"), std::string::npos) << refused.info;
        // The session has to survive the refusal, because the next size and the last ping use it
        // again.
        EXPECT_TRUE(big->IsConnected());
    }
    // The join lets the ping in progress finish and be counted before the totals are read.
    stop = true;
    pinger.join();
    EXPECT_EQ(failures.load(), 0u);
    EXPECT_LT(slowest.load(), 1000) << "slowest ping in ms";
    Zyn::JSON::YObject ping;
    ping.Set<unsigned int>("challenge", 1);
    EXPECT_EQ(Call(*big, "agent_ping", ping).code, 0u);
}
