// The host program run as a system would run it: in a private directory set,
// stopped by SIGTERM, without its module, and once on the default layout.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"

namespace
{
const std::string kHost = ZYN_TOLLIMER_PATH;
const std::string kDirectory = kHost.substr(0, kHost.rfind('/'));

// Runs the host (argv[1:]) and reports as key=value lines:
// started (libCorvane is mapped and the signal reader runs: from here on a
// SIGTERM is the host's stop request), maps (libCorvane in its maps), rc,
// stopped_ms (from SIGTERM to its end), then its standard error after a line
// "--- stderr". A host that does not start
// within a minute is stopped with SIGKILL.
const char* const kRunHost = R"PY(
import os, signal, subprocess, sys, time
argv = sys.argv[1:]
host = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
def ready():
    try:
        with open('/proc/%d/maps' % host.pid) as f:
            if '/libCorvane.so' not in f.read():
                return False
        for task in os.listdir('/proc/%d/task' % host.pid):
            with open('/proc/%d/task/%s/comm' % (host.pid, task)) as f:
                if f.read().strip() == 'Signal reader':
                    return True
    except OSError:
        pass
    return False
started = False
deadline = time.monotonic() + 60
while time.monotonic() < deadline and host.poll() is None:
    if ready():
        started = True
        break
    time.sleep(0.01)
maps = ''
if started:
    with open('/proc/%d/maps' % host.pid) as f:
        maps = f.read()
    sent = time.monotonic()
    host.send_signal(signal.SIGTERM)
try:
    _, err = host.communicate(timeout=30)
except subprocess.TimeoutExpired:
    host.kill()
    _, err = host.communicate()
stopped_ms = int((time.monotonic() - sent) * 1000) if started else -1
print('started=%d' % started)
print('maps=%d' % ('/libCorvane.so' in maps))
print('rc=%d' % host.returncode)
print('stopped_ms=%d' % stopped_ms)
print('--- stderr')
print(err.decode(errors='replace'), end='')
)PY";

struct HostRun
{
    bool started = false;
    bool mapsCorvane = false;
    int exitStatus = -1;
    int stoppedMs = -1;
    std::string errors;
};

HostRun ParseRun(const std::string& output)
{
    HostRun run;
    const std::string::size_type errorsAt = output.find("--- stderr\n");
    if (errorsAt == std::string::npos)
        return run;
    for (const std::string& line : ZynTest::Lines(output.substr(0, errorsAt)))
    {
        const std::string::size_type eq = line.find('=');
        const std::string key = line.substr(0, eq);
        const int value = std::stoi(line.substr(eq + 1));
        if (key == "started")
            run.started = value != 0;
        else if (key == "maps")
            run.mapsCorvane = value != 0;
        else if (key == "rc")
            run.exitStatus = value;
        else if (key == "stopped_ms")
            run.stoppedMs = value;
    }
    run.errors = output.substr(errorsAt + 11);
    return run;
}

// The interpreter itself, found once: its launcher costs more than a run.
const std::string& Python()
{
    static const std::string s_python =
        ZynTest::Lines(ZynTest::RunPython("import sys; print(sys.executable)")).at(0);
    return s_python;
}

HostRun RunHost(const std::vector<std::string>& argv)
{
    std::vector<std::string> args{Python(), "-c", kRunHost};
    args.insert(args.end(), argv.begin(), argv.end());
    const ZynTest::ProgramResult result = ZynTest::RunProgram(args);
    EXPECT_EQ(0, result.exitStatus) << result.output;
    return ParseRun(result.output);
}

// A directory set of its own for one host run.
struct PrivateLayout
{
    ZynTest::TempDir root;
    std::vector<std::string> Arguments() const
    {
        std::vector<std::string> args;
        for (const char* name : {"config", "log", "database", "temp", "resources", "parts"})
        {
            ::mkdir((root / name).c_str(), 0700);
            args.push_back(std::string("-") + name + "=" + (root / name));
        }
        return args;
    }
};

TEST(Tollimer, RunsInAPrivateDirectorySetAndStopsCleanlyOnSigterm)
{
    PrivateLayout layout;
    std::vector<std::string> argv{kHost};
    for (const std::string& arg : layout.Arguments())
        argv.push_back(arg);
    ZynTest::WriteFile(layout.root / "config/config.ini",
                       "[configuration]\ndebugOutput=Corvane,MODULE\nport=0\n");

    const HostRun run = RunHost(argv);
    ASSERT_TRUE(run.started) << run.errors;
    EXPECT_TRUE(run.mapsCorvane);
    EXPECT_EQ(0, run.exitStatus) << run.errors;
    EXPECT_EQ("", run.errors);
    // Stopping waits for nothing but the agent's own release and the
    // framework's end; the bound only catches a host that hangs.
    std::printf("stopped %d ms after SIGTERM\n", run.stoppedMs);
    EXPECT_LT(run.stoppedMs, 10000);

    // The global log: the logger's header, then the start, the release and
    // the end of the run in that order.
    const std::string log = ZynTest::ReadFile(layout.root / "log/kvtrace.txt");
    EXPECT_NE(std::string::npos, log.find("Command line ")) << log;
    const std::string::size_type started = log.find("started; waiting for the shutdown signal");
    const std::string::size_type requested = log.find("Shutdown requested");
    const std::string::size_type released = log.find("Agent instance released");
    ASSERT_NE(std::string::npos, started) << log;
    ASSERT_NE(std::string::npos, requested) << log;
    ASSERT_NE(std::string::npos, released) << log;
    EXPECT_LT(started, requested);
    EXPECT_LT(requested, released);
}

