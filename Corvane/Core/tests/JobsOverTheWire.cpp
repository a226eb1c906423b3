// The job commands over authenticated sessions through the command service:
// the appliance stand-in's listing job end to end on one session and on two
// at once, passwords that travel encrypted and are written nowhere in clear,
// and, over a tree of test objects, the selections, object commands and
// locks of two sessions' jobs and a shutdown that cancels a running Begin.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Corvane/Core/JobPathJson.h"
#include "Corvane/Core/YJobManager.h"
#include "Corvane/Object/YRootContainer.h"
#include "Zyn/Log/GlobalLogger.h"
#include "Zyn/Log/YLog.h"
#include "Zyn/Log/YRegistrar.h"

#include "JobTestSupport.h"
#include "ServiceTestSupport.h"
#include "ZynTest/RecordingLogger.h"
#include "ZynTest/TempDir.h"

namespace
{
using namespace ServiceTest;
using JobTest::Kind;
using JobTest::MakeKind;
using JobTest::Part;
using JobTest::PathOf;

Zyn::JSON::YObject Params(const std::string& json)
{
    return Zyn::JSON::YObject(Zyn::YString(json));
}

std::string PathJson(const Backup::YJobPath& path)
{
    return Zyn::JSON::YValue::Create<Backup::YJobPath>(path)->Stringify(false);
}

unsigned long long Firmware(const Outcome& outcome)
{
    return outcome.result.GetOpt<unsigned long long>("error_code_firmware", ~0ULL);
}

// Runs a stand-in script against the service with input on its standard
// input: argv[1] is the port, argv[2] and argv[3] the appliance's
// certificate and key, argv[4] a directory of its own. Returns its output.
std::string StandIn(unsigned short port, const std::string& script,
                    const std::string& input = std::string(),
                    const std::vector<std::string>& more = {})
{
    const std::string prelude = R"PY(
import json, os, sys, threading
sys.path.insert(0, r")PY" ZYN_APPLIANCE_DIR R"PY(")
from standin import certs, client, commands
PORT, CERT, KEY, DIR = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
APPLIANCE = certs.Identity.load(CERT, KEY)

def code(reply):
    return reply.error.ccode if reply.error else 0

def session(identity=APPLIANCE, authenticate=True):
    conn = client.Connection("127.0.0.1", PORT, client.tls_context(identity.cert_path, identity.key_path))
    if authenticate:
        assert commands.authenticate(conn, identity)
    assert code(commands.reconnect_new(conn)) == 0
    return conn
)PY";
    ZynTest::TempDir dir;
    std::vector<std::string> argv = {ZynTest::PythonProgram(),
                                     "-c",
                                     prelude + script,
                                     std::to_string(port),
                                     Appliance::Get().certPath,
                                     Appliance::Get().keyPath,
                                     dir.Path()};
    argv.insert(argv.end(), more.begin(), more.end());
    const ZynTest::ProgramResult result = ZynTest::RunProgram(argv, input);
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    return result.output;
}

class JobsOverTheWire : public ServiceFixture
{
};

// The stand-in's listing job: created, its first page, "job_list", a
// selection the tree cannot hold, "job_destroy"; on one session, then on two
// at once with jobs of their own.
const char* const s_listing = R"PY(
def run(tag, force):
    out = []
    with session() as conn:
        params = {"type": "listing", "client_id": "stand-in " + tag}
        if force:
            params["force_create"] = True
        job = conn.call("job_create", params).result["job_id"]
        out.append("%s job %s" % (tag, job))
        page = conn.call("job_listing_enumerate", {"job_id": job, "path": commands.job_path()})
        out.append("%s page %s" % (tag, json.dumps(page.result["children"])))
        # The stand-in reads each reply's text with Python's json.
        listed = conn.call("job_list").result["jobs"][job]
        out.append("%s listed %s %s" % (tag, listed["type"], type(listed["last_received_time"]).__name__))
        selected = conn.call("job_selections_set", {"job_id": job, "selections": [
            commands.job_path((1814, 7, "File Systems"))]}, check=False)
        out.append("%s selection %d %s" % (tag, code(selected),
                                           selected.error.info if selected.error else ""))
        tree = conn.call("job_selections_get", {"job_id": job})
        out.append("%s tree %s" % (tag, json.dumps(tree.result["object_tree"])))
        destroyed = conn.call("job_destroy", {"job_id": job})
        out.append("%s destroyed %s" % (tag, destroyed.result["jobs_destroyed"]))
        gone = conn.call("job_selections_get", {"job_id": job}, check=False)
        out.append("%s gone %d %s" % (tag, code(gone), job in conn.call("job_list").result["jobs"]))
    return out

