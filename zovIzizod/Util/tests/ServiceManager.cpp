// The service manager: its definition text and refusals, the pid-file
// backend with a stand-in daemon, capture and restore for roll-back, and the
// systemd backend's unit and enable links against systemctl --root.
#include "zovIzizod/Util/YServiceManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Zyn/Environment/Unix/YProcess.h"
#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Thread/YThread.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/OverlayMachine.h"
#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"
#include "zovIzizod/Util/Unix/Linux/ServiceBackends.h"

namespace
{
using Backup::Util::ServiceState;
using Backup::Util::YPidFileServiceBackend;
using Backup::Util::YServiceManager;
using Backup::Util::YSystemdServiceBackend;
using Zyn::YString;
using Zyn::File::YPath;
using Zyn::Time::YDuration;

// YDuration counts nanoseconds, so the factor is ten to the ninth: Seconds(5) is 5000000000.
YDuration Seconds(unsigned long long n)
{
    return YDuration(n * 1000000000ull);
}

// A file that cannot be opened gives an empty string and no failure. Pid() and the polling loops
// rely on that. The text is read up to end of file and not by size, because files under /proc
// report a size of zero.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The path of the image a process runs, or an empty string once it has ended. That holds for an
// unreaped zombie too, whose exe link cannot be read, so comparing Exe(pid) with a program tells a
// live daemon from a dead one without reaping it first.
std::string Exe(long pid)
{
    char buffer[4096];
    const ssize_t n =
        ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buffer, sizeof buffer);
    // readlink writes no terminating NUL, so the length has to come from its result.
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// lstat does not follow links, so an enable link counts as present even when its target does not
// resolve on this machine.
bool Exists(const std::string& path)
{
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0;
}

// A copy of the stand-in daemon at path (mode 0755).
void CopyDaemon(const std::string& path)
{
    std::ifstream in(ZYN_SERVICE_DAEMON, std::ios::binary);
    // The temporary stream is destroyed, and so closed, at the end of this statement. A copy still
    // open for writing could not be executed.
    std::ofstream(path, std::ios::binary) << in.rdbuf();
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

// Waits until the process ignores SIGTERM (the stubborn daemon has set up).
void AwaitIgnoringTerm(long pid)
{
    // At least two seconds in all: 2000 tries with a pause of 1 ms after each. A process that has
    // gone reads as an empty status and runs into the same failure.
    for (int i = 0; i < 2000; ++i)
    {
        const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
        // The label is 8 characters long and 16 hexadecimal digits follow it. Signal n is bit n -
        // 1, so SIGTERM, number 15, is tested as 0x4000.
        const size_t at = status.find("SigIgn:\t");
        if (at != std::string::npos &&
            (std::stoull(status.substr(at + 8, 16), nullptr, 16) & (1ull << (SIGTERM - 1))) != 0)
            return;
        ::usleep(1000);
    }
    ADD_FAILURE() << "the daemon never ignored SIGTERM";
}

// Reaps every ended child (the test is the subreaper of the daemons).
void ReapAll()
{
    // waitpid gives 0 while the remaining children still run and -1 when there are none, and both
    // end the loop. It therefore never blocks on a live daemon.
    while (::waitpid(-1, nullptr, WNOHANG) > 0)
    {
    }
}

// A service manager on directories of a test (or, with fixed, the
// manager the default constructor makes, on the machine's own paths) and a
// copy of the stand-in daemon whose path holds a blank and a "%".
struct Machine
{
    // The order of the members matters. The later paths are built from dir, owned needs
    // definitions and pids, and manager refers to what owned holds. Destruction runs the other
    // way, so the directory goes last, after the manager.
    ZynTest::TempDir dir;
    std::string definitions;
    std::string pids;
    std::string bundle = dir / "Agent Bundle";
    std::string program = bundle + "/daemon 100%";
    std::unique_ptr<YServiceManager> owned;
    YServiceManager& manager;

    // With fixed set, definitions and pids only repeat the paths the default constructor is
    // expected to use. They are not passed to it, so the tests that read them also check those
    // paths.
    explicit Machine(bool fixed = false)
        : definitions(fixed ? std::string("/etc/qov/services") : dir / "etc/qov/services")
        , pids(fixed ? std::string("/run/qov") : dir / "run/qov")
        , owned(fixed ? std::make_unique<YServiceManager>()
                      : std::make_unique<YServiceManager>(std::make_unique<YPidFileServiceBackend>(
                            YString(definitions), YString(pids))))
        , manager(*owned)
    {
        ::mkdir(bundle.c_str(), 0755);
        CopyDaemon(program);
        // Daemons end up as children of the test, which reaps them.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    }
    ~Machine()
    {
        // A test may leave early through a failed assertion with its daemon still running, so the
        // service is removed here while its directories still exist. An exception leaving a
        // destructor would end the whole test program, hence the catch.
        try
        {
            if (manager.ServiceExists("tarvik-agent"))
                manager.RemoveService("tarvik-agent", Seconds(10));
        }
        catch (...)
        {
        }
        // Comes after the removal, so that the daemon just stopped does not stay behind as a
        // zombie for the next test.
        ReapAll();
    }
    // The leading "0" makes a missing or empty pid file read as 0, where stol would otherwise
    // throw. "1234\n" becomes "01234\n" and still gives 1234, since stol reads decimal by default.
    long Pid() const { return std::stol("0" + ReadFile(pids + "/tarvik-agent.pid")); }
    // start-stop-daemon's own view.
    int Status() const
    {
        // An exit status of 0 means the program runs, 1 that it does not although a pid file is
        // there, and 3 that it does not run.
        return ZynTest::RunProgram({"start-stop-daemon", "--status", "--pidfile",
                                    pids + "/tarvik-agent.pid", "--exec", program})
            .exitStatus;
    }
    // Writes the definition only. Tests that need a daemon call StartService afterwards.
    void Install()
    {
        manager.InstallService("tarvik-agent", "Tarvik Backup Agent", "root", YPath(program),
                               {YString("winmgmt")}, Seconds(120));
    }
};

TEST(ServiceManager, DefinitionTextAndRefusals)
{
    // In a unit file "%" starts a specifier and "$" a variable, so each is doubled to stand for
    // itself: "100%" is written as "100%%" and "x$y" as "x$$y". The quotes keep the blank in
    // "/opt/A B" from splitting the path into two arguments.
    EXPECT_EQ(YServiceManager::MakeDefinition("Tarvik 100% Agent", "root", "/opt/A B/x$y"),
              "[Unit]\nDescription=Tarvik 100%% Agent\n\n[Service]\nType=simple\nUser=root\n"
              "ExecStart=\"/opt/A B/x$$y\"\nKillMode=process\nLimitNOFILE=65536\n\n[Install]\n"
              "WantedBy=multi-user.target\n");
    // Reading undoes the escaping of writing. The path is stored as "/opt/A B/100%%$$x" in quotes
    // and has to come back with single characters.
    EXPECT_EQ(YServiceManager::GetDefinitionProgram(
                  YServiceManager::MakeDefinition("d", "root", "/opt/A B/100%$x")),
              "/opt/A B/100%$x");
    // A text without a program line gives an empty string and no error.
    EXPECT_EQ(YServiceManager::GetDefinitionProgram("[Service]\n"), "");
    EXPECT_EQ(YServiceManager::GetDefinitionAccount(
                  YServiceManager::MakeDefinition("d", "daemon", "/bin/true")),
              "daemon");

    // The name becomes part of a file name, so a slash, a leading dot or an empty name must not
    // get through. A leading dash could be read as an option by a command, and a blank or line
    // break would split the name.
    for (const char* name : {"", ".hidden", "-x", "a/b", "../etc/passwd", "a b", "a\nb"})
        EXPECT_EQ(ZynTest::ExpectYError([&] { YServiceManager::CheckServiceName(name); }).code,
                  Zyn::ZYNERR_INVALID_PARAM)
            << name;
    // Dots and "@" inside a name are allowed. CheckServiceName reports by throwing, so a plain
    // return is the whole check.
    YServiceManager::CheckServiceName("com.tarvik.tollimer");
    YServiceManager::CheckServiceName("tarvik-agent@1");

    // Each row breaks one rule and is otherwise valid, so a refusal points to that rule. The line
    // breaks matter most: in the first row, text after the break would become a line of its own in
    // the unit.
    const struct
    {
        const char* description;
        const char* account;
        const char* program;
    } refused[] = {
        {"a\nExecStartPre=/bin/evil", "root", "/bin/true"},
        {"d", "root\nUser=x", "/bin/true"},
        {"d", "", "/bin/true"},
        {"d", "ro ot", "/bin/true"},
        {"d", "root", "bin/true"},
        {"d", "root", "/bin/\"true"},
        {"d", "root", "/bin/tr\\ue"},
        {"d", "root", "/bin/true\n"},
    };
    for (const auto& r : refused)
        EXPECT_EQ(ZynTest::ExpectYError([&] {
                      YServiceManager::MakeDefinition(r.description, r.account, r.program);
                  }).code,
                  Zyn::ZYNERR_INVALID_PARAM)
            << r.description << "|" << r.account << "|" << r.program;
}

// Takes a machine on which the service does not exist and leaves it that way. The steps build on
// each other, since each expects the state the one before it left.
void PidFileLifeCycle(Machine& m)
{
    EXPECT_STREQ(m.manager.GetBackend().GetKind(), "pidfile");
    EXPECT_FALSE(m.manager.ServiceExists("tarvik-agent"));
    // A program that is not there, or no file, is refused before anything
    // is written.
    for (const std::string& program : {m.bundle + "/missing", m.bundle})
        EXPECT_EQ(ZynTest::ExpectYError([&] {
                      m.manager.InstallService("tarvik-agent", "d", "root", YPath(program), {},
                                               Seconds(1));
                  }).code,
                  Zyn::ZYNERR_INVALID_PARAM);
    // Not even the directory may exist, which shows that the program is checked before the backend
    // creates anything.
    EXPECT_FALSE(Exists(m.definitions));

    m.Install();
    const std::string definition = m.definitions + "/tarvik-agent.service";
    // MakeDefinition is given no dependencies here, so the "winmgmt" that Install passes must
    // leave no trace in the file.
    EXPECT_EQ(ReadFile(definition),
              YServiceManager::MakeDefinition("Tarvik Backup Agent", "root", m.program));
    struct stat status;
    ASSERT_EQ(::lstat(definition.c_str(), &status), 0);
    // The mask keeps the set-id and sticky bits, so a stray one would fail the comparison as well.
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    EXPECT_EQ(status.st_uid, 0u);
    EXPECT_TRUE(m.manager.ServiceExists("tarvik-agent"));
    // Installing does not start the service. Status 3 below is start-stop-daemon's agreement, with
    // no pid file written yet.
    EXPECT_FALSE(m.manager.IsServiceRunning("tarvik-agent"));
    EXPECT_EQ(m.Status(), 3);

    m.manager.StartService("tarvik-agent", Seconds(5));
    // Read without waiting, so StartService must not return before the pid file is written and the
    // daemon runs its own image.
    const long first = m.Pid();
    EXPECT_EQ(Exe(first), m.program);
    EXPECT_EQ(m.Status(), 0);
    EXPECT_TRUE(m.manager.IsServiceRunning("tarvik-agent"));
    // Starting a running service starts nothing more.
    m.manager.StartService("tarvik-agent", Seconds(5));
    EXPECT_EQ(m.Pid(), first);

    m.manager.RestartService("tarvik-agent", true, Seconds(10));
    const long second = m.Pid();
    EXPECT_NE(second, first);
    EXPECT_EQ(Exe(second), m.program);
    // The old process may still be an unreaped zombie, which would accept signal 0. Its image is
    // compared instead.
    EXPECT_NE(Exe(first), m.program);

    // Stopped: the daemon is a zombie of this subreaper until reaped, and a
    // zombie counts as stopped.
    m.manager.StopService("tarvik-agent", true, Seconds(10));
    EXPECT_FALSE(m.manager.IsServiceRunning("tarvik-agent"));
    // Only "not 0" is asked for, because the status depends on whether the stop left the pid file
    // behind.
    EXPECT_NE(m.Status(), 0);
    ReapAll();

    m.manager.StartService("tarvik-agent", Seconds(5));
    const long third = m.Pid();
    // The service is removed while it runs, so the removal has to stop the daemon as well as
    // delete both files.
    m.manager.RemoveService("tarvik-agent", Seconds(10));
    EXPECT_FALSE(Exists(definition));
    EXPECT_FALSE(Exists(m.pids + "/tarvik-agent.pid"));
    EXPECT_NE(Exe(third), m.program);
    EXPECT_FALSE(m.manager.ServiceExists("tarvik-agent"));
}

// On a copy of this machine: the default constructor's backend (no
// systemd runs there), its fixed paths, the daemon a child of the machine.
TEST(ServiceManager, PidFileBackendInstallsStartsStopsAndRemoves)
{
    const std::string daemon = ZYN_SERVICE_DAEMON;
    ZynTest::OverlayMachine::Options options;
    // Everything before the last slash, the daemon's directory: "/a/b/daemon" gives "/a/b".
    // CopyDaemon reads the daemon from there inside the overlay machine.
    options.boundPaths = {daemon.substr(0, daemon.rfind('/'))};
    options.fixedPaths = {"/etc/qov"};
    const auto outcome = ZynTest::OverlayMachine::Run(
        nullptr,
        [](std::ostream&) {
            {
                // The inner scope ends the Machine before HasFailure is asked, so its clean-up has
                // run and a failure during it would still count.
                Machine m(true);
                PidFileLifeCycle(m);
            }
            // Failures print as they happen; the status carries them out.
            return ::testing::Test::HasFailure() ? 1 : 0;
        },
        options);
    ASSERT_EQ(outcome.setupError, "");
    EXPECT_EQ(outcome.bodyStatus, 0) << outcome.report;
    // Removed again: only the definitions' directory stays behind.
    for (const std::string& line : outcome.changed)
        EXPECT_NE(line.find("absent => dir mode=0755 owner=0:0"), std::string::npos) << line;
    EXPECT_EQ(outcome.after.at("/etc/qov/services"), "dir mode=0755 owner=0:0");
}

TEST(ServiceManager, PidFileBackendOnDirectoriesOfItsOwn)
{
    Machine m;
    PidFileLifeCycle(m);
}

TEST(ServiceManager, ThePidFileBackendRunsTheProgramAsTheAccount)
{
    Machine m;
    // The program lies below this directory, and an account other than the owner needs search
    // permission on it to execute the program.
    ASSERT_EQ(::chmod(m.dir.Path().c_str(), 0755), 0);
    m.manager.InstallService("tarvik-agent", "d", "nobody", YPath(m.program), {}, Seconds(1));
    m.manager.StartService("tarvik-agent", Seconds(5));
    const std::string status = ReadFile("/proc/" + std::to_string(m.Pid()) + "/status");
    const size_t uid = status.find("Uid:\t");
    ASSERT_NE(uid, std::string::npos);
    // The first number after the 5 characters of "Uid:\t" is the real user id, and 65534 is that
    // of nobody. The tab is part of the comparison, so a longer number starting with the same
    // digits would not match.
    EXPECT_EQ(status.substr(uid + 5, 6), "65534\t");
}

// The entries of a NUL-separated /proc file, in order.
std::vector<std::string> NulSeparated(const std::string& text)
{
    std::vector<std::string> entries;
    size_t start = 0;
    // A final NUL ends the last entry and does not open an empty one. "A=1\0B=2\0" has 8
    // characters: the entries start at 0 and 4, and the next start, 8, ends the loop. Empty
    // entries in between are kept.
    while (start < text.size())
    {
        size_t end = text.find('\0', start);
        if (end == std::string::npos)
            end = text.size();
        entries.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return entries;
}

// The hexadecimal mask of a "Name:\t" line of /proc/<pid>/status.
unsigned long long StatusMask(long pid, const std::string& name)
{
    const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find(name + ":\t");
    // A missing line gives a mask with every bit set, so a check against 0 fails where a default
    // of 0 would let it pass unnoticed.
    return at == std::string::npos
               ? ~0ull
               : std::stoull(status.substr(at + name.size() + 2, 16), nullptr, 16);
}

// Nothing of the caller's reaches the service's program: not its
// environment, working directory, descriptors, ignored or blocked signals.
TEST(ServiceManager, TheServiceProgramGetsTheFixedEnvironmentOnly)
{
    Machine m;
    m.Install();
    ZynTest::TempDir elsewhere;
    char here[4096] = {};
    ASSERT_NE(::getcwd(here, sizeof here), nullptr);
    // The test now stands somewhere other than "/", so finding "/" as the daemon's directory later
    // proves that the start changed it.
    ASSERT_EQ(::chdir(elsewhere.Path().c_str()), 0);
    ::setenv("ZYN_SERVICE_MARKER", "the caller's", 1);
    struct sigaction ignore = {};
    // An ignored signal stays ignored across exec, while a handler would be reset to the default.
    // Only SIG_IGN can therefore show whether the start resets dispositions.
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous = {};
    ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &previous), 0);
    sigset_t blocked;
    sigemptyset(&blocked);
    // The mask of blocked signals also survives fork and exec. A second signal is used so that the
    // two checks stay independent.
    sigaddset(&blocked, SIGUSR2);
    sigset_t previousMask;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previousMask), 0);
    // Inherited across exec unless closed.
    const int leaked = ::open("/dev/zero", O_RDONLY);
    // A number below 3 would be hidden among the standard descriptors that the daemon is expected
    // to have.
    ASSERT_GE(leaked, 3);

