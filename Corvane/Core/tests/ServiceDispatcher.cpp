// The command service's dispatcher in process, through the listener, the
// authenticated session and the reconnect manager: the answers of the agent,
// job-list and encryption commands, the routes, the short codes, the
// refusal while shutting down, the cipher changes and the redacted log.
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "Corvane/Core/YJobManager.h"
#include "Zyn/Log/GlobalLogger.h"
#include "Zyn/Log/YLogBase.h"
#include "Zyn/Log/YLogCtx.h"
#include "Zyn/Log/YRegistrar.h"

#include "ServiceTestSupport.h"
#include "ZynTest/RecordingLogger.h"
#include "ZynTest/TempDir.h"

namespace
{
using namespace ServiceTest;

Zyn::JSON::YObject Object(const std::string& key, const std::string& value)
{
    Zyn::JSON::YObject object;
    object.Set<Zyn::YString>(key, value);
    return object;
}

Zyn::JSON::YObject Challenge(unsigned long long value)
{
    Zyn::JSON::YObject object;
    object.Set<unsigned long long>("challenge", value);
    return object;
}

unsigned long long Firmware(const Outcome& outcome)
{
    return outcome.result.GetOpt<unsigned long long>("error_code_firmware", ~0ULL);
}

// Every log line, kept in memory.
class MemoryLogger : public Zyn::Log::YLogBase
{
public:
    MemoryLogger()
        : YLogBase([this]() { return new Zyn::Log::YLogCtx(this); })
    {
    }
    void FlushInternal(Zyn::Log::YLogCtx& ctx) override
    {
        const std::string line = Zyn::YString(ctx);
        ctx.Reset();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(line);
    }
    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

class DispatcherTest : public ServiceFixture
{
};
} // namespace

TEST(ServiceDispatcherUnit, ShortCodesForTheAppliance)
{
    const std::vector<std::pair<unsigned int, unsigned int>> table = {
        {21, 4},  {114, 3}, {457, 2}, {467, 5}, {514, 6}, {515, 7},
        {522, 8}, {0, 1},   {516, 1}, {513, 1}, {47, 1},  {4294967295u, 1}};
    for (const auto& row : table)
        EXPECT_EQ(YServiceCommandManager::MapQOVError(row.first), row.second) << row.first;
}

TEST(ServiceDispatcherUnit, LoggedTextHidesKeysAndPasswordsAndStaysOnOneLine)
{
    YCommand::Ptr request = YCommand::CreateRequest("encryption_push\nsecond line");
    request->SetRequestParam<Zyn::YString>("agent_pk", "-----BEGIN PRIVATE KEY-----\nMIIB\n");
    request->SetRequestParam<Zyn::YString>("agent_cert", "cert text");
    Zyn::JSON::YObject nested;
    nested.Set<Zyn::YString>("sql_password", "hunter2");
    nested.Set<Zyn::YString>("Password", "hunter3");
    nested.Set<Zyn::YString>("user", "bob\x01");
    request->SetRequestParam<Zyn::JSON::YObject>("options", std::move(nested));
    const std::string text = YServiceCommandManager::RedactedText(*request);
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    EXPECT_EQ(text.find('\x01'), std::string::npos) << text;
    EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos) << text;
    EXPECT_EQ(text.find("MIIB"), std::string::npos) << text;
    EXPECT_EQ(text.find("hunter"), std::string::npos) << text;
    EXPECT_NE(text.find("cert text"), std::string::npos) << text;
    EXPECT_NE(text.find("<redacted>"), std::string::npos) << text;
    // The wire is unchanged.
    EXPECT_EQ(request->GetRequestParam<Zyn::YString>("agent_pk"),
              "-----BEGIN PRIVATE KEY-----\nMIIB\n");
}