print("pid %d" % os.getpid())
for line in run("one", False):
    print(line)
found = {}
barrier = threading.Barrier(2)
def both(tag):
    barrier.wait()
    found[tag] = run(tag, True)
threads = [threading.Thread(target=both, args=(tag,)) for tag in ("left", "right")]
for t in threads:
    t.start()
for t in threads:
    t.join()
for tag in ("left", "right"):
    for line in found[tag]:
        print(line)
)PY";

TEST_F(JobsOverTheWire, StandInListsSelectsTheFileSystemsAndDestroys)
{
    ZynTest::ScopedRecordingLogger log({510});
    const std::vector<std::string> lines =
        ZynTest::Lines(StandIn(m_service->GetListeningPort(), s_listing));
    ASSERT_FALSE(lines.empty());
    const std::string pid = lines[0].substr(4);
    std::map<std::string, std::string> jobs;
    const std::string fileSystems =
        R"({"class_id": 1814, "name": "File Systems", "subclass_id": 7})";
    std::size_t at = 1;
    for (const std::string tag : {"one", "left", "right"})
    {
        SCOPED_TRACE(tag);
        ASSERT_GE(lines.size(), at + 7);
        const std::string job = lines[at].substr(tag.size() + 5);
        jobs[tag] = job;
        // The root lists the agent's visible kind; selecting it makes the
        // object, which the tree then shows with its own id.
        std::vector<std::string> got(lines.begin() + at, lines.begin() + at + 7);
        const std::string treeStart = tag + R"( tree [{"children": [], "object_id": "o)";
        const std::string treeEnd = R"(", "object_path": {"components": [)" + fileSystems + "]}}]";
        EXPECT_EQ(got[4].rfind(treeStart, 0), 0u) << got[4];
        EXPECT_TRUE(got[4].size() > treeEnd.size() &&
                    got[4].compare(got[4].size() - treeEnd.size(), treeEnd.size(), treeEnd) == 0)
            << got[4];
        got[4] = tag + " tree";
        const std::vector<std::string> expected = {
            tag + " job " + job,
            tag + " page [" + fileSystems + "]",
            tag + " listed listing int",
            tag + " selection 0 ",
            tag + " tree",
            tag + " destroyed 1",
            tag + " gone 513 False",
        };
        EXPECT_EQ(got, expected);
        at += 7;
        // Each line names the peer's address and port and the pid it gave.
        const std::vector<Zyn::YString> created = log->LinesContaining(
            "Processed job_create for listing job with jobId: " + job + " sessionTime: ");
        ASSERT_EQ(created.size(), 1u);
        EXPECT_NE(created[0].find(" (client ip: 127.0.0.1:"), std::string::npos) << created[0];
        EXPECT_NE(created[0].find(" client id: stand-in " + tag + " client pid: " + pid + ")\n"),
                  std::string::npos)
            << created[0];
        const std::vector<Zyn::YString> destroyed = log->LinesContaining(
            "Processed job_destroy for jobId: " + job + " (client ip: 127.0.0.1:");
        ASSERT_EQ(destroyed.size(), 1u);
        EXPECT_NE(destroyed[0].find(" client pid: " + pid + ")\n"), std::string::npos)
            << destroyed[0];
    }
    EXPECT_EQ(at, lines.size());
    EXPECT_NE(jobs["left"], jobs["right"]);
    // Listing jobs write no second destroy line.
    EXPECT_TRUE(log->LinesContaining("job destroyed jobId").empty());
}