    m.manager.StartService("tarvik-agent", Seconds(5));
    const long pid = m.Pid();

    ::close(leaked);
    ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    ::sigaction(SIGUSR1, &previous, nullptr);
    ::unsetenv("ZYN_SERVICE_MARKER");
    // The caller's state is put back before anything about the daemon is asserted, so a failure
    // below does not carry it into later tests.
    ASSERT_EQ(::chdir(here), 0);

    // Seen once the program waits in its own image.
    for (int i = 0;
         i < 5000 &&
         !(Exe(pid) == m.program &&
           std::atol(ReadFile("/proc/" + std::to_string(pid) + "/syscall").c_str()) == SYS_pause);
         ++i)
        ::usleep(2000);
    // The loop above gives up quietly after at least ten seconds, 5000 tries of 2 ms. It waits for
    // pause as well as for the image, because a program just executed may still have files of its
    // start-up open, and these would show in the descriptor list.
    ASSERT_EQ(Exe(pid), m.program);
    // The whole list is compared, order included, so the marker or any other inherited variable
    // would fail it.
    EXPECT_EQ(
        NulSeparated(ReadFile("/proc/" + std::to_string(pid) + "/environ")),
        (std::vector<std::string>{
            "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8"}));
    // One byte is held back and the buffer starts zeroed, so the text stays terminated although
    // readlink adds no NUL.
    char cwd[4096] = {};
    ASSERT_GT(::readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), cwd, sizeof cwd - 1),
              0);
    EXPECT_STREQ(cwd, "/");
    // glibc's posix_spawn leaves its own two internal signals (32 and 33,
    // which no program may use) ignored in every child it starts; every
    // other disposition is the default.
    const unsigned long long glibcInternal = (1ull << (32 - 1)) | (1ull << (33 - 1));
    EXPECT_EQ(StatusMask(pid, "SigIgn") & ~glibcInternal, 0u);
    EXPECT_EQ(StatusMask(pid, "SigBlk"), 0u);
    std::set<int> fds;
    // Listed from the test's own process, so the descriptor that opendir uses does not appear
    // among the daemon's.
    DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    ASSERT_NE(dir, nullptr);
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.')
            fds.insert(std::atoi(entry->d_name));
    ::closedir(dir);
    EXPECT_EQ(fds, (std::set<int>{0, 1, 2}));
}