TEST_F(DispatcherTest, AnswersAndRoutesAsOneTable)
{
    const boost::shared_ptr<YSession> session = PairedSession();
    unsigned int id = 1;
    struct Row
    {
        const char* method;
        Zyn::JSON::YObject params;
        unsigned int code;
        unsigned long long firmware;
        const char* contains;
    };
    const std::vector<Row> rows = {
        {"agent_ping", Challenge(41), 0, ~0ULL, "\"response\":42"},
        {"agent_ping", Challenge(4294967295ULL), 0, ~0ULL, "\"response\":0"},
        {"agent_ping", Zyn::JSON::YObject(), 59, 1, ""},
        {"job_list", Zyn::JSON::YObject(), 0, ~0ULL, "\"jobs\":{}"},
        {"job_destroy", Object("job_id", "no-such-job"), 513, 1, ""},
        {"AGENT_PING", Object("job_id", "no-such-job"), 513, 1, ""},
        {"agent_tool", Zyn::JSON::YObject(), 59, 1, ""},
        {"agent_tool_", Zyn::JSON::YObject(), 182, ~0ULL, ""},
        {"agent_tool_no_such", Zyn::JSON::YObject(), 182, ~0ULL, ""},
        {"encryption_cipher_get", Zyn::JSON::YObject(), 0, ~0ULL, "\"cipher\":\"ECDHE_AES128\""},
        {"encryption_cipher_set", Object("cipher", "ECDHE_AES128"), 0, ~0ULL,
         "\"socket_restart\":false"},
        {"encryption_cipher_set", Object("cipher", "NO_SUCH"), 58, 1, ""},
    };
    for (const Row& row : rows)
    {
        const Outcome outcome = Call(*session, row.method, row.params, id++);
        EXPECT_EQ(outcome.code, row.code) << row.method << " " << outcome.info << outcome.json;
        EXPECT_EQ(Firmware(outcome), row.firmware) << row.method << " " << outcome.json;
        EXPECT_NE(outcome.json.find(row.contains), std::string::npos)
            << row.method << " " << outcome.json;
    }

    const Outcome version = Call(*session, "agent_version", Zyn::JSON::YObject(), id++);
    ASSERT_EQ(version.code, 0u);
    for (const char* member :
         {"\"version_major\":\"6\"", "\"version_minor\":\"6\"", "\"version_update\":\"4\"",
          "\"version_build\":\"300021\"", "\"debug\":false", "\"arch\":\"x86_64\"",
          "\"operating_system\":\"mac\"", "\"disaster_recovery\":false", "\"aes_ni\":"})
        EXPECT_NE(version.json.find(member), std::string::npos) << member << " " << version.json;
    // Paired: the agent certificate's UUID.
    EXPECT_NE(version.json.find("\"cert_uuid\":\"" +
                                std::string(Corvane::Encryption::GetCertUuid(Bytes(ReadFile(
                                    Zyn::File::GetPathMap(6).AsUnixPath() + "/agent.crt")))) +
                                "\""),
              std::string::npos)
        << version.json;
    const boost::shared_ptr<YSession> oneWay = Ready();
    const Outcome unpairedView = Call(*oneWay, "agent_version", Zyn::JSON::YObject(), 1);
    EXPECT_EQ(unpairedView.code, 0u);
}

TEST_F(DispatcherTest, DisasterRecoveryModeChangesNothing)
{
    const boost::shared_ptr<YSession> session = PairedSession();
    Configure("debug", "simulateBmrEnvironment", "true");
    const Outcome set =
        Call(*session, "encryption_cipher_set", Object("cipher", "ECDHE_AES256"), 1);
    const Outcome version = Call(*session, "agent_version", Zyn::JSON::YObject(), 2);
    const Outcome pull = Call(*session, "encryption_pull", Zyn::JSON::YObject(), 3);
    Unconfigure("debug", "simulateBmrEnvironment");
    EXPECT_EQ(set.code, 0u);
    EXPECT_NE(set.json.find("\"socket_restart\":false"), std::string::npos) << set.json;
    EXPECT_NE(set.json.find("\"disaster_recovery\":true"), std::string::npos) << set.json;
    EXPECT_NE(version.json.find("\"disaster_recovery\":false"), std::string::npos);
    EXPECT_EQ(pull.code, 47u);
    EXPECT_EQ(pull.info, "Currently in DR/BMR mode refusing cluster commands");
    const Outcome cipher = Call(*session, "encryption_cipher_get", Zyn::JSON::YObject(), 4);
    EXPECT_NE(cipher.json.find("\"ECDHE_AES128\""), std::string::npos) << cipher.json;
}

