// The built host (Tollimer) against hostile peers on loopback: a flood of
// certificate-less connections, idle connections at the default descriptor
// limit, thousands of sessions that never identify, a session pipelining
// large requests behind a slow one, a huge text, and a stop during a large
// download. Memory and descriptor figures mean something only in the
// optimised build, which runs these tests (label "optimised").
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "ZynTest/AgentTest.h"
#include "ZynTest/RunProgram.h"
#include "TestHostScript.h"

namespace
{
// Shared by the programs below (after the host's start).
const char* const s_helpers = R"PY(
import resource
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 16384), hard))

def code(reply):
    return reply.error.ccode if reply.error else 0

def rss_mib():
    with open("/proc/%d/status" % host.pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0

def fds():
    return len(os.listdir("/proc/%d/fd" % host.pid))

def appliance_session(sock=None, timeout=30):
    conn = client.Connection("127.0.0.1", port, client.tls_context(appliance.cert_path, appliance.key_path),
                             timeout=timeout, sock=sock)
    assert commands.authenticate(conn, appliance)
    return conn

def ping(conn, n):
    reply = conn.call("agent_ping", {"challenge": n}, timeout=30, check=False)
    return code(reply) == 0 and reply.result["response"] == n + 1

def stop_host():
    host.terminate()
    try:
        host.wait(timeout=60)
    except subprocess.TimeoutExpired:
        host.kill()
        host.wait()
    print("rc=%d" % host.returncode)
)PY";

// Connections from 127.0.0.2 that each send one byte (or none) and are made
// again when the agent closes them; prints how many it closed.
const char* const s_flood = R"PY(
import resource, selectors, socket, sys, time
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 16384), hard))
port, count, send = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3] == "1"
selector = selectors.DefaultSelector()
closed = 0
def one():
    s = socket.socket()
    s.bind(("127.0.0.2", 0))
    s.connect(("127.0.0.1", port))
    if send:
        s.send(b"\x16")
    s.setblocking(False)
    selector.register(s, selectors.EVENT_READ)
for _ in range(count):
    one()
print("ready", flush=True)
sys.stdin = open(0)
import threading
stop = threading.Event()
threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
while not stop.is_set():
    for key, _ in selector.select(0.05):
        try:
            data = key.fileobj.recv(4096)
        except OSError:
            data = b""
        if not data:
            selector.unregister(key.fileobj)
            key.fileobj.close()
            closed += 1
            try:
                one()
            except OSError:
                pass
print("closed=%d" % closed, flush=True)
)PY";

// Text appended to the Python program. start_flood runs FLOOD in a second interpreter and blocks
// until it prints "ready", so the initial connections exist before the caller goes on. end_flood
// closes the child's stdin; the end of input sets its stop event, the loop ends, and the
// "closed=N" line is read back. late_appliance connects first, sleeps, and starts its clock after
// that, so the second it allows covers the handshake, authentication, reconnect_new and a ping
// (challenge 3, answer 4) but not the delay. An exception counts as not served instead of ending
// the program.
const char* const s_floodDriver = R"PY(
def start_flood(count, send):
    flood = subprocess.Popen([sys.executable, "-c", FLOOD, str(port), str(count), "1" if send else "0"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert flood.stdout.readline().strip() == "ready"
    return flood

def end_flood(flood):
    flood.stdin.close()
    out = flood.stdout.read()
    flood.wait(30)
    return out.strip()

# An appliance whose hello comes late after its connect: served within a
# second of its hello?
def late_appliance(delay):
    sock = socket.create_connection(("127.0.0.1", port))
    time.sleep(delay)
    start = time.monotonic()
    try:
        conn = appliance_session(sock=sock, timeout=5)
        ok = code(commands.reconnect_new(conn)) == 0 and ping(conn, 3)
        conn.close()
    except Exception:
        ok = False
    return ok and time.monotonic() - start < 1.0
)PY";

// Joins the pieces into one Python script, and the order matters. The text in before has to come
// first so that a variable such as HOST_WRAPPER exists when the start code runs; s_helpers uses
// host, port and appliance without defining them, so it follows kTestHostStartPy; body can then
// call everything above it.
std::string Program(const std::string& body, const std::string& before = std::string())
{
    // FLOOD is a raw Python literal, so an escape like \x16 in s_flood reaches the flood process
    // as typed and is interpreted there. The literal ends at three single quotes, so s_flood must
    // not contain them.
    return before + kTestHostStartPy + s_helpers + "FLOOD = r'''" + s_flood + "'''\n" +
           s_floodDriver + body;
}

// Runs the script to its end and hands back the name=value lines it printed. A script that dies
// early leaves keys out, and the callers' values.at() then throws, which GoogleTest reports as a
// failure of that test.
std::map<std::string, std::string> RunHost(const std::string& name, const std::string& program)
{
    // The name gives a test its own work directory, so two tests must not share one.
    const std::string work = ZynTest::GetAgentTestDirectory() + "/" + name;
    // After "-c" and the program, the script sees the host's binary directory as sys.argv[1] and
    // the work directory as sys.argv[2].
    const ZynTest::ProgramResult run =
        ZynTest::RunProgram({ZynTest::PythonProgram(), "-c", program, HostBinDirectory(), work});
    // EXPECT and not ASSERT: the fatal form returns without a value and would not compile in a
    // function that returns a map.
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    std::map<std::string, std::string> values = KeyValues(run.output);
    // The whole output is kept under a key of its own so that a failed bound can show what the
    // script printed.
    values["output"] = run.output;
    return values;
}
} // namespace

