// The agent's life: the host in a private directory set listening on the
// configured port, the appliance stand-in's sessions and a job, SIGTERM with
// connections open and requests in flight; and a start on a port another
// process holds.
#include <dirent.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "Corvane/Core/YServiceCommandManager.h"
#include "Zyn/Environment/HostInfo.h"
#include "Zyn/Profile/SharedProfiles.h"
#include "Zyn/Thread/TaskLayer.h"

#include "ZynTest/AgentTest.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/RunProgram.h"
#include "TestHostScript.h"

namespace
{
// argv: the build's bin directory, a work directory. Prints key=value lines.
const char* const s_lifecycle = R"PY(
print("listening=%d" % ("Listening on 0.0.0.0:%d (ECDHE-ECDSA-AES128-GCM-SHA256)" % port in log()))
ss = subprocess.run(["ss", "-ltnH"], stdout=subprocess.PIPE, text=True).stdout
print("ss=%d" % any(line.split()[3] == "0.0.0.0:%d" % port for line in ss.splitlines() if len(line.split()) > 3))

def code(reply):
    return reply.error.ccode if reply.error else 0

def session():
    conn = client.Connection("127.0.0.1", port, client.tls_context(appliance.cert_path, appliance.key_path))
    assert commands.authenticate(conn, appliance)
    assert code(commands.reconnect_new(conn)) == 0
    return conn

# A job, open at the stop.
owner = session()
job = owner.call("job_create", {"type": "listing", "client_id": "lifecycle"})
print("job=%d" % (code(job) == 0))
# Twenty connections: ten idle, ten asking all the time.
idle = [session() for _ in range(10)]
outcomes = {"answered": 0, "refused": 0, "closed": 0, "other": 0}
lock = threading.Lock()
stop = threading.Event()
def busy():
    try:
        conn = session()
    except Exception:
        with lock:
            outcomes["other"] += 1
        return
    while not stop.is_set():
        try:
            reply = conn.call("agent_ping", {"challenge": 1})
        except Exception:
            with lock:
                outcomes["closed"] += 1
            return
        result = code(reply)
        with lock:
            outcomes["answered" if result == 0 else "refused" if result == 515 else "other"] += 1
            answering.add(threading.get_ident())
answering = set()
threads = [threading.Thread(target=busy) for _ in range(10)]
for t in threads:
    t.start()
# Every asking connection has had an answer before the stop.
deadline = time.monotonic() + 60
while time.monotonic() < deadline:
    with lock:
        if len(answering) == len(threads) or outcomes["other"]:
            break
    time.sleep(0.01)
# Connections while the agent stops: refused, or closed unanswered.
late = {"refused": 0, "answered": 0}
def knock():
    while host.poll() is None:
        try:
            conn = client.Connection("127.0.0.1", port, client.tls_context(appliance.cert_path, appliance.key_path), timeout=2)
            reply = conn.call("agent_ping", {"challenge": 1})
            if code(reply) == 0:
                late["answered"] += 1
        except Exception:
            late["refused"] += 1
        time.sleep(0.01)
sent = time.monotonic()
host.send_signal(signal.SIGTERM)
knocker = threading.Thread(target=knock)
knocker.start()
try:
    host.wait(timeout=30)
except subprocess.TimeoutExpired:
    host.kill()
    host.wait()
stopped = time.monotonic() - sent
stop.set()
for t in threads:
    t.join()
knocker.join()
print("rc=%d" % host.returncode)
print("stopped_ms=%d" % int(stopped * 1000))
print("outcomes=%r" % outcomes)
print("late_answered=%d" % late["answered"])
text = log()
down = text.find("YServiceCommandManager shutting down.")
destroyed = text.find("YJobManager destructor destroying job: ")
print("order=%d" % (0 <= down < destroyed))
print("stderr=%r" % host.stderr.read().decode(errors="replace"))
)PY";

// Counts this process's threads by reading /proc/self/task, which has one directory per thread,
// and comparing the name in each one's comm file. It returns 0 when that directory cannot be
// opened, the same as when no thread matches.
unsigned int CountThreadsNamed(const std::string& name)
{
    unsigned int count = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks)
        return 0;
    while (const dirent* entry = ::readdir(tasks))
    {
        // Skips "." and "..", as the other entries are thread ids.
        if (entry->d_name[0] == '.')
            continue;
        // A thread may end between readdir and this open. The stream then fails, line stays empty
        // and a non-empty name does not match it.
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string line;
        std::getline(comm, line);
        // Linux keeps at most 15 characters of a thread's name, so a longer one must be cut to the
        // same length or it would never match. "I/O Service" has 11 and is compared whole. The
        // comparison adds 0 or 1.
        count += line == name.substr(0, 15);
    }
    ::closedir(tasks);
    return count;
}
} // namespace

