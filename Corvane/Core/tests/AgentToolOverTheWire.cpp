// The agent tool's commands over a real two-way TLS session through the
// command service, driven by the appliance stand-in: dispatch, downloads
// against Python slices, a range beyond one frame with the session going on,
// listings, the network test and the counters; and, in a mount namespace
// with tmpfs over /var/lib and /tmp, a 50 MiB self-upgrade in random chunks
// that starts the installer once, and a 128 MiB one-shot upgrade with a
// hanging df in the system report while six other sessions ping.
#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "AgentToolSupport.h"
#include "ServiceTestSupport.h"
#include "Zyn/Crypto/YSha1Hasher.h"
#include "Zyn/Environment/HostInfo.h"
#include "ZynTest/Bytes.h"
#include "ZynTest/MountKeeping.h"

namespace
{
using namespace ServiceTest;

const char kChildVariable[] = "AGENT_TOOL_WIRE_CHILD";
const char kRecordVariable[] = "AGENT_TOOL_INSTALLER_RECORD";

// What every stand-in script starts with: argv port, certificate, key; a
// two-way connection as the paired appliance, registered; "check" prints a
// line that the test reads.
const char* const s_prelude = R"PY(
import fnmatch, hashlib, os, random, statistics, sys, threading, time
sys.path.insert(0, r")PY" ZYN_APPLIANCE_DIR R"PY(")
from standin import client, commands
port, cert, key = int(sys.argv[1]), sys.argv[2], sys.argv[3]
def code(reply):
    return reply.error.ccode if reply.error else 0
def connect():
    conn = client.Connection("127.0.0.1", port, client.tls_context(cert, key))
    reply = commands.reconnect_new(conn)
    assert code(reply) == 0, reply.as_json()
    return conn
def info(reply):
    return reply.error.info if reply.error else ""
def check(name, ok, detail=""):
    print("ok %s" % name if ok else "FAIL %s %s" % (name, detail), flush=True)
conn = connect()
)PY";

const char* const s_commands = R"PY(
LOG, LISTED = sys.argv[4], sys.argv[5]
# Dispatch: a method differing in case is no command of the tool.
reply = conn.call("agent_tool_Download", {}, check=False)
check("case", code(reply) == 182 and info(reply) == "unknown agent tool command: agent_tool_Download",
      reply.as_json())
# Downloads as slices of a random file.
content = random.Random(39).randbytes(3 * 1024 * 1024 + 1)
with open(os.path.join(LOG, "wire.bin"), "wb") as f:
    f.write(content)
size = len(content)
for offset, length in ((0, 0), (0, 100), (12345, 1 << 20), (size - 10, 1000), (size, 5), (1, None)):
    reply = conn.call("agent_tool_download", commands.download_params("database", "wire.bin", offset, length),
                      check=False)
    expected = content[offset:] if not length else content[offset:offset + length]
    check("download %d %r" % (offset, length), code(reply) == 0 and reply.value("file_data") == expected,
          info(reply))
check("whole", commands.download(conn, "database", "wire.bin", 1 << 20) == content)
reply = conn.call("agent_tool_download", commands.download_params("database", "wire.bin", size + 1, 4),
                  check=False)
check("past end", code(reply) == 212, reply.as_json())
# A range no frame can carry is refused before reading; the session goes on.
with open(os.path.join(LOG, "sparse.bin"), "wb") as f:
    f.truncate((1 << 30) + 1)
reply = conn.call("agent_tool_download", commands.download_params("database", "sparse.bin", 0, (1 << 30) + 1),
                  check=False)
check("beyond a frame", code(reply) == 142 and info(reply).startswith("Packet size too large "),
      reply.as_json())
os.unlink(os.path.join(LOG, "sparse.bin"))
reply = conn.call("agent_ping", {"challenge": 41}, check=False)
check("going on", code(reply) == 0 and reply.result["response"] == 42)
# A listing equals os.scandir with fnmatchcase.
os.makedirs(os.path.join(LISTED, "sub"))
for i in range(40):
    with open(os.path.join(LISTED, "f%02d.txt" % i), "wb") as f:
        f.write(b"x" * i)