// The bounds below (memory above idle, seconds to be served or to stop) are
// the optimised agent's: the sanitizer builds run many times slower and keep
// freed memory in quarantine. tools/test's optimised stage runs these tests.
#if defined(ZYN_SANITIZED)
#define SKIP_UNLESS_OPTIMISED()                                                                    \
    GTEST_SKIP() << "the bounds are the optimised agent's; the optimised stage runs this test"
#else
// An expression that does nothing, so the macro takes a semicolon in both builds. The other form
// returns from the function it stands in, which is why it goes straight into the test body, ahead
// of RunHost.
#define SKIP_UNLESS_OPTIMISED() (void)0
#endif

TEST(ServiceUnderAttack, AHandshakeFloodFromOneAddressLeavesTheApplianceServed)
{
    SKIP_UNLESS_OPTIMISED();
    const std::map<std::string, std::string> values = RunHost("flood", Program(R"PY(
flood = start_flood(1500, True)
time.sleep(2)
served = sum(1 for _ in range(10) if late_appliance(0.3))
print("served=%d" % served)
print(end_flood(flood))
stop_host()
)PY"));
    // Ten attempts, each with its hello 0.3 s after the connect. One that takes a second or more
    // gives served=9 and fails the test.
    EXPECT_EQ(values.at("served"), "10") << values.at("output");
    // Popen reports death by a signal as a negative number: -15 if SIGTERM simply killed the host,
    // -9 if it had to be killed after 60 s. Zero therefore means that the host handled the stop
    // and exited by itself.
    EXPECT_EQ(values.at("rc"), "0") << values.at("output");
}

// The wrapper's "1024:" lowers the soft limit alone and leaves the hard one as it was. prlimit
// then executes the host in its own place, so host.pid is still the host when its limits file is
// read. The 1100 silent connections are more than 1024 descriptors can hold, so serving the
// appliance depends on the raised limit.
TEST(ServiceUnderAttack, AtTheDefaultDescriptorLimitTheAgentRaisesItAndServesDuringIdleConnections)
{
    SKIP_UNLESS_OPTIMISED();
    const std::map<std::string, std::string> values =
        RunHost("descriptors", Program(R"PY(
with open("/proc/%d/limits" % host.pid) as f:
    soft, hard = [(line.split()[3], line.split()[4]) for line in f if line.startswith("Max open files")][0]
print("raised=%d" % (soft == hard))
idle = start_flood(1100, False)
served = sum(1 for _ in range(5) if late_appliance(0.0))
print("served=%d" % served)
print(end_flood(idle))
stop_host()
)PY",
                                       "HOST_WRAPPER = ['prlimit', '--nofile=1024:', '--']\n"));
    // Fields 3 and 4 of the "Max open files" line are the soft and the hard limit, compared as
    // text: 1024 against 4096 would print raised=0.
    EXPECT_EQ(values.at("raised"), "1") << values.at("output");
    EXPECT_EQ(values.at("served"), "5") << values.at("output");
    EXPECT_EQ(values.at("rc"), "0") << values.at("output");
}