TEST(Tollimer, AMissingModuleFailsWithTheLoadersReason)
{
    PrivateLayout layout;
    std::vector<std::string> argv{kHost, "-module=" + (layout.root / "nothing")};
    for (const std::string& arg : layout.Arguments())
        argv.push_back(arg);
    const HostRun run = RunHost(argv);
    EXPECT_FALSE(run.started);
    EXPECT_NE(0, run.exitStatus);
    const std::string reason = "dlopen failed " + (layout.root / "nothing/libCorvane.so") + ": ";
    EXPECT_NE(std::string::npos, run.errors.find(reason)) << run.errors;
    EXPECT_NE(std::string::npos, run.errors.find("cannot open shared object file")) << run.errors;
    // The status is the low byte of the error's framework code.
    const std::string::size_type mapped = run.errors.find("Mapped: ");
    ASSERT_NE(std::string::npos, mapped) << run.errors;
    const unsigned long code = std::stoul(run.errors.substr(mapped + 8));
    EXPECT_EQ(static_cast<int>((code & 0xFF) != 0 ? code & 0xFF : 255), run.exitStatus);
}

// The default layout: real system directories, so only inside a mount
// namespace whose /var/log, /etc/opt and /tmp are empty tmpfs mounts. The
// host starts without arguments from its own directory. That directory may
// lie under one of those (a checkout under /tmp): it is held open before the
// mounts and bound again at its own path afterwards.
const char* const kDefaultLayout = R"PY(
import os, subprocess, sys
host_dir = os.path.dirname(os.path.realpath(sys.argv[2]))
held = os.open(host_dir, os.O_PATH | os.O_DIRECTORY)
for d in ('/var/log', '/etc/opt', '/tmp'):
    subprocess.run(['mount', '-t', 'tmpfs', 'tmpfs', d], check=True)
    if host_dir.startswith(d + '/'):
        os.makedirs(host_dir)
        # Not canonicalised: the path would name the new, empty directory.
        subprocess.run(['mount', '--no-canonicalize', '--bind', '/proc/self/fd/%d' % held,
                        host_dir], check=True, pass_fds=(held,))
os.close(held)
config = '/etc/opt/Tarvik Backup Agent/config'
os.makedirs(config)
with open(os.path.join(config, 'config.ini'), 'w') as f:
    f.write('[configuration]\ndebugOutput=Corvane,MODULE\nport=0\n')
os.environ['TMPDIR'] = '/tmp'
run = subprocess.run([sys.executable, '-c', sys.argv[1], sys.argv[2]], stdout=subprocess.PIPE)
sys.stdout.write(run.stdout.decode(errors='replace'))
)PY";

TEST(Tollimer, StartsWithoutArgumentsOnTheDefaultLayout)
{
    const ZynTest::ProgramResult result =
        ZynTest::RunProgram({"unshare", "-m", "--propagation", "private", Python(), "-c",
                             kDefaultLayout, kRunHost, kHost});
    ASSERT_EQ(0, result.exitStatus) << result.output;
    const HostRun run = ParseRun(result.output);
    ASSERT_TRUE(run.started) << result.output;
    EXPECT_TRUE(run.mapsCorvane);
    EXPECT_EQ(0, run.exitStatus) << run.errors;
    EXPECT_EQ("", run.errors);
}
TEST(Tollimer, AnUnreadableProfileFailsAtOnceWithTheAccessError)
{
    PrivateLayout layout;
    // Root reads any file: the host runs without the capabilities that
    // override file permissions.
    std::vector<std::string> argv{"setpriv",    "--bounding-set", "-dac_override,-dac_read_search",
                                  "--inh-caps", "-all",           kHost};
    for (const std::string& arg : layout.Arguments())
        argv.push_back(arg);
    const std::string profile = layout.root / "config/config.ini";
    ZynTest::WriteFile(profile, "[configuration]\ndebugOutput=Corvane\n");
    ASSERT_EQ(0, ::chmod(profile.c_str(), 0));

    const auto begin = std::chrono::steady_clock::now();
    const HostRun run = RunHost(argv);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - begin)
                          .count();
    std::printf("the host ended %lld ms after its start\n", static_cast<long long>(took));
    EXPECT_FALSE(run.started);
    // EACCES: the framework's access-denied code, 79.
    EXPECT_EQ(79, run.exitStatus) << run.errors;
    EXPECT_NE(std::string::npos, run.errors.find(profile)) << run.errors;
    EXPECT_NE(std::string::npos, run.errors.find("Permission denied")) << run.errors;
    // Not a wait for a lock that never comes (103, "Timed out opening
    // profile").
    EXPECT_EQ(std::string::npos, run.errors.find("Timed out")) << run.errors;
    const std::string log = ZynTest::ReadFile(layout.root / "log/kvtrace.txt");
    EXPECT_NE(std::string::npos, log.find("Stopping after a failure: ")) << log;
    EXPECT_NE(std::string::npos, log.find(profile)) << log;
}

TEST(Tollimer, StartsWithTwoHundredThousandLogTypesNamed)
{
    PrivateLayout layout;
    std::vector<std::string> argv{kHost};
    for (const std::string& arg : layout.Arguments())
        argv.push_back(arg);
    std::string names = "Corvane";
    for (int i = 0; i < 200000; ++i)
        names += ",Type" + std::to_string(i);
    ZynTest::WriteFile(layout.root / "config/config.ini",
                       "[configuration]\nport=0\ndebugOutput=" + names + "\n");
    const auto begin = std::chrono::steady_clock::now();
    const HostRun run = RunHost(argv);
    std::printf("started and stopped in %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - begin)
                                           .count()));
    ASSERT_TRUE(run.started) << run.errors;
    EXPECT_EQ(0, run.exitStatus) << run.errors;
}
} // namespace