// Passwords encrypted under the session key with different ivs share one
// listing job; with every log type enabled the clear password is in no line
// of the log file, no dump and no reply. argv[5] and argv[6] are the pairing
// certificate and key of the paired agent.
const char* const s_passwords = R"PY(
pairing = certs.Identity.load(sys.argv[5], sys.argv[6])
conn = session(pairing, authenticate=False)
key = commands.session_key(conn, pairing)
password = sys.stdin.readline().strip()
def options(text):
    return {"sql_username": "sa", "sql_password": certs.encrypt_text(key, text)}
replies = []
def create(params):
    reply = conn.call("job_create", params, check=False)
    replies.append(reply)
    return reply
first = create({"type": "listing", "client_id": "pw", "job_options": options(password)})
second = create({"type": "listing", "client_id": "pw", "job_options": options(password)})
other = create({"type": "listing", "client_id": "pw", "job_options": options(password + "x")})
print("shared %s" % (first.result["job_id"] == second.result["job_id"]))
print("other %s" % (other.result["job_id"] != first.result["job_id"]))
# Failures after the password was read.
bad = create({"type": "backup", "client_id": "pw", "snapshot_type": "FULL",
              "job_options": options(password)})
print("bad %d" % code(bad))
wrong = create({"type": "restore", "client_id": "pw", "job_options": {
    "sql_password": certs.encrypt_text(os.urandom(32), password)}})
print("wrong %d" % (code(wrong) != 0))
for reply in replies:
    print("reply " + json.dumps(reply.as_json()))
conn.close()
)PY";

TEST_F(JobsOverTheWire, PasswordsShareAJobAndAreWrittenNowhere)
{
    const std::string password = "Clear-Over-The-Wire-91";
    const std::string logPath = Zyn::File::GetPathMap(7).AsUnixPath() + "/kvtrace.txt";
    Zyn::Log::InitializeGlobalLogger();
    Zyn::Log::Open(Zyn::File::GetPathMap(7) + "kvtrace.txt", Zyn::Log::YLog::Param());
    Zyn::Log::YRegistrar& registrar = Zyn::Log::GetGlobalRegistrar();
    registrar.EnableMessage(Zyn::Log::YRegistrar::LOG_TYPE_ALL);
    // Paired first: the pairing moves the listener to a new port.
    PairedSession();
    const std::string output = StandIn(m_service->GetListeningPort(), s_passwords, password + "\n",
                                       {m_pairing.certPath, m_pairing.keyPath});
    const std::vector<std::string> lines = ZynTest::Lines(output);
    const std::string dumps = std::string(m_service->LogDumpString()) +
                              std::string(m_service->GetJobManager()->LogDumpString()) +
                              std::string(m_service->GetJobManager()->LogDumpShortString());
    registrar.DisableMessage(Zyn::Log::YRegistrar::LOG_TYPE_ALL);
    Zyn::Log::InstallGlobalLogger(nullptr);

    ASSERT_GE(lines.size(), 4u) << output;
    EXPECT_EQ(lines[0], "shared True");
    EXPECT_EQ(lines[1], "other True");
    EXPECT_EQ(lines[2], "bad 182");
    EXPECT_EQ(lines[3], "wrong 1");
    EXPECT_EQ(output.find(password), std::string::npos) << output;
    EXPECT_EQ(dumps.find(password), std::string::npos);
    const std::string log = ReadFile(logPath);
    EXPECT_NE(log.find("job_create"), std::string::npos);
    EXPECT_NE(log.find("sql_password"), std::string::npos);
    EXPECT_EQ(log.find(password), std::string::npos);
}

// The tree the service's jobs get in the tests below.
std::vector<Kind> TreeKinds()
{
    return {
        MakeKind("Alpha", 1815, 40, JobTest::ECHO, {MakeKind("", 1815, 41)}),
        MakeKind("File Systems", 1814, 7, JobTest::VISIBLE, {MakeKind("", 1538, 0)}),
        MakeKind("Waiter", 1815, 45, JobTest::WAITING),
        MakeKind("After", 1815, 47),
    };
}