TEST(ServiceManager, AStalePidFileNamingAnotherProgramIsNeverSignalled)
{
    Machine m;
    m.Install();
    Zyn::Environment::YProcess sleeper(Zyn::Environment::YProcess::Param(
        YPath(YString("/bin/sleep")), {YString("30")}, true, true, true));
    ::mkdir((m.dir / "run").c_str(), 0755);
    ::mkdir(m.pids.c_str(), 0755);
    // The pid is that of a live process, as when a number has been reused after a crash. Only a
    // comparison of the program can tell that it is not the service.
    ZynTest::WriteFile(m.pids + "/tarvik-agent.pid", std::to_string(sleeper.GetPid()) + "\n");

    EXPECT_FALSE(m.manager.IsServiceRunning("tarvik-agent"));
    m.manager.StopService("tarvik-agent", true, Seconds(5));
    m.manager.RemoveService("tarvik-agent", Seconds(5));
    // Signal 0 only asks whether the process exists, which is also true of a zombie. The image
    // check that follows shows that it still runs.
    EXPECT_EQ(::kill(static_cast<pid_t>(sleeper.GetPid()), 0), 0);
    // The kernel reports the resolved path, so "/bin/sleep" appears under /usr/bin where /bin is a
    // link to it.
    EXPECT_EQ(Exe(sleeper.GetPid()), "/usr/bin/sleep");
}