os.symlink("sub", os.path.join(LISTED, "link"))
for pattern in ("*", "f?1.txt", "*.TXT"):
    reply = conn.call("agent_tool_raw_enumerate", {"path_type": "absolute", "file_path": LISTED,
                                                   "glob_descriptor": pattern}, check=False)
    ours = sorted((c["path"], c["is_directory"], c["size"]) for c in reply.result["path_children"])
    python = sorted((os.path.join(LISTED, e.name), e.is_dir(follow_symlinks=False),
                     0 if e.is_dir(follow_symlinks=False) or e.is_symlink() else e.stat(follow_symlinks=False).st_size)
                    for e in os.scandir(LISTED) if fnmatch.fnmatchcase(e.name, pattern))
    check("listing %s" % pattern, code(reply) == 0 and ours == python, "%r %r" % (ours[:3], python[:3]))
# The network test both ways.
reply = conn.call("agent_tool_network_test", {"upstream_data_array": [{"data": b"abc"}, {"data": b"defgh"}],
                                             "packet_count": "3", "packet_size": str(1 << 20)}, check=False)
down = reply.value("downstream_data_array") if code(reply) == 0 else []
check("network", code(reply) == 0 and reply.result["size_upstream_data_array"] == "8" and len(down) == 3
      and all(block["data"] == bytes(1 << 20) for block in down), info(reply) + repr(reply.result)[:300])
# The counters, and a log flag set and read back.
reply = conn.call("agent_tool_resource_stats", {}, check=False)
check("stats", code(reply) == 0 and len(reply.result["stats"]) == 19, repr(reply.as_json())[:300])
reply = conn.call("agent_tool_flag_set", {"mask": "SESSION,,DB"}, check=False)
got = conn.call("agent_tool_flag_get", {}, check=False)
check("flags", code(reply) == 0 and reply.result["actually_set"] == ["SESSION", "DB", "CRITICAL"]
      and sorted(got.result["response"]) == ["CRITICAL", "DB", "SESSION"], repr(got.as_json())[:300])
conn.call("agent_tool_flag_clear", {}, check=False)
conn.close()
)PY";

// argv 4: the installer's bytes. A 50 MiB image in chunks of one byte to
// 4 MiB (every magnitude), then its hash.
const char* const s_upgrade = R"PY(
with open(sys.argv[4], "rb") as f:
    image = f.read()
rng = random.Random(13)
image += rng.randbytes(50 * 1024 * 1024 - len(image))
start = conn.call("agent_tool_upgrade_start", {}, check=False)
check("start", code(start) == 0, info(start))
lock_id = start.result["lock_id"]
at = 0
while at < len(image):
    n = min(len(image) - at, 1 + rng.randrange(1 << rng.randrange(23)))
    reply = conn.call("agent_tool_upgrade_data", {"lock_id": lock_id, "binary": image[at:at + n]}, check=False)
    if code(reply):
        check("data", False, info(reply))
        break
    at += n
digest = hashlib.sha1(image).hexdigest()
end = conn.call("agent_tool_upgrade_end", {"lock_id": lock_id, "hash": digest.upper()}, check=False)
check("end", code(end) == 0, info(end))
print("hash %s" % digest)
conn.close()
)PY";

// argv 4: the bound of one system program in milliseconds. Six sessions'
// ping median while the report runs alone (its two df runs hang to the
// bound), then while a 128 MiB one-shot upgrade (its hash does not match:
// nothing is started) is written and the report runs again, before or after
// it on the tool's worker: the report takes at most a second longer.
const char* const s_busy = R"PY(
bound = int(sys.argv[4]) / 1000.0
pingers = [connect() for _ in range(6)]
times, lock, stop = [], threading.Lock(), threading.Event()
def run(c):
    n = 0
    while not stop.is_set():
        sent = time.monotonic()
        reply = c.call("agent_ping", {"challenge": n}, check=False)
        assert code(reply) == 0
        with lock:
            times.append((time.monotonic() - sent) * 1000.0)
        n += 1
        time.sleep(0.01)
def pinging(during):
    del times[:]
    stop.clear()
    threads = [threading.Thread(target=run, args=(c,)) for c in pingers]
    for t in threads:
        t.start()
    during()
    stop.set()
    for t in threads:
        t.join()
    return statistics.median(times)
report_conn, upgrade_conn = connect(), connect()
alone = {}
def report_alone():
    sent = time.monotonic()
    report_conn.call("agent_tool_system_info", {}, timeout=120)
    alone["took"] = time.monotonic() - sent
