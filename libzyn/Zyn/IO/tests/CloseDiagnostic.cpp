// The connection-table diagnostic that closing a TCP transport runs when the
// system profile's [debug] socketCloseNetstat is set.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "IoTestSupport.h"
#include "Zyn/File/PathMap.h"
#include "Zyn/Profile/SharedProfiles.h"
#include "ZynTest/RecordingLogger.h"
#include "ZynTest/TempDir.h"

namespace
{

using Zyn::IO::YTcpIo;

// A system profile of its own in a temporary directory, and a recording
// logger for log type 510 that is in place before the task layer and the
// service start their threads and removed after they end (those threads log
// too; the global logger is swapped only while none runs).
class CloseDiagnosticTest : public IoTest::ServiceTest
{
protected:
    void SetUp() override
    {
        m_recording.reset(new ZynTest::ScopedRecordingLogger({510}));
        IoTest::ServiceTest::SetUp();
    }
    void UseProfile(const std::string& text)
    {
        std::ofstream(m_dir / "config.ini") << text;
        Zyn::File::SetPathMap(6, Zyn::File::YPath(Zyn::YString(m_dir.Path())));
        Zyn::Profile::ClearShared();
    }
    void TearDown() override
    {
        Zyn::Profile::ClearShared();
        IoTest::ServiceTest::TearDown();
        m_recording.reset();
    }

    // Listens on 127.0.0.1 with a plain socket of the test; returns its port.
    unsigned short PlainListener()
    {
        m_plain = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        EXPECT_EQ(::bind(m_plain, reinterpret_cast<sockaddr*>(&address), size), 0);
        EXPECT_EQ(::listen(m_plain, 4), 0);
        ::getsockname(m_plain, reinterpret_cast<sockaddr*>(&address), &size);
        return ntohs(address.sin_port);
    }
    ~CloseDiagnosticTest() override
    {
        if (m_plain >= 0)
            ::close(m_plain);
    }

    // Closes a listening TCP transport twice and returns the lines logged
    // meanwhile that hold text.
    std::vector<Zyn::YString> CloseTwice(const std::string& text = "netstat is: ")
    {
        const size_t before = (*m_recording)->Lines().size();
        boost::shared_ptr<YTcpIo> transport = Service().MakeInternalIo<YTcpIo>();
        transport->Listen("127.0.0.1:0");
        transport->Close();
        transport->Close();
        const std::vector<Zyn::YString> lines = (*m_recording)->Lines();
        std::vector<Zyn::YString> found;
        for (size_t i = before; i < lines.size(); ++i)
            if (lines[i].find(text) != std::string::npos)
                found.push_back(lines[i]);
        return found;
    }

    std::unique_ptr<ZynTest::ScopedRecordingLogger> m_recording;
    ZynTest::TempDir m_dir;
    int m_plain = -1;
};

TEST_F(CloseDiagnosticTest, LogsTheConnectionTableOnEveryCloseWhenEnabled)
{
    UseProfile("[debug]\nsocketCloseNetstat=true\n");
    const std::string port = std::to_string(PlainListener());
    const std::vector<Zyn::YString> lines = CloseTwice();
    ASSERT_EQ(lines.size(), 2u);
    for (const Zyn::YString& line : lines)
    {
        // The table as ss prints it: its header and our listening socket.
        EXPECT_NE(line.find("State"), std::string::npos) << line;
        EXPECT_NE(line.find("127.0.0.1:" + port), std::string::npos) << line;
    }
}

TEST_F(CloseDiagnosticTest, StaysSilentWhenDisabledOrUnset)
{
    for (const char* profile : {"[debug]\nsocketCloseNetstat=false\n", "[other]\nx=1\n"})
    {
        UseProfile(profile);
        EXPECT_TRUE(CloseTwice().empty()) << profile;
        EXPECT_TRUE(CloseTwice("diagnostic").empty()) << profile;
    }
}

} // namespace