TEST(ServiceManager, StopEscalatesToKillAndACancelLeavesTheWait)
{
    Machine m;
    // A copy of the same file as m.program under another name. Install() would define m.program,
    // so the service is installed by hand here.
    const std::string stubborn = m.bundle + "/stubborn";
    CopyDaemon(stubborn);
    m.manager.InstallService("tarvik-agent", "d", "root", YPath(stubborn), {}, Seconds(1));
    m.manager.StartService("tarvik-agent", Seconds(5));
    const long pid = m.Pid();
    // A TERM sent before the daemon has set up would end it at once, and the step to KILL would go
    // untested.
    AwaitIgnoringTerm(pid);

    // TERM is ignored; within the limit the stop sends KILL.
    const auto before = std::chrono::steady_clock::now();
    m.manager.StopService("tarvik-agent", true, Seconds(2));
    // The limit is 2 seconds, and the extra second allows for the kill and for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
    EXPECT_NE(Exe(pid), stubborn);
    ReapAll();

    // A thread told to stop leaves a long stop wait within one poll.
    m.manager.StartService("tarvik-agent", Seconds(5));
    AwaitIgnoringTerm(m.Pid());
    // Written by the thread and read by the test, hence atomic. 0 stands for "no error", so a stop
    // that returned normally would show up in the comparison below.
    std::atomic<unsigned int> code(0);
    std::atomic<bool> entered(false);
    Zyn::Thread::YThread thread("Stopping", [&] {
        entered = true;
        try
        {
            m.manager.StopService("tarvik-agent", true, Seconds(600));
        }
        catch (const Zyn::Exception::YError& error)
        {
            code = error.GetCcode();
        }
    });
    thread.Start();
    while (!entered)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The flag is set just before StopService is called, so this pause gives the thread time to
    // get into the wait itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto cancelAt = std::chrono::steady_clock::now();
    // code is read right after the timing, so the thread must have ended by the time this call
    // returns.
    thread.Stop(true);
    EXPECT_LT(std::chrono::steady_clock::now() - cancelAt, std::chrono::milliseconds(1000));
    EXPECT_EQ(code.load(), static_cast<unsigned int>(Zyn::ZYNERR_OPERATOR_CANCEL));
    // The cancel came long before the 600 second limit, so no KILL was sent. The daemon still runs
    // and is left to the destructor of the Machine.
    EXPECT_TRUE(m.manager.IsServiceRunning("tarvik-agent"));
}