const Part kAlpha{"Alpha", 1815, 40};
const Part kWaiter{"Waiter", 1815, 45};
const Part kAfter{"After", 1815, 47};

class JobsOverTheWireOnTestTrees : public ServiceFixture
{
protected:
    void SetUp() override
    {
        YServiceCommandManager::SetClassFactoryForTesting(
            []() -> YClassFactory* { return new JobTest::YTestClassFactory(TreeKinds()); });
        ServiceFixture::SetUp();
    }
    void TearDown() override
    {
        ServiceFixture::TearDown();
        YServiceCommandManager::SetClassFactoryForTesting(boost::function<YClassFactory*()>());
    }

    std::string Create(YSession& session, const std::string& params)
    {
        const Outcome created = Call(session, "job_create", Params(params));
        EXPECT_EQ(created.code, 0u) << created.info;
        return created.result.GetOpt<Zyn::YString>("job_id", "");
    }
    static std::string Job(const std::string& id, const std::string& rest = "")
    {
        return R"({"job_id":")" + id + "\"" + rest + "}";
    }
};

TEST_F(JobsOverTheWireOnTestTrees, SelectionsObjectCommandsAndLocksOfTwoSessions)
{
    const boost::shared_ptr<YSession> first = PairedSession();
    const boost::shared_ptr<YSession> second = ReadyTwoWay(m_pairing);
    const std::string alpha = PathJson(PathOf({kAlpha}));
    const std::string a = Create(*first, R"({"type":"backup","client_id":"one",
        "snapshot_type":"full"})");

    // A partly refused list keeps its first path.
    const Outcome twice = Call(*first, "job_selections_set",
                               Params(Job(a, R"(,"selections":[)" + alpha + "," + alpha + "]")));
    EXPECT_EQ(twice.code, 58u);
    EXPECT_EQ(twice.info,
              "No new objects were selected by selecting: " + PathOf({kAlpha}).AsString());
    EXPECT_EQ(Firmware(twice), 1u);
    const Outcome tree = Call(*first, "job_selections_get", Params(Job(a)));
    EXPECT_NE(tree.json.find("\"name\":\"Alpha\""), std::string::npos) << tree.json;

    // Object ids: the root's, a missing component's 66, and commands for
    // objects no selection registered.
    const Outcome root =
        Call(*first, "object_id_get", Params(Job(a, R"(,"path":{"components":[]})")));
    ASSERT_EQ(root.code, 0u) << root.info;
    const std::string rootId = root.result.Get<Zyn::YString>("object_id", 15);
    const Backup::YJobPath missing = PathOf({kAlpha, {"none", 1815, 41}});
    const Outcome notFound =
        Call(*first, "object_id_get", Params(Job(a, ",\"path\":" + PathJson(missing))));
    EXPECT_EQ(notFound.code, 66u);
    EXPECT_EQ(notFound.info, "Object not found for jobPath " + missing.AsString());
    for (const std::string method : {"object_close", "stream_pieces_get"})
    {
        const Outcome unknown =
            Call(*first, method, Params(Job(a, R"(,"object_id":")" + rootId + "\"")));
        EXPECT_EQ(unknown.code, 182u) << method;
        EXPECT_EQ(unknown.info, method.substr(0, method.find('_')) +
                                    " command found unknown object_id '" + rootId + "'");
    }
    const std::string alphaId = Call(*first, "object_id_get", Params(Job(a, ",\"path\":" + alpha)))
                                    .result.Get<Zyn::YString>("object_id", 15);
    const Outcome echo =
        Call(*first, "stream_create", Params(Job(a, R"(,"object_id":")" + alphaId + "\"")));
    EXPECT_EQ(echo.code, 0u) << echo.info;
    EXPECT_NE(echo.json.find("\"echo\":\"stream:" + alphaId + "\""), std::string::npos)
        << echo.json;
    const Outcome invalid = Call(*first, "job_nonsense", Params(Job(a)));
    EXPECT_EQ(invalid.code, 182u);
    EXPECT_EQ(invalid.info, "Invalid command job_nonsense");
    const Outcome noJob = Call(*first, "job_begin", Params(Job("j-none")));
    EXPECT_EQ(noJob.code, 513u);
    EXPECT_EQ(noJob.info, "Could not find requested job id: j-none");

    // The first job locks Alpha; the second session's job over it is
    // refused naming the first, and begins once the first is destroyed.
    const Outcome begun = Call(*first, "job_begin", Params(Job(a)));
    EXPECT_EQ(begun.code, 0u) << begun.info;
    EXPECT_EQ(begun.json, "{}");
    const std::string b = Create(*second, R"({"type":"backup","client_id":"two",
        "snapshot_type":"full"})");
    ASSERT_EQ(
        Call(*second, "job_selections_set", Params(Job(b, R"(,"selections":[)" + alpha + "]")))
            .code,
        0u);
    const Outcome locked = Call(*second, "job_begin", Params(Job(b)));
    EXPECT_EQ(locked.code, 311u);
    EXPECT_EQ(locked.info, "Job: " + b + " attempted to lock object " +
                               PathOf({kAlpha}).AsString() + " that is already locked by  job id " +
                               a);
    EXPECT_EQ(Call(*first, "job_destroy", Params(Job(a))).code, 0u);
    EXPECT_EQ(Call(*second, "job_begin", Params(Job(b))).code, 0u);
    EXPECT_EQ(Call(*second, "job_destroy", Params(Job(b))).code, 0u);
    EXPECT_NE(Call(*first, "job_list").json.find("\"jobs\":{}"), std::string::npos);
}

