#include <string>

#include <gtest/gtest.h>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/IO/YTcpIo.h"

#include "IoTestSupport.h"
#include "ZynTest/ExpectYError.h"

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
    const unsigned long long current = OpenIoObjects();
    const unsigned long long total = Zyn::Stats::Get(Zyn::Stats::io_count).Get();
    boost::shared_ptr<YTcpIo> transport = Service().MakeInternalIo<YTcpIo>();
    EXPECT_EQ(OpenIoObjects(), current + 1);
    EXPECT_EQ(Zyn::Stats::Get(Zyn::Stats::io_count).Get(), total + 1);
    EXPECT_EQ(Service().GetOpenIoCount(), 1u);

    Service().RequestIoClosure(transport);
    Service().RequestIoClosure(transport);
    EXPECT_TRUE(Eventually([&]() { return transport->m_closed.load(); }));
    // Still held here: the closer keeps it until this reference goes.
    EXPECT_EQ(Service().GetClosingIoCount(), 1u);
    transport.reset();
    EXPECT_TRUE(Eventually([&]() { return Service().GetClosingIoCount() == 0; }));
    EXPECT_EQ(OpenIoObjects(), current);
    EXPECT_EQ(Zyn::Stats::Get(Zyn::Stats::io_count).Get(), total + 1);
}

TEST_F(ServiceTest, RefusesWorkWhenNotRunning)
{
    YService idle;
    EXPECT_EQ(ZynTest::CatchYError([&]() { idle.GetIOService(); }).code,
              Zyn::ZYNERR_NOT_INITIALIZED);
    EXPECT_EQ(ZynTest::CatchYError([&]() { idle.MakeIo<YTcpIo>(); }).code,
              Zyn::ZYNERR_NOT_INITIALIZED);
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
    EXPECT_FALSE(old->IsOpen());
    EXPECT_EQ(Service().GetOpenIoCount(), 0u);
    boost::shared_ptr<YIo> fresh = Service().MakeIo<YTcpIo>();
    EXPECT_TRUE(fresh->IsOpen());
}

TEST_F(ServiceTest, TransportsRefuseWhatTheyDoNotSupport)
{
    boost::shared_ptr<YTcpIo> transport = Service().MakeInternalIo<YTcpIo>();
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