TEST(ServiceManager, RestoreStatePutsBackTheDefinitionAndTheRunningProgram)
{
    {
        // Nothing before: the restore removes the definition and the
        // directories the install made.
        Machine m;
        // Captured before the install, as a roll-back needs: this is the state RestoreState has to
        // bring back.
        const ServiceState none = m.manager.CaptureState("tarvik-agent");
        EXPECT_FALSE(none.defined);
        m.Install();
        m.manager.StartService("tarvik-agent", Seconds(5));
        const long pid = m.Pid();
        m.manager.RestoreState("tarvik-agent", none, Seconds(10));
        // Checks the topmost directory the install had to create, so the whole chain down to the
        // definition must be gone.
        EXPECT_FALSE(Exists(m.dir / "etc"));
        EXPECT_NE(Exe(pid), m.program);
    }
    {
        // A running service replaced by another definition and stopped comes
        // back byte for byte, running its own program.
        Machine m;
        m.Install();
        m.manager.StartService("tarvik-agent", Seconds(5));
        const std::string before = ReadFile(m.definitions + "/tarvik-agent.service");
        const ServiceState running = m.manager.CaptureState("tarvik-agent");
        // The pid-file backend reports a defined service as enabled, although it has no enable
        // links.
        EXPECT_TRUE(running.defined && running.running && running.enabled);
        EXPECT_EQ(running.definition, before);

        m.manager.StopService("tarvik-agent", true, Seconds(10));
        const std::string other = m.bundle + "/other";
        CopyDaemon(other);
        // A second manager on the same directories knows nothing of the first, so it has to work
        // from the captured state and the files alone.
        YServiceManager second(
            std::make_unique<YPidFileServiceBackend>(YString(m.definitions), YString(m.pids)));
        second.InstallService("tarvik-agent", "Other", "root", YPath(other), {}, Seconds(1));
        second.StartService("tarvik-agent", Seconds(5));
        const long otherPid = m.Pid();
        EXPECT_EQ(Exe(otherPid), other);

        // Three things have to happen: the other daemon is stopped, the old text is written back,
        // and the old program is started because it ran at the time of the capture.
        second.RestoreState("tarvik-agent", running, Seconds(10));
        EXPECT_EQ(ReadFile(m.definitions + "/tarvik-agent.service"), before);
        EXPECT_EQ(Exe(m.Pid()), m.program);
        EXPECT_NE(Exe(otherPid), other);
        // The directory was there at the time of the capture, so it stays, unlike in the first
        // case.
        EXPECT_TRUE(Exists(m.definitions));
    }
}