TEST_F(DispatcherTest, PullAndPushNeedTlsOnTheListenerAndTheConnection)
{
    // A plain connection opened under the NONE listener stays plain after
    // the listener becomes TLS.
    const boost::shared_ptr<YSession> session = PairedSession();
    ASSERT_EQ(Call(*session, "encryption_cipher_set", Object("cipher", "NONE"), 1).code, 0u);
    // Plain connections are one-way at best; the paired appliance's own
    // proof (two-way identify) is what lets this one change the cipher.
    const boost::shared_ptr<YSession> plain = Connect(false);
    TwoWayAuthenticate(*plain, m_pairing);
    Zyn::JSON::YObject pid;
    pid.Set<unsigned int>("pid", 4243);
    ASSERT_EQ(Call(*plain, "reconnect_session_new", pid).code, 0u);
    Configure("configuration", "disableCertFetchPush", "true");
    const Outcome noneListener = Call(*plain, "encryption_pull", Zyn::JSON::YObject(), 1);
    Unconfigure("configuration", "disableCertFetchPush");
    EXPECT_EQ(noneListener.code, 47u);
    EXPECT_EQ(noneListener.info, "This session is not using SSL/TLS refusing command");
    ASSERT_EQ(Call(*plain, "encryption_cipher_set", Object("cipher", "ECDHE_AES128"), 2).code, 0u);
    const Outcome plainConnection = Call(*plain, "encryption_push", Zyn::JSON::YObject(), 3);
    EXPECT_EQ(plainConnection.code, 47u);
    EXPECT_EQ(plainConnection.info, "This session is not using SSL/TLS refusing command");

    // Over TLS the configuration refuses next.
    const boost::shared_ptr<YSession> tls = ReadyTwoWay(m_pairing);
    Configure("configuration", "disableCertFetchPush", "true");
    const Outcome disabled = Call(*tls, "encryption_pull", Zyn::JSON::YObject(), 1);
    Unconfigure("configuration", "disableCertFetchPush");
    EXPECT_EQ(disabled.code, 18u);
    EXPECT_EQ(disabled.info, "disableCertFetchPush is enabled in configuration");
}

TEST_F(DispatcherTest, EveryMethodIsRefusedWith515WhileShuttingDown)
{
    const boost::shared_ptr<YSession> session = PairedSession();
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    YServiceCommandManager::SetShutdownHookForTesting([&entered, released]() {
        entered.set_value();
        released.wait();
    });
    std::thread destroyer([this]() { m_service.reset(); });
    entered.get_future().wait();
    unsigned int id = 1;
    for (const char* method :
         {"agent_ping", "agent_version", "job_create", "job_list", "job_destroy",
          "encryption_cipher_get", "encryption_cipher_set", "encryption_pull", "encryption_push",
          "agent_tool_profile_get", "agent_tool_", "job_begin"})
    {
        const Outcome outcome = Call(*session, method, Challenge(1), id++);
        EXPECT_EQ(outcome.code, 515u) << method;
        EXPECT_EQ(outcome.info, "Command refused due to agent shutting down") << method;
        EXPECT_EQ(Firmware(outcome), 7u) << method;
    }
    release.set_value();
    destroyer.join();
    YServiceCommandManager::SetShutdownHookForTesting(boost::function<void()>());
}

