// The agent out of descriptors (prlimit --nofile on the running host): the
// sessions it has are served, it idles instead of retrying accepts in a loop,
// logs the failure once a minute with its count, and takes the connections
// that waited in the backlog once descriptors are free again; a connection
// made before identifies itself while none is free. It runs in the
// optimised build too, where its CPU bound means something.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "ZynTest/AgentTest.h"
#include "ZynTest/RunProgram.h"
#include "TestHostScript.h"

namespace
{
// argv: the build's bin directory, a work directory. The host in a private
// directory set; its descriptor limit lowered (prlimit, soft limit) to the
// lowest free descriptor while sessions are open, so that every accept fails
// with EMFILE; connections waiting in the backlog; then sessions closing.
// Prints key=value lines.
const char* const s_outOfDescriptors = R"PY(

def code(reply):
    return reply.error.ccode if reply.error else 0

def session(timeout=30):
    conn = client.Connection("127.0.0.1", port, client.tls_context(appliance.cert_path, appliance.key_path), timeout=timeout)
    assert commands.authenticate(conn, appliance)
    assert code(commands.reconnect_new(conn)) == 0
    return conn

def ping(conn, n):
    try:
        reply = conn.call("agent_ping", {"challenge": n}, timeout=20, check=False)
    except client.ConnectionClosed:
        # Reported below, with the host's exit status and what it printed.
        return False
    return code(reply) == 0 and reply.result["response"] == n + 1

def cpu_ticks():
    with open("/proc/%d/stat" % host.pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])

def limit(soft):
    subprocess.run(["prlimit", "--pid", str(host.pid), "--nofile=%d:" % soft],
                   check=host.poll() is None)

witnesses = [session() for _ in range(4)]
# Connected, not yet identified: its identification runs while the agent has
# no descriptor to spare.
unproven = client.Connection("127.0.0.1", port, client.tls_context(appliance.cert_path, appliance.key_path), timeout=30)
with open("/proc/%d/limits" % host.pid) as f:
    soft = [int(line.split()[3]) for line in f if line.startswith("Max open files")][0]
# The lowest free descriptor: the next accept finds none.
open_fds = set(int(n) for n in os.listdir("/proc/%d/fd" % host.pid))
lowest = 0
while lowest in open_fds:
    lowest += 1
limit(lowest)
try:
    print("identified_while_out=%d" % commands.authenticate(unproven, appliance))
except Exception as e:
    print("identified_while_out=%r" % e)

# Connections that wait in the backlog until the agent can take them.
late = []
lock = threading.Lock()
def knock():
    try:
        conn = session(timeout=60)
        ok = ping(conn, 7)
        with lock:
            late.append(conn if ok else "no answer")
    except Exception as e:
        with lock:
            late.append(repr(e))
knockers = [threading.Thread(target=knock) for _ in range(2)]
for t in knockers:
    t.start()
time.sleep(1)
# Out of descriptors: the open sessions are served and the agent idles.
served = all(ping(w, i) for i, w in enumerate(witnesses))
before, start = cpu_ticks(), time.monotonic()
time.sleep(5)
after, end = cpu_ticks(), time.monotonic()
served = served and all(ping(w, 100 + i) for i, w in enumerate(witnesses))
print("served=%d" % served)
print("cpu_percent=%.2f" % (100.0 * (after - before) / os.sysconf("SC_CLK_TCK") / (end - start)))
with lock:
    print("answered_while_out=%d" % len(late))
failures = [line for line in log().splitlines() if "Failed to accept connection" in line]
print("logged=%d" % len(failures))
print("log_line=%s" % (failures[0] if failures else ""))
# Sessions closing make room: the waiting connections are taken and served.
for w in witnesses[:3]:
    w.close()
for t in knockers:
    t.join(90)
print("accepted=%d" % sum(1 for c in late if not isinstance(c, str)))
print("late=%r" % [c for c in late if isinstance(c, str)])
print("witness=%d" % ping(witnesses[3], 9))
for c in late:
    if not isinstance(c, str):
        c.close()
witnesses[3].close()
unproven.close()
limit(soft)
host.terminate()
try:
    host.wait(timeout=30)
except subprocess.TimeoutExpired:
    host.kill()
    host.wait()
print("rc=%d" % host.returncode)
print("stderr=%r" % host.stderr.read().decode(errors="replace"))
)PY";
} // namespace

TEST(ServiceOutOfDescriptors, TheAgentServesItsSessionsIdlesAndAcceptsAgainLater)
{
#if defined(ZYN_SANITIZE_UNDEFINED)
    GTEST_SKIP() << "the undefined-behaviour sanitizer checks an object's type the first time a "
                    "call pairs it with a class through a pipe of its own, and halts the agent "
                    "when no descriptor is left for it; the optimised build runs this test";
#endif
    const std::string work = ZynTest::GetAgentTestDirectory() + "/descriptors";
    const ZynTest::ProgramResult run = ZynTest::RunProgram(
        {ZynTest::PythonProgram(), "-c", std::string(kTestHostStartPy) + s_outOfDescriptors,
         HostBinDirectory(), work});
    ASSERT_EQ(run.exitStatus, 0) << run.output;
    std::map<std::string, std::string> values = KeyValues(run.output);
    EXPECT_EQ(values["served"], "1") << run.output;
    // Identification checks the appliance against the authority read at
    // start: no file to open, so no refusal for want of a descriptor.
    EXPECT_EQ(values["identified_while_out"], "1") << run.output;
    std::printf("out of descriptors: %s %% of a core\n", values["cpu_percent"].c_str());
    EXPECT_LT(std::stod(values["cpu_percent"]), 5.0) << run.output;
    EXPECT_EQ(values["answered_while_out"], "0") << run.output;
    // Once a minute: one line in these seconds, with its count.
    EXPECT_EQ(values["logged"], "1") << run.output;
    EXPECT_NE(values["log_line"].find("times since last logged)"), std::string::npos) << run.output;
    EXPECT_EQ(values["accepted"], "2") << run.output;
    EXPECT_EQ(values["witness"], "1") << run.output;
    EXPECT_EQ(values["rc"], "0") << run.output;
    EXPECT_EQ(values["stderr"], "''") << run.output;
}