// systemctl's and systemd-analyze's exit status and standard error.
std::pair<int, std::string> RunWithError(const std::vector<std::string>& argv)
{
    // Runs the command through Python, which drops its standard output and prints the exit status
    // on a line of its own, followed by the standard error. "1\nbad unit" on the output thus
    // becomes the pair 1 and "bad unit".
    std::vector<std::string> all = {
        "python3", "-c",
        "import subprocess,sys\n"
        "r=subprocess.run(sys.argv[1:],stdout=subprocess.DEVNULL,stderr=subprocess.PIPE)\n"
        "sys.stdout.write(str(r.returncode)+'\\n'+r.stderr.decode())\n"};
    all.insert(all.end(), argv.begin(), argv.end());
    const std::string output = ZynTest::RunProgram(all).output;
    const size_t newline = output.find('\n');
    // The message may itself hold line breaks, so only the first one separates. Output that does
    // not begin with a number makes stoi throw.
    return {std::stoi(output.substr(0, newline)), output.substr(newline + 1)};
}

// The state word comes with its line break, so callers compare with "enabled\n". With --root,
// systemctl works on the files of the tree and needs no running systemd.
std::string IsEnabled(const std::string& root, const std::string& unit)
{
    return ZynTest::RunProgram({"systemctl", "--root=" + root, "is-enabled", unit}).output;
}