TEST_F(DispatcherTest, CipherChangesRestartTheListenerAndKeepOlderConnections)
{
    const boost::shared_ptr<YSession> older = PairedSession();
    const Outcome set = Call(*older, "encryption_cipher_set", Object("cipher", "ECDHE_AES256"), 1);
    ASSERT_EQ(set.code, 0u) << set.info;
    EXPECT_NE(set.json.find("\"socket_restart\":true"), std::string::npos) << set.json;
    // The new listener negotiates the AES-256 suite with the openssl tool.
    const std::string port = std::to_string(m_service->GetListeningPort());
    const ZynTest::ProgramResult client =
        ZynTest::RunProgram({"openssl", "s_client", "-tls1_2", "-connect", "127.0.0.1:" + port,
                             "-cert", Appliance::Get().certPath, "-key", Appliance::Get().keyPath},
                            "\n");
    EXPECT_NE(client.output.find("ECDHE-ECDSA-AES256-GCM-SHA384"), std::string::npos)
        << client.output;
    // The older connection still answers.
    EXPECT_EQ(Call(*older, "agent_ping", Challenge(1), 2).code, 0u);
    const boost::shared_ptr<YSession> newer = ReadyTwoWay(m_pairing);
    const Outcome cipher = Call(*newer, "encryption_cipher_get", Zyn::JSON::YObject(), 1);
    EXPECT_NE(cipher.json.find("\"ECDHE_AES256\""), std::string::npos) << cipher.json;
}

TEST_F(DispatcherTest, PullAndPushOverTlsKeepTheKeyOutOfTheLog)
{
    ZynTest::ScopedRecordingLogger log({Zyn::Log::YRegistrar::LOG_TYPE_ALL});
    const boost::shared_ptr<YSession> session = PairedSession();
    const std::string config = Zyn::File::GetPathMap(6).AsUnixPath();
    const Outcome pull = Call(*session, "encryption_pull", Zyn::JSON::YObject(), 1);
    ASSERT_EQ(pull.code, 0u) << pull.info;
    const std::string key = ReadFile(config + "/agent.key");
    EXPECT_EQ(pull.result.Get<Zyn::YString>("agent_pk", 15), key);
    EXPECT_EQ(pull.result.Get<Zyn::YString>("agent_cert", 15), ReadFile(config + "/agent.crt"));
    EXPECT_EQ(pull.result.Get<Zyn::YString>("qov_cert", 15), m_pairing.cert);

    // Pushed back under ECDHE_AES256: stored, and the listener back on
    // ECDHE_AES128.
    ASSERT_EQ(Call(*session, "encryption_cipher_set", Object("cipher", "ECDHE_AES256"), 2).code,
              0u);
    const boost::shared_ptr<YSession> newer = ReadyTwoWay(m_pairing);
    Zyn::JSON::YObject trio;
    trio.Set<Zyn::YString>("agent_cert", pull.result.Get<Zyn::YString>("agent_cert", 15));
    trio.Set<Zyn::YString>("agent_pk", key);
    trio.Set<Zyn::YString>("qov_cert", m_pairing.cert);
    const Outcome push = Call(*newer, "encryption_push", trio, 1);
    ASSERT_EQ(push.code, 0u) << push.info;
    EXPECT_NE(push.json.find("\"result\":\"successful push and load of encryption files\""),
              std::string::npos)
        << push.json;
    EXPECT_EQ(ReadFile(config + "/agent.key"), key);
    const Outcome cipher =
        Call(*ReadyTwoWay(m_pairing), "encryption_cipher_get", Zyn::JSON::YObject(), 1);
    EXPECT_NE(cipher.json.find("\"ECDHE_AES128\""), std::string::npos) << cipher.json;

    // A method holding a line feed.
    Call(*newer, "agent_ping\nsecond line", Challenge(1), 2);

    std::vector<std::string> keyLines;
    std::istringstream lines(key);
    for (std::string line; std::getline(lines, line);)
        if (line.find("-----") == std::string::npos && line.size() > 16)
            keyLines.push_back(line);
    ASSERT_FALSE(keyLines.empty());
    bool redacted = false;
    for (const Zyn::YString& line : log->Lines())
    {
        EXPECT_EQ(line.find("PRIVATE KEY"), std::string::npos) << line;
        for (const std::string& keyLine : keyLines)
            EXPECT_EQ(line.find(keyLine), std::string::npos) << line;
        // One line each: the line end is the last character.
        EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
        redacted = redacted || line.find("<redacted>") != std::string::npos;
    }
    EXPECT_TRUE(redacted);
}