// A restore job's Begin waits in an object until the job is cancelled: the
// service's shutdown cancels it once before it waits for the sessions, the
// Begin stops before the next object, its command is answered 515, and the
// job manager ends cleanly.
TEST_F(JobsOverTheWireOnTestTrees, ShutdownCancelsARunningBeginOnce)
{
    ZynTest::ScopedRecordingLogger log({510});
    const boost::shared_ptr<YSession> session = PairedSession();
    const std::string id = Create(*session, R"({"type":"restore","client_id":"r"})");
    ASSERT_EQ(Call(*session, "job_selections_set",
                   Params(Job(id, R"(,"selections":[)" + PathJson(PathOf({kWaiter})) + "," +
                                      PathJson(PathOf({kAfter})) + "]")))
                  .code,
              0u);
    boost::shared_ptr<JobTest::YTestObject> waiter;
    {
        const boost::shared_ptr<YJobBase> job = m_service->GetJobManager()->GetJob(id);
        for (const auto& object : job->GetRootContainer()->Iterate(true))
            if (object->GetName() == "Waiter")
                waiter = boost::dynamic_pointer_cast<JobTest::YTestObject>(object);
    }
    ASSERT_TRUE(waiter);
    Outcome begun;
    std::thread caller([&] { begun = Call(*session, "job_begin", Params(Job(id))); });
    while (waiter->hooksEntered.load() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    waiter.reset();
    m_service.reset();
    caller.join();
    // The Begin was cancelled and failed at the next object.
    const std::string cancelled = "Aborting job_begin on restore job (at object restore begin "
                                  "loop) due to job cancellation.";
    const std::vector<Zyn::YString> failed =
        log->LinesContaining("Failed to process request: job_begin with error: ");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find(cancelled), std::string::npos) << failed[0];
    // Its reply, 515, is sent while the sessions are released: it arrives,
    // or the connection is closed under it first.
    if (begun.code == 515u)
    {
        EXPECT_EQ(
            begun.info.rfind("Job was cancelled due to agent shutdown. Original error was ", 0), 0u)
            << begun.info;
        EXPECT_NE(begun.info.find(cancelled), std::string::npos) << begun.info;
        EXPECT_EQ(Firmware(begun), 7u);
    }
    else
    {
        EXPECT_NE(begun.code, 0u);
    }
    EXPECT_EQ(log->LinesContaining("YJobManager destructor cancelling job: " + id).size(), 1u);
    EXPECT_EQ(log->LinesContaining("YJobManager destructor destroying job: " + id).size(), 1u);
    EXPECT_EQ(log->LinesContaining("YJobManager destructing cleanly").size(), 1u);
}
} // namespace