# Idle but for the report with its two hanging df runs, alone on the worker.
idle = pinging(report_alone)
replies = {}
def busy():
    chunk = bytes(4 * 1024 * 1024)
    upgrade = upgrade_conn.request("agent_tool_upgrade", {"binary": [{"data": chunk}] * 32, "hash": "0" * 40})
    time.sleep(0.5)
    replies["sent"] = time.monotonic()
    report = report_conn.request("agent_tool_system_info", {})
    def wait(name, pending, timeout):
        replies[name] = pending.wait(timeout, check=False)
        replies[name + "_at"] = time.monotonic()
    waiters = [threading.Thread(target=wait, args=("upgrade", upgrade, 300)),
               threading.Thread(target=wait, args=("report", report, 120))]
    for t in waiters:
        t.start()
    for t in waiters:
        t.join()
busy_ms = pinging(busy)
up, reply = replies["upgrade"], replies["report"]
# The report runs after the upgrade when that was first on the tool's worker.
began = replies["upgrade_at"] if replies["upgrade_at"] < replies["report_at"] else replies["sent"]
took = replies["report_at"] - max(began, replies["sent"])
check("upgrade refused", code(up) != 0, repr(up.as_json())[:300])
text = reply.result["response"] if code(reply) == 0 else ""
separator = "---        ---        ---        ---\n\n"
check("report", code(reply) == 0 and text.endswith("\n\n" + separator + "\n\n" + separator + "\n\n")
      , repr(text[-200:]))
# A second over its time alone, or half that time on a loaded machine.
check("report bound", 2 * bound <= alone["took"] and took <= alone["took"] + max(1.0, alone["took"] / 2),
      "%.2f s, alone %.2f s" % (took, alone["took"]))
print("idle_ms %.3f busy_ms %.3f report_s %.2f alone_s %.2f" % (idle, busy_ms, took, alone["took"]))
check("pings", busy_ms <= idle + 5.0, "idle %.3f busy %.3f" % (idle, busy_ms))
for c in pingers + [report_conn, upgrade_conn]:
    c.close()
conn.close()
)PY";

std::vector<int> Children()
{
    std::vector<int> children;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
        return children;
    while (const dirent* entry = ::readdir(proc))
    {
        const std::string name = entry->d_name;
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat("/proc/" + name + "/stat");
        std::string line;
        std::getline(stat, line);
        const std::string::size_type close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(line.substr(close + 2));
        std::string state;
        int parent = 0;
        fields >> state >> parent;
        if (parent == ::getpid())
            children.push_back(std::stoi(name));
    }
    ::closedir(proc);
    return children;
}

class AgentToolOverTheWire : public ServiceFixture
{
protected:
    // Runs a stand-in script as the paired appliance; every "check" it
    // printed must have held.
    std::string RunStandIn(const char* script, const std::vector<std::string>& more)
    {
        std::vector<std::string> argv{ZynTest::PythonProgram(),
                                      "-c",
                                      std::string(s_prelude) + script,
                                      std::to_string(m_service->GetListeningPort()),
                                      m_pairing.certPath,
                                      m_pairing.keyPath};
        argv.insert(argv.end(), more.begin(), more.end());
        const ZynTest::ProgramResult run = ZynTest::RunProgram(argv);
        EXPECT_EQ(0, run.exitStatus) << run.output;
        EXPECT_EQ(std::string::npos, run.output.find("FAIL ")) << run.output;
        EXPECT_NE(std::string::npos, run.output.find("ok ")) << run.output;
        for (const std::string& line : ZynTest::Lines(run.output))
            if (line.find("idle_ms ") == 0)
                std::printf("%s\n", line.c_str());
        return run.output;
    }
};

// The namespaced copy: tmpfs over /var/lib and /tmp before the service
// starts, a df that hangs, the system programs' bound shortened.
class AgentToolOverTheWireChild : public AgentToolOverTheWire
{
protected:
    void SetUp() override
    {
        if (std::getenv(kChildVariable) == nullptr)
            GTEST_SKIP() << "runs only in its own mount namespace";
        // The build tree (the agent's "ca.crt" beside this program, the
        // test authority) and the stand-in's sources stay in view when they
        // lie under /tmp.
        // Once per process: a second tmpfs over the first would hide what
        // the test before left there, the system profile's file with the
        // fixture's "port" of 0 among it, and the service would listen on
        // the default port, which an agent on the machine may hold.
        static bool prepared = false;
        if (!prepared)
        {
            const std::vector<std::string> keep{
                Zyn::Environment::GetPathToSelf().RemoveFile().AsUnixPath() + "/..",
                ZYN_APPLIANCE_DIR};
            for (const char* mountPoint : {"/var/lib", "/tmp"})
                ASSERT_EQ("", ZynTest::MountTmpfsKeeping(mountPoint, "size=1g,mode=0755", keep));
            // The test's own directories were under /tmp.
            ZynTest::RemakeAgentTestDirectories();
            const std::string stub = "/tmp/df-hangs";
            AgentToolTest::WriteFile(stub, "#!/bin/bash\necho partial\nsleep 30\n", 0755);
            ASSERT_EQ(0, ::mount(stub.c_str(), "/usr/bin/df", nullptr, MS_BIND, nullptr));
            prepared = true;
        }
        YAgentTool::SetSystemInfoTimeoutForTesting(
            Zyn::Time::YDuration(Zyn::Time::PRECISION_MILLISECOND, kBoundMs));
        // Each test counts the installer's runs of its own.
        ::unlink(kRecord);
        ::setenv(kRecordVariable, kRecord, 1);
        AgentToolOverTheWire::SetUp();
    }