TEST_F(DispatcherTest, JobsAreCreatedListedAndDestroyed)
{
    ZynTest::ScopedRecordingLogger log({510});
    const boost::shared_ptr<YSession> session = PairedSession();
    Zyn::JSON::YObject params;
    params.Set<Zyn::YString>("type", "listing");
    params.Set<Zyn::YString>("client_id", "dispatcher-test");
    const Outcome created = Call(*session, "job_create", params, 1);
    ASSERT_EQ(created.code, 0u) << created.info << created.json;
    const std::string jobId = created.result.Get<Zyn::YString>("job_id", 15);
    const Outcome listed = Call(*session, "job_list", Zyn::JSON::YObject(), 2);
    EXPECT_NE(listed.json.find("\"" + jobId + "\":{\"last_received_time\":"), std::string::npos)
        << listed.json;
    EXPECT_NE(listed.json.find("\"type\":\"listing\""), std::string::npos) << listed.json;
    const Outcome destroyed = Call(*session, "job_destroy", Object("job_id", jobId), 3);
    EXPECT_EQ(destroyed.code, 0u) << destroyed.info;
    EXPECT_NE(destroyed.json.find("\"jobs_destroyed\":\"1\""), std::string::npos) << destroyed.json;
    EXPECT_EQ(log->LinesContaining("Processed job_destroy for jobId: " + jobId).size(), 1u);
    // A listing job writes no second line.
    EXPECT_TRUE(log->LinesContaining("job destroyed jobId").empty());
    EXPECT_NE(Call(*session, "job_list", Zyn::JSON::YObject(), 4).json.find("\"jobs\":{}"),
              std::string::npos);
}

// The agent tool behind the service: a quick command answered at once, a
// long one (an upgrade step, on the tool's own worker) answered later through
// the deferred reply, each exactly once, with the session going on after both.
TEST_F(DispatcherTest, AgentToolCommandsReachTheToolAndLongOnesAnswerOnce)
{
    const boost::shared_ptr<YSession> session = PairedSession();
    const Outcome architecture =
        Call(*session, "agent_tool_get_architecture", Zyn::JSON::YObject(), 1);
    EXPECT_EQ(architecture.code, 0u) << architecture.json;
    EXPECT_NE(architecture.json.find("\"response\":\"x64\""), std::string::npos)
        << architecture.json;

    // No upload is running: an upgrade step with an empty lock id is refused
    // from the tool's worker with 525, and the later reply still passes
    // through the dispatcher, which adds the firmware code.
    const Outcome data = Call(*session, "agent_tool_upgrade_data", Object("lock_id", ""), 2);
    EXPECT_EQ(data.code, 525u) << data.info << data.json;
    EXPECT_NE(data.json.find("\"error_code_firmware\":"), std::string::npos) << data.json;

    const Outcome unknown = Call(*session, "agent_tool_No_Such", Zyn::JSON::YObject(), 3);
    EXPECT_EQ(unknown.code, 182u) << unknown.json;

    const Outcome ping = Call(*session, "agent_ping", Challenge(1), 4);
    EXPECT_EQ(ping.code, 0u) << ping.json;
    EXPECT_NE(ping.json.find("\"response\":2"), std::string::npos) << ping.json;
}