// The script drives the host and prints what it saw; the expectations here judge it. It uses port,
// log, host, client and appliance without defining them, so kTestHostStartPy has to come first in
// the program text.
TEST(ServiceLifecycle, ListensServesAndStopsOnSigtermWithConnectionsOpen)
{
    const std::string work = ZynTest::GetAgentTestDirectory() + "/lifecycle";
    const ZynTest::ProgramResult run = ZynTest::RunProgram(
        {ZynTest::PythonProgram(), "-c", std::string(kTestHostStartPy) + s_lifecycle,
         HostBinDirectory(), work});
    // A failed assert or uncaught exception in the script ends it with a non-zero status. Stopping
    // here also keeps std::stoi below from throwing on a value that was never printed.
    ASSERT_EQ(run.exitStatus, 0) << run.output;
    // Not const, because operator[] inserts an empty string for a missing key. A line the script
    // did not print thus fails its comparison with "1" or "0".
    std::map<std::string, std::string> values = KeyValues(run.output);
    EXPECT_EQ(values["listening"], "1") << run.output;
    EXPECT_EQ(values["ss"], "1") << run.output;
    EXPECT_EQ(values["job"], "1") << run.output;
    // Python reports a process killed by a signal as a negative number, -15 for SIGTERM and -9 for
    // the script's own kill. Only a host that handled the signal and exited by itself gives 0.
    EXPECT_EQ(values["rc"], "0") << run.output;
    std::printf("stopped %s ms after SIGTERM\n", values["stopped_ms"].c_str());
    // Timed from just before the signal until the host is reaped. A host that does not stop is
    // killed after 30 seconds, so it fails here with about 30000 instead of hanging the test.
    EXPECT_LT(std::stoi(values["stopped_ms"]), 2000) << run.output;
    // These connections do not authenticate. An error reply adds to neither of the script's
    // counts; only a ping answered with code 0 would show here.
    EXPECT_EQ(values["late_answered"], "0") << run.output;
    // find gives -1 for an absent text, and 0 <= down < destroyed is false if either is -1. So
    // both lines must be in the log, the shutdown line first.
    EXPECT_EQ(values["order"], "1") << run.output;
    // Every request answered (its reply or 515) or its connection closed.
    EXPECT_NE(values["outcomes"].find("'other': 0"), std::string::npos) << run.output;
    // The script prints the text with %r, so empty output arrives as two quote characters.
    EXPECT_EQ(values["stderr"], "''") << run.output;
}

TEST(ServiceLifecycle, APortHeldByAnotherProcessFailsTheStartAndLeavesNoThread)
{
    // Done before the threads are counted, so any thread the task layer starts here is in both
    // counts.
    Zyn::Thread::InitializeTaskLayer();
    // Another process listens on the port.
    const std::string script = R"PY(
import socket, sys, time
s = socket.socket(); s.bind(("0.0.0.0", 0)); s.listen(1)
print(s.getsockname()[1], flush=True)
sys.stdin.read()
)PY";
    // fromChild brings back the port number. toChild carries no data: its open write end keeps the
    // child blocked in stdin.read(), and so keeps the port held.
    int toChild[2];
    int fromChild[2];
    ASSERT_EQ(::pipe(toChild), 0);
    ASSERT_EQ(::pipe(fromChild), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        ::dup2(toChild[0], 0);
        ::dup2(fromChild[1], 1);
        ::close(toChild[1]);
        ::close(fromChild[0]);
        ::execl(ZynTest::PythonProgram(), ZynTest::PythonProgram(), "-c", script.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    // The child binds port 0, so the kernel picks a free one, and prints the number only after
    // listen. Once the line arrives the port is taken.
    std::string port;
    char c = 0;
    // End of file also ends the loop. If Python cannot be started, the child exits with 127, its
    // end of the pipe closes and port stays empty, which the next check catches.
    while (::read(fromChild[0], &c, 1) == 1 && c != '\n')
        port.push_back(c);
    ASSERT_FALSE(port.empty());

    const unsigned int before = CountThreadsNamed("I/O Service");
    // The service's constructor takes no port, so the held one is put in the system profile and
    // committed before construction.
    const boost::shared_ptr<Zyn::Profile::YProfile> system = Zyn::Profile::OpenSystem();
    system->PutKeyValue("configuration", "port", port);
    system->Commit();
    // Construction is the step expected to throw. Were it to succeed, the service would be
    // destroyed at the end of the lambda and the checks on the error would fail.
    const ZynTest::CaughtError error =
        ZynTest::CatchYError([]() { YServiceCommandManager service; });
    EXPECT_NE(error.code, 0u);
    EXPECT_NE(error.summary.find("Address already in use"), std::string::npos) << error.summary;
    // C++ does not run the destructor of an object whose constructor threw, so the constructor
    // itself has to end the threads it began before the error leaves it.
    EXPECT_EQ(CountThreadsNamed("I/O Service"), before);

    ::close(toChild[1]);
    // The write end closed above gives the child end of file, so it exits and can be reaped.
    // Waiting before that close would block forever.
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(fromChild[0]);
    // The profile outlives the service, so the held port is replaced before the test ends.
    system->PutKeyValue("configuration", "port", "0");
    system->Commit();
    Zyn::Thread::DeinitializeTaskLayer();
}