// Opens up to 3000 sessions that finish the TLS handshake and then say nothing, plus one that
// sends five bytes of a frame. A held socket counts as closed when recv gives end of file or an
// error; SSLWantReadError means still open and is caught first because it is itself an SSLError.
// Connections that fail in the handshake are closed at once and not held.
TEST(ServiceUnderAttack, IdleUnauthenticatedSessionsAreClosedAndTheirDescriptorsFreed)
{
    SKIP_UNLESS_OPTIMISED();
    // The pause before the idle figures lets the host settle, since the later descriptor count is
    // compared with them.
    const std::map<std::string, std::string> values = RunHost("idle", Program(R"PY(
import ssl
time.sleep(1)
idle_fds, idle_rss = fds(), rss_mib()
context = client.tls_context(appliance.cert_path, appliance.key_path)
held = []
for _ in range(3000):
    s = socket.create_connection(("127.0.0.1", port))
    try:
        held.append(context.wrap_socket(s))
    except (OSError, ssl.SSLError):
        s.close()
print("most_fds=%d" % fds())
# A frame begun and never ended, before authentication.
half = context.wrap_socket(socket.create_connection(("127.0.0.1", port)))
half.sendall(b"\x01\x00\x00\x01\x00")
start = time.monotonic()
half.settimeout(60)
try:
    half.recv(1)
except OSError:
    pass
print("half_closed_after=%.1f" % (time.monotonic() - start))
deadline = time.monotonic() + 70
def all_closed():
    for s in held:
        s.setblocking(False)
        try:
            if s.recv(1) != b"":
                return False
        except ssl.SSLWantReadError:
            return False
        except (OSError, ssl.SSLError):
            pass
    return True
while time.monotonic() < deadline and not all_closed():
    time.sleep(1)
print("all_closed=%d" % all_closed())
for s in held:
    s.close()
time.sleep(2)
print("fds_over_idle=%d" % (fds() - idle_fds))
print("rss_over_idle=%.0f" % (rss_mib() - idle_rss))
stop_host()
)PY"));
    EXPECT_EQ(values.at("all_closed"), "1") << values.at("output");
    // The client's recv gives up after 60 s, and that time-out is caught like a close. A session
    // the host never closes thus prints about 60.0 and fails here.
    EXPECT_LT(std::stod(values.at("half_closed_after")), 30.0) << values.at("output");
    // Counted two seconds after the script has closed its own ends. The margin of 4 leaves room
    // for a few descriptors opened since the idle count: 20 at idle and 24 now passes, 25 fails.
    EXPECT_LE(std::stoi(values.at("fds_over_idle")), 4) << values.at("output");
    EXPECT_EQ(values.at("rc"), "0") << values.at("output");
}

// Queues 1500 pings of 1 MiB each behind one slow request on the same connection, about 1.5 GiB in
// total, while a thread samples the host's memory every 50 ms. Ping i must be answered with i + 1.
// This is done once with the appliance's certificate and once with the one that pairing returns.
// The idle figure is taken once, so memory kept from the first round counts against the second.
TEST(ServiceUnderAttack, PipelinedLargeRequestsBehindASlowOneStayBoundedAndAnsweredInOrder)
{
    SKIP_UNLESS_OPTIMISED();
    const std::map<std::string, std::string> values = RunHost("pipeline", Program(R"PY(
time.sleep(1)
idle = rss_mib()
def pipeline(conn, label):
    most = [0.0]
    done = threading.Event()
    def sample():
        while not done.is_set():
            most[0] = max(most[0], rss_mib())
            time.sleep(0.05)
    sampler = threading.Thread(target=sample)
    sampler.start()
    slow = conn.request("agent_tool_system_info", {})
    pad = b"p" * (1 << 20)
    pending = [conn.request("agent_ping", {"challenge": i, "pad": pad}) for i in range(1500)]
    ok = code(slow.wait(600, check=False)) == 0
    answers = [p.wait(600, check=False) for p in pending]
    ok = ok and all(code(a) == 0 and a.result["response"] == i + 1 for i, a in enumerate(answers))
    done.set()
    sampler.join()
    print("%s_ok=%d" % (label, ok))
    print("%s_rss_over_idle=%.0f" % (label, most[0] - idle))
one_way = appliance_session()
assert code(commands.reconnect_new(one_way)) == 0
pipeline(one_way, "before_pairing")
pairing = commands.pair(one_way, WORK)
one_way.close()
time.sleep(1)
two_way = client.Connection("127.0.0.1", port, client.tls_context(pairing.cert_path, pairing.key_path))
assert code(commands.reconnect_new(two_way)) == 0
pipeline(two_way, "after_pairing")
two_way.close()
stop_host()
)PY"));
    // These labels are the ones the script passes to pipeline() and form the keys, such as
    // before_pairing_ok; change both together.
    for (const char* label : {"before_pairing", "after_pairing"})
    {
        EXPECT_EQ(values.at(std::string(label) + "_ok"), "1") << values.at("output");
        // The highest sample and not the final one. 64 MiB is room for fewer than 64 of the 1500
        // pads, so a host that read the whole queue into memory would fail.
        EXPECT_LT(std::stod(values.at(std::string(label) + "_rss_over_idle")), 64.0)
            << values.at("output");
    }
    EXPECT_EQ(values.at("rc"), "0") << values.at("output");
}

// Sends a selection whose name is 200,000,000 characters long, then one of 300, while a second
// process pings every 20 ms over its own session. The pinger has to be ready before the first
// send, and closing its stdin makes it print its totals.
TEST(ServiceUnderAttack, AHugeTextIsRefusedWhileOtherSessionsArePinged)
{
    SKIP_UNLESS_OPTIMISED();
    const std::map<std::string, std::string> values = RunHost("text", Program(R"PY(
time.sleep(1)
idle = rss_mib()
big = appliance_session()
assert code(commands.reconnect_new(big)) == 0
job = big.call("job_create", {"type": "listing", "client_id": "text"}, check=False)
job_id = job.result.get("job_id", "none") if code(job) == 0 else "none"
# The pings come from a process of their own: this one's big send holds
# Python's interpreter lock for seconds.
PINGER = r"""
import sys, threading, time
sys.path.insert(0, sys.argv[1])
from standin import certs, client, commands
port, cert, key = int(sys.argv[2]), sys.argv[3], sys.argv[4]
identity = certs.Identity.load(cert, key)
conn = client.Connection("127.0.0.1", port, client.tls_context(cert, key))
assert commands.authenticate(conn, identity)
commands.reconnect_new(conn)
done = threading.Event()
threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
print("ready", flush=True)
slowest, failed, n = 0.0, 0, 0
while not done.is_set():
    n += 1
    start = time.monotonic()
    reply = conn.call("agent_ping", {"challenge": n}, timeout=30, check=False)
    if (reply.error.ccode if reply.error else 0) != 0 or reply.result.get("response") != n + 1:
        failed += 1
    slowest = max(slowest, time.monotonic() - start)
    time.sleep(0.02)
print("ping_failed=%d" % failed)
print("slowest_ping=%.2f" % slowest)
"""
pinger = subprocess.Popen([sys.executable, "-c", PINGER, sys.path[0], str(port), appliance.cert_path,
                           appliance.key_path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
assert pinger.stdout.readline().strip() == "ready"
most = idle
for size in (200000000, 300):
    name = "n" * size
    selection = {"components": [{"class_id": 1815, "subclass_id": 0, "name": "/"},
                                {"class_id": 1539, "subclass_id": 0, "name": name}]}
    reply = big.call("job_selections_set", {"job_id": job_id, "selections": [selection]},
                     timeout=600, check=False)
    print("code_%d=%d" % (size, code(reply)))
    most = max(most, rss_mib())
pinger.stdin.close()
print(pinger.stdout.read().strip())
pinger.wait(60)
time.sleep(1)
print("rss_after_over_idle=%.0f" % (rss_mib() - idle))
big.close()
stop_host()
)PY"));
    // code() gives 0 when a reply has no error, so 58 shows a refusal that came back as a reply.
    // The 300-character request goes over the same connection afterwards, so the first refusal
    // must leave that session usable.
    EXPECT_EQ(values.at("code_200000000"), "58") << values.at("output");
    EXPECT_EQ(values.at("code_300"), "58") << values.at("output");
    EXPECT_EQ(values.at("ping_failed"), "0") << values.at("output");
    // The longest single round trip, so one stall during the big request is enough to fail.
    EXPECT_LT(std::stod(values.at("slowest_ping")), 1.0) << values.at("output");
    // Measured while the big session is still open. The name alone is about 191 MiB, so a host
    // still holding it would exceed the bound.
    EXPECT_LT(std::stod(values.at("rss_after_over_idle")), 64.0) << values.at("output");
    EXPECT_EQ(values.at("rc"), "0") << values.at("output");
}

// Asks for 600 MiB in one request, gives the transfer 0.3 s to get going and stops the host
// without waiting for the reply. The script does not use stop_host() because the clock has to
// start just before terminate().
TEST(ServiceUnderAttack, AStopDuringALargeDownloadIsQuick)
{
    SKIP_UNLESS_OPTIMISED();
    const std::map<std::string, std::string> values = RunHost("download", Program(R"PY(
big = os.path.join(WORK, "database", "big.bin")
with open(big, "wb") as f:
    chunk = os.urandom(1 << 20)
    for _ in range(600):
        f.write(chunk)
conn = appliance_session()
assert code(commands.reconnect_new(conn)) == 0
pending = conn.request("agent_tool_download", commands.download_params("database", "big.bin", 0, 600 << 20))
time.sleep(0.3)
start = time.monotonic()
host.terminate()
try:
    host.wait(timeout=60)
except subprocess.TimeoutExpired:
    host.kill()
    host.wait()
print("stop_seconds=%.2f" % (time.monotonic() - start))
print("rc=%d" % host.returncode)
)PY"));
    // A host that ignored the signal would be killed after 60 s, failing this bound and the exit
    // status below.
    EXPECT_LT(std::stod(values.at("stop_seconds")), 2.0) << values.at("output");
    EXPECT_EQ(values.at("rc"), "0") << values.at("output");
}