TEST(ServiceManager, SystemdUnitPassesVerify)
{
    ZynTest::TempDir dir;
    const std::string unit = dir / "tarvik-agent.service";
    ZynTest::WriteFile(
        unit, YServiceManager::MakeDefinition("Tarvik Backup Agent", "root", ZYN_SERVICE_DAEMON));
    const auto verified = RunWithError({"systemd-analyze", "verify", unit});
    EXPECT_EQ(verified.first, 0);
    // systemd-analyze can print warnings and still exit with 0, so the standard error must be
    // empty too.
    EXPECT_EQ(verified.second, "");

    // Install, roll back and remove against a tree: the unit file and the
    // enable link, as systemctl sees them, without a running systemd.
    const std::string root = dir / "root";
    ::mkdir(root.c_str(), 0755);
    const std::string path = root + "/etc/systemd/system/tarvik-agent.service";
    const std::string link =
        root + "/etc/systemd/system/multi-user.target.wants/tarvik-agent.service";
    {
        YServiceManager manager(std::make_unique<YSystemdServiceBackend>(YString(root)));
        const ServiceState none = manager.CaptureState("tarvik-agent");
        // What enabling will make, as enabling then makes it.
        const auto enabling = manager.GetBackend().GetEnablePaths("tarvik-agent");
        // An assertion and not an expectation, because the next lines index the list. The
        // directory comes before the link that is made in it.
        ASSERT_EQ(enabling.size(), 2u);
        EXPECT_EQ(enabling[0].AsUnixPath(), root + "/etc/systemd/system/multi-user.target.wants");
        EXPECT_EQ(enabling[1].AsUnixPath(), link);
        manager.InstallService("tarvik-agent", "Tarvik Backup Agent", "root",
                               YPath(YString(ZYN_SERVICE_DAEMON)), {}, Seconds(60));
        EXPECT_EQ(IsEnabled(root, "tarvik-agent.service"), "enabled\n");
        EXPECT_TRUE(Exists(link));
        // The list names only what enabling would still have to create, and by now both entries
        // exist.
        EXPECT_TRUE(manager.GetBackend().GetEnablePaths("tarvik-agent").empty());
        manager.RestoreState("tarvik-agent", none, Seconds(60));
        EXPECT_FALSE(Exists(path));
        EXPECT_FALSE(Exists(link));
        EXPECT_FALSE(Exists(root + "/etc/systemd"));
    }
    {
        // An earlier definition, disabled, comes back byte for byte and
        // disabled.
        ::mkdir((root + "/etc").c_str(), 0755);
        ::mkdir((root + "/etc/systemd").c_str(), 0755);
        ::mkdir((root + "/etc/systemd/system").c_str(), 0755);
        const std::string old =
            YServiceManager::MakeDefinition("Old Agent", "root", "/usr/bin/sleep");
        ZynTest::WriteFile(path, old);
        const std::string oldSum = ZynTest::RunProgram({"sha256sum", path}).output;
        // The unit has an [Install] section but no link yet, which systemctl calls disabled.
        // Without that section it would be reported as static.
        EXPECT_EQ(IsEnabled(root, "tarvik-agent.service"), "disabled\n");
        YServiceManager manager(std::make_unique<YSystemdServiceBackend>(YString(root)));
        const ServiceState disabled = manager.CaptureState("tarvik-agent");
        EXPECT_TRUE(disabled.defined);
        EXPECT_FALSE(disabled.enabled);
        manager.InstallService("tarvik-agent", "Tarvik Backup Agent", "root",
                               YPath(YString(ZYN_SERVICE_DAEMON)), {}, Seconds(60));
        // Shows that the install really replaced the file, as otherwise the equal sums after the
        // restore would prove nothing.
        EXPECT_NE(ZynTest::RunProgram({"sha256sum", path}).output, oldSum);
        EXPECT_EQ(IsEnabled(root, "tarvik-agent.service"), "enabled\n");
        manager.RestoreState("tarvik-agent", disabled, Seconds(60));
        EXPECT_EQ(ZynTest::RunProgram({"sha256sum", path}).output, oldSum);
        EXPECT_EQ(IsEnabled(root, "tarvik-agent.service"), "disabled\n");

        // Installed once more after the roll-back, so that RemoveService has both a unit and an
        // enable link to take away.
        manager.InstallService("tarvik-agent", "Tarvik Backup Agent", "root",
                               YPath(YString(ZYN_SERVICE_DAEMON)), {}, Seconds(60));
        manager.RemoveService("tarvik-agent", Seconds(60));
        EXPECT_FALSE(Exists(path));
        EXPECT_FALSE(Exists(link));
        EXPECT_FALSE(manager.ServiceExists("tarvik-agent"));
    }
}