    static const unsigned long long kBoundMs = 1500;
    static constexpr const char* kRecord = "/tmp/installer-record";
};
} // namespace

TEST_F(AgentToolOverTheWire, CommandsOverATwoWaySession)
{
    PairedSession();
    ZynTest::TempDir listed;
    RunStandIn(s_commands, {AgentToolTest::PathOf(9), listed / "listed"});
}

TEST(AgentToolOverTheWireNamespaced, UpgradesAndLongCommandsInTheirOwnMountNamespace)
{
    const ZynTest::ProgramResult result = ZynTest::RunProgram(
        {"env", std::string(kChildVariable) + "=1", "unshare", "-m", "--propagation", "private",
         AgentToolTest::SelfProgram(), "--gtest_filter=AgentToolOverTheWireChild.*"});
    ASSERT_EQ(0, result.exitStatus) << result.output;
    EXPECT_NE(std::string::npos, result.output.find("[  PASSED  ] 2 tests")) << result.output;
    std::printf("%s", result.output.substr(0, result.output.find("[==========] 2 tests")).c_str());
}

TEST_F(AgentToolOverTheWireChild, FiftyMebibytesInRandomChunksStartTheInstallerOnce)
{
    PairedSession();
    const std::string installer =
        std::string(ZYN_TEST_HELPER_DIR) + "/corvane_Core_helper_TestInstaller";
    const std::string output = RunStandIn(s_upgrade, {installer});
    const std::string::size_type at = output.find("hash ");
    ASSERT_NE(std::string::npos, at) << output;
    const std::string hash = output.substr(at + 5, 40);

    // The installer's record: one run, as root, its three arguments, its
    // own bytes those sent; reaped.
    std::string record;
    for (int i = 0; i < 500 && record.find("\nend") == std::string::npos; ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::ifstream in(kRecord);
        record.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    unsigned int runs = 0;
    for (const std::string& line : ZynTest::Lines(record))
        runs += line == "run";
    EXPECT_EQ(1u, runs) << record;
    EXPECT_NE(std::string::npos, record.find("\nuid 0\n")) << record;
    EXPECT_NE(std::string::npos, record.find("\nsha1 " + hash + "\n")) << record;
    EXPECT_NE(std::string::npos,
              record.find("\narg -silent=Yes\narg -install=Yes\narg -upgrade=Yes\nend"))
        << record;
    const std::string::size_type exe = record.find("\nexe ");
    ASSERT_NE(std::string::npos, exe) << record;
    const std::string path = record.substr(exe + 5, record.find('\n', exe + 5) - exe - 5);
    EXPECT_EQ(0u, path.find("/var/lib/qov/upgrade.")) << path;
    EXPECT_EQ(hash + "  " + path + "\n", ZynTest::RunProgram({"sha1sum", path}).output);
    struct stat status;
    ASSERT_EQ(0, ::lstat(path.c_str(), &status));
    EXPECT_EQ(0700u, status.st_mode & 07777);
    EXPECT_EQ(0u, status.st_uid);
    const std::string directory = path.substr(0, path.rfind('/'));
    ASSERT_EQ(0, ::lstat(directory.c_str(), &status));
    EXPECT_EQ(0700u, status.st_mode & 07777);
    EXPECT_EQ(0u, status.st_uid);
    for (int i = 0; i < 500 && !Children().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(Children().empty());
}

TEST_F(AgentToolOverTheWireChild, NoWorkerWaitsForAnUpgradeOrAHangingDf)
{
    PairedSession();
    RunStandIn(s_busy, {std::to_string(kBoundMs)});
    for (int i = 0; i < 250 && !Children().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(Children().empty());
}