// A definition's name that holds something other than a plain file of
// root's (a unit masked by a link to /dev/null, a directory) stops the
// install with a clear error and stays as it was.
TEST(ServiceManager, ADefinitionNameHoldingNoPlainFileIsRefusedAndLeftAsItIs)
{
    ZynTest::TempDir dir;
    const std::string root = dir / "root";
    const std::string units = root + "/etc/systemd/system";
    ::mkdir(root.c_str(), 0755);
    ::mkdir((root + "/etc").c_str(), 0755);
    ::mkdir((root + "/etc/systemd").c_str(), 0755);
    ::mkdir(units.c_str(), 0755);
    const std::string definitions = dir / "services";
    ::mkdir(definitions.c_str(), 0755);
    // The two backends share the checks below. Each row builds its own backend and puts its own
    // obstacle at the path where that backend keeps the definition.
    const struct
    {
        const char* name;
        std::function<std::unique_ptr<Backup::Util::YServiceBackend>()> backend;
        std::string path;
        std::function<void(const std::string&)> make;
    } cases[] = {
        {"masked unit", [&] { return std::make_unique<YSystemdServiceBackend>(YString(root)); },
         units + "/tarvik-agent.service",
         [](const std::string& p) { ASSERT_EQ(::symlink("/dev/null", p.c_str()), 0); }},
        {"directory at the definition",
         [&] {
             return std::make_unique<YPidFileServiceBackend>(YString(definitions),
                                                             YString(dir / "pids"));
         },
         definitions + "/tarvik-agent.service",
         [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        c.make(c.path);
        // Taken after the obstacle is in place and before a manager exists, so any change to the
        // entry shows in the later comparison.
        const std::string before = ZynTest::DescribeEntry(c.path);
        YServiceManager manager(c.backend());
        const auto error = ZynTest::ExpectYError([&] {
            manager.InstallService("tarvik-agent", "Tarvik Backup Agent", "root",
                                   YPath(YString(ZYN_SERVICE_DAEMON)), {}, Seconds(60));
        });
        EXPECT_EQ(error.code, static_cast<unsigned int>(Zyn::ZYNERR_INVALID_PARAM));
        // The error has to name the path, so that an administrator can find the entry in the way.
        EXPECT_NE(error.info.find(c.path), std::string::npos) << error.info;
        EXPECT_EQ(ZynTest::DescribeEntry(c.path), before);
        // The refusal must come before enabling, or a link would be left for a unit that was never
        // installed.
        EXPECT_FALSE(Exists(units + "/multi-user.target.wants"));
    }
}

} // namespace
