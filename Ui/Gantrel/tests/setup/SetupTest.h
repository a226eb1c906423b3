#pragma once

// Runs the setup program from a package of its own, in a mount namespace in
// which /tmp, /opt, /etc/opt and /var/lib are directories of the test: the
// program's fixed paths (the setup log, the installed product, its
// configuration, the database directory) stay inside the test.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <pwd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "ZynTest/OverlayMachine.h"
#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"

namespace GantrelTest
{

inline void MakeDirectories(const std::string& path)
{
    for (std::string::size_type at = 1; at != std::string::npos;)
    {
        at = path.find('/', at + 1);
        ::mkdir(path.substr(0, at).c_str(), 0755);
    }
}

// The installed package's own files, and what install.ini does with them.
constexpr const char* kInstalledConfig = "[installControl]\n"
                                         "installedVersion=6.6.04\n"
                                         "buildNumber=300021\n";

constexpr const char* kInstallIni = "[install]\n"
                                    "file=copy,Tollimer,$pathBinRoot$,$pathTargetBinRoot$\n"
                                    "file=copy,agent.dat,$pathResource$,$pathTargetResource$\n"
                                    "file=copy,config.ini,$pathResource$,$pathTargetConfig$\n"
                                    "[remove]\n"
                                    "file=delete,config.ini,$pathTargetConfig$\n"
                                    "file=delete,agent.dat,$pathTargetResource$\n"
                                    "file=delete,Tollimer,$pathTargetBinRoot$\n";

// The agent's fixed places, as the agent installer has them.
const std::string kBundle = "/opt/Tarvik Backup Agent.app";
const std::string kConfigDir = "/etc/opt/Tarvik Backup Agent/config";
const std::string kService = "com.tarvik.backup.tollimer";

// What install.ini does with the package in the tests that run in the
// overlay machine: the agent installer's directory, file, profile and
// service rules, the package's Tollimer being the test daemon.
constexpr const char* kAgentInstallIni =
    "[install]\n"
    "service=stop,$serviceName$\n"
    "directory=create,$pathTargetBinRoot$\n"
    "file=copy,$execName$,$pathBinRoot$,$pathTargetBinRoot$\n"
    "file=copy,agent.dat,$pathResource$,$pathTargetResource$\n"
    "directory=create,$pathTargetConfig$\n"
    "profile=put,$pathTargetConfig$/config.ini,installControl,installedVersion,6.6.04\n"
    "profile=put,$pathTargetConfig$/config.ini,installControl,buildNumber,$buildNumber$\n"
    "service=install,$serviceName$,$product$,root,$pathTargetBinRoot$/$execName$\n"
    "service=start,$serviceName$\n"
    "[remove]\n"
    "service=stop,$serviceName$\n"
    "service=remove,$serviceName$\n"
    "file=delete,config.ini,$pathTargetConfig$\n"
    "file=delete,agent.dat,$pathTargetResource$\n"
    "file=delete,$execName$,$pathTargetBinRoot$\n";

// The places whose trees the overlay machine compares.
inline ZynTest::OverlayMachine::Options MachineOptions(std::vector<std::string> bound)
{
    ZynTest::OverlayMachine::Options options;
    options.boundPaths = std::move(bound);
    options.fixedPaths = {"/opt",         "/etc/opt", "/etc/qov",
                          "/var/lib/qov", "/run/qov", "/usr/local/bin"};
    return options;
}

// The changes the machine shows below the agent's places, one a line.
inline std::string AgentChanges(const ZynTest::OverlayMachine::Outcome& outcome)
{
    std::string text;
    for (const std::string& line : outcome.changed)
        for (const char* root :
             {"/opt", "/etc/opt", "/etc/qov", "/var/lib/qov", "/run/qov", "/usr/local/bin"})
            if (line.compare(0, std::strlen(root), root) == 0 &&
                (line[std::strlen(root)] == '/' || line[std::strlen(root)] == ':'))
            {
                text += line + "\n";
                break;
            }
    return text;
}

// The description of a path after the body, as the machine compared it.
inline std::string After(const ZynTest::OverlayMachine::Outcome& outcome, const std::string& path)
{
    const auto found = outcome.after.find(path);
    return found == outcome.after.end() ? std::string("<not compared>") : found->second;
}

// Inside the machine: the agent's service runs the installed Tollimer.
inline bool ServiceRunsTheAgent()
{
    const std::string pidFile = "/run/qov/" + kService + ".pid";
    struct stat status;
    if (::stat(pidFile.c_str(), &status) != 0)
        return false;
    const long pid = std::atol(ZynTest::ReadFile(pidFile).c_str());
    if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) != 0)
        return false;
    char buffer[4096];
    const ssize_t n =
        ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buffer, sizeof buffer);
    return n > 0 &&
           std::string(buffer, static_cast<size_t>(n)) == kBundle + "/Contents/MacOS/Tollimer";
}

struct Result
{
    int status = -1; // exit status, or 128 + signal
    bool signalled = false;
    std::string out;
    std::string err;
};

class Package
{
public:
    // A package in a new directory on the build tree's file system (the
    // program and its libraries are hard-linked into the package) and
    // outside the places the program's namespace replaces.
    Package()
        : m_baseSet(SetBase())
    {
        const std::string contents = Contents();
        MakeDirectories(contents + "/MacOS");
        MakeDirectories(contents + "/Resources/ConfigTemplates");
        MakeDirectories(contents + "/Resources/resource");
        ZynTest::WriteFile(contents + "/Info.plist", "<plist/>\n");
        LinkProgram(contents + "/MacOS");
        ZynTest::WriteFile(contents + "/MacOS/Tollimer", "agent program\n");
        ZynTest::WriteFile(contents + "/Resources/resource/agent.dat", "agent data\n");
        ZynTest::WriteFile(contents + "/Resources/resource/config.ini", kInstalledConfig);
        ZynTest::WriteFile(contents + "/Resources/resource/license_eng.htm",
                           "<html><body><h3>Licence</h3><p>The terms of the test "
                           "package.</p></body></html>\n");
        SetInstallIni(kInstallIni);
        for (const auto& replaced : Replaced())
            MakeDirectories(Root(replaced.first));
        ::chmod(Root("tmp").c_str(), 01777);
    }

    // Runs the program in the overlay machine from now on: in the
    // machine's own places (no namespace of its own), its output in /run.
    // The package's Tollimer is the test daemon and install.ini the agent
    // installer's (kAgentInstallIni).
    void UseTheMachine()
    {
        m_inMachine = true;
        {
            std::ifstream in(ZYN_SERVICE_DAEMON, std::ios::binary);
            std::ofstream(Contents() + "/MacOS/Tollimer", std::ios::binary | std::ios::trunc)
                << in.rdbuf();
        }
        ::chmod((Contents() + "/MacOS/Tollimer").c_str(), 0755);
        SetInstallIni(kAgentInstallIni);
    }
    // What the machine binds: the package and the program's libraries.
    std::vector<std::string> Bound() const
    {
        const std::string program = ZYN_GANTREL_PATH;
        return {m_dir.Path(), program.substr(0, program.rfind('/'))};
    }

    // The program outside any package: a link of the built one (with its
    // libraries) in a directory of the test, which stays in the program's
    // view wherever the build tree lies.
    std::string LooseProgram() const
    {
        const std::string directory = m_dir / "loose";
        struct stat status;
        if (::lstat((directory + "/Gantrel").c_str(), &status) != 0)
        {
            MakeDirectories(directory);
            LinkProgram(directory);
        }
        return directory + "/Gantrel";
    }

    const std::string& Dir() const { return m_dir.Path(); }
    std::string Contents() const { return m_dir / "Pkg/Contents"; }
    std::string Program() const { return Contents() + "/MacOS/Gantrel"; }
    std::string ConfigTemplates() const { return Contents() + "/Resources/ConfigTemplates"; }
    // The test's view of a fixed directory: "tmp", "opt", "etcopt", "varlib".
    std::string Root(const std::string& name) const { return m_dir / ("root/" + name); }
    std::string SetupLog() const
    {
        return (m_inMachine ? std::string("/tmp") : Root("tmp")) +
               "/Tarvik Backup Agent Setup Log.txt";
    }
    std::string ReadSetupLog() const { return ZynTest::ReadFile(SetupLog()); }

    void SetInstallIni(const std::string& text) const
    {
        ZynTest::WriteFile(ConfigTemplates() + "/install.ini", text);
    }
    void SetConfig(const std::string& text) const
    {
        ZynTest::WriteFile(ConfigTemplates() + "/config.ini", text);
    }

    // Starts the program in its own mount namespace with the arguments
    // after its path, the given environment (nothing else) and its output
    // in files. Returns its pid.
    pid_t Start(const std::vector<std::string>& arguments, std::vector<std::string> environment,
                const std::string& program = std::string()) const
    {
        std::vector<std::string> args{program.empty() ? Program() : program};
        args.insert(args.end(), arguments.begin(), arguments.end());
        for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "PATH"})
            if (const char* value = std::getenv(keep))
                environment.push_back(std::string(keep) + "=" + value);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : environment)
            envp.push_back(&e[0]);
        envp.push_back(nullptr);
        std::vector<std::pair<std::string, std::string>> binds;
        for (const auto& replaced : Replaced())
            binds.emplace_back(Root(replaced.first), replaced.second);
        const std::string out = OutputDirectory() + "/stdout";
        const std::string err = OutputDirectory() + "/stderr";
        const bool isolate = !m_inMachine;

        const pid_t pid = ::fork();
        if (pid < 0)
            throw std::runtime_error("fork failed");
        if (pid == 0)
        {
            if (isolate && (::unshare(CLONE_NEWNS) != 0 ||
                            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0))
                ::_exit(120);
            for (const auto& bind : binds)
                if (isolate && ::mount(bind.first.c_str(), bind.second.c_str(), nullptr, MS_BIND,
                                       nullptr) != 0)
                    ::_exit(121);
            const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int n = ::open("/dev/null", O_RDONLY);
            if (o < 0 || e < 0 || n < 0)
                ::_exit(122);
            ::dup2(n, 0);
            ::dup2(o, 1);
            ::dup2(e, 2);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(123);
        }
        return pid;
    }

    // Waits for the program (killing it after the time-out) and collects
    // its output.
    Result Wait(pid_t pid, std::chrono::seconds timeout = std::chrono::seconds(120)) const
    {
        Result result;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        for (;;)
        {
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid)
                break;
            if (std::chrono::steady_clock::now() > deadline)
            {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (WIFEXITED(status))
            result.status = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
        {
            result.signalled = true;
            result.status = 128 + WTERMSIG(status);
        }
        result.out = ZynTest::ReadFile(OutputDirectory() + "/stdout");
        result.err = ZynTest::ReadFile(OutputDirectory() + "/stderr");
        return result;
    }

    Result Run(const std::vector<std::string>& arguments,
               const std::vector<std::string>& environment = {},
               const std::string& program = std::string()) const
    {
        return Wait(Start(arguments, environment, program));
    }

private:
    std::string OutputDirectory() const { return m_inMachine ? std::string("/run") : m_dir.Path(); }

    // The places the program's namespace replaces, each with the name of
    // the test's directory that takes its place (see Root).
    static const std::vector<std::pair<std::string, std::string>>& Replaced()
    {
        static const std::vector<std::pair<std::string, std::string>> replaced{
            {"tmp", "/tmp"}, {"opt", "/opt"}, {"etcopt", "/etc/opt"}, {"varlib", "/var/lib"}};
        return replaced;
    }

    static bool SetBase()
    {
        // Below the working directory (the build tree: the program is
        // hard-linked from there), unless one of the replaced places holds
        // it: a checkout under /tmp would vanish from the program's view
        // with its package, its output and its libraries. /var/tmp is on the
        // same file system on most machines; elsewhere the files are copied.
        char cwd[4096];
        if (::getcwd(cwd, sizeof cwd) == nullptr)
            throw std::runtime_error("getcwd failed");
        const std::string here = cwd;
        bool covered = false;
        for (const auto& replaced : Replaced())
        {
            const std::string& place = replaced.second;
            covered =
                covered || here == place || here.compare(0, place.size() + 1, place + "/") == 0;
        }
        ::setenv("TMPDIR", covered ? "/var/tmp" : cwd, 1);
        return true;
    }

    // Makes to a hard link of from, or a copy (mode and content) when the
    // two lie on different file systems.
    static void LinkOrCopy(const std::string& from, const std::string& to)
    {
        if (::link(from.c_str(), to.c_str()) == 0)
            return;
        if (errno != EXDEV)
            throw std::runtime_error("cannot link " + from + ": " + std::string(strerror(errno)));
        struct stat status;
        if (::stat(from.c_str(), &status) != 0)
            throw std::runtime_error("cannot stat " + from);
        {
            std::ifstream in(from, std::ios::binary);
            std::ofstream out(to, std::ios::binary | std::ios::trunc);
            out << in.rdbuf();
            if (!in || !out.flush())
                throw std::runtime_error("cannot copy " + from + " to " + to);
        }
        ::chmod(to.c_str(), status.st_mode & 07777);
    }

    // The program itself (its own path must lie in the package) and the
    // libraries beside it, which it finds beside itself: linked or copied,
    // not symbolic links, since the build tree may be out of the program's
    // view.
    static void LinkProgram(const std::string& directory)
    {
        const std::string program = ZYN_GANTREL_PATH;
        const std::string bin = program.substr(0, program.rfind('/'));
        LinkOrCopy(program, directory + "/Gantrel");
        DIR* dir = ::opendir(bin.c_str());
        if (dir == nullptr)
            throw std::runtime_error("cannot list " + bin);
        std::vector<std::string> libraries;
        while (const dirent* entry = ::readdir(dir))
        {
            const std::string name = entry->d_name;
            if (name.size() > 3 && name.find(".so") != std::string::npos)
                libraries.push_back(name);
        }
        ::closedir(dir);
        for (const std::string& name : libraries)
            LinkOrCopy(bin + "/" + name, directory + "/" + name);
    }

    // SetBase runs before the directory is made.
    bool m_baseSet;
    ZynTest::TempDir m_dir;
    bool m_inMachine = false;
};

// Runs body (after prepare, when given) in the overlay machine. The checks
// made there are reported by the machine's process (on the shared standard
// output) and fail the step's status, which is checked here.
// The body's report (what it writes to the stream) comes back in the
// outcome.
inline ZynTest::OverlayMachine::Outcome
RunInMachineWithReport(const std::function<void(std::ostream&)>& body,
                       const std::function<void(std::ostream&)>& prepare,
                       const ZynTest::OverlayMachine::Options& options)
{
    const auto step = [](const std::function<void(std::ostream&)>& function) {
        return [&function](std::ostream& report) {
            // Only what fails in this process counts.
            const ::testing::TestResult& result =
                *::testing::UnitTest::GetInstance()->current_test_info()->result();
            const int before = result.total_part_count();
            function(report);
            std::fflush(nullptr);
            for (int i = before; i < result.total_part_count(); ++i)
                if (result.GetTestPartResult(i).failed())
                    return 1;
            return 0;
        };
    };
    const auto outcome = ZynTest::OverlayMachine::Run(
        prepare ? ZynTest::OverlayMachine::Step(step(prepare)) : nullptr, step(body), options);
    // The report without its pictures (base64 lines of "shot" and
    // "picture"), which tell a reader nothing.
    std::string said;
    std::istringstream lines(outcome.report);
    for (std::string line; std::getline(lines, line);)
        if (line.compare(0, 5, "shot ") != 0 && line.compare(0, 8, "picture ") != 0)
            said += line + "\n";
    EXPECT_EQ("", outcome.setupError);
    EXPECT_EQ(0, outcome.prepareStatus) << "see the failures above " << said;
    EXPECT_EQ(0, outcome.bodyStatus) << "see the failures above " << said;
    return outcome;
}

inline ZynTest::OverlayMachine::Outcome
RunInMachine(const std::function<void()>& body, const std::function<void()>& prepare,
             const ZynTest::OverlayMachine::Options& options)
{
    return RunInMachineWithReport(
        [&body](std::ostream&) { body(); },
        prepare ? std::function<void(std::ostream&)>([&prepare](std::ostream&) { prepare(); })
                : nullptr,
        options);
}

// Whether a file exists (without following a last link).
inline bool Exists(const std::string& path)
{
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0;
}

// Every entry below directory with its type, mode, owner, size and content,
// one line each, in name order: two listings are equal when the trees are.
inline std::string Listing(const std::string& directory)
{
    std::vector<std::string> args{"/usr/bin/find", directory, "-printf", "%P|%y %m %u %s\\n"};
    std::string text;
    const std::string out = directory + "/../listing.txt";
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(o, 1);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    text = ZynTest::ReadFile(out);
    ::unlink(out.c_str());
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    for (std::string::size_type end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1)
        lines.push_back(text.substr(start, end - start));
    std::sort(lines.begin(), lines.end());
    std::string sorted;
    for (const auto& line : lines)
    {
        sorted += line;
        const std::string path = directory + "/" + line.substr(0, line.find('|'));
        struct stat status2;
        if (::lstat(path.c_str(), &status2) == 0 && S_ISREG(status2.st_mode))
            sorted += " " + ZynTest::ReadFile(path);
        sorted += "\n";
    }
    return sorted;
}

// A throw-away system user, removed again with its sudoers drop-in, also
// when the test fails.
class ThrowAwayUser
{
public:
    // rule: the sudoers rule's right-hand side for the program, or empty for
    // none.
    ThrowAwayUser(const std::string& stem, const std::string& rule)
        : m_name(stem + std::to_string(::getpid()))
        , m_dropIn("/etc/sudoers.d/gantreltest-" + m_name)
    {
        // Another test may hold the user database's lock for a moment.
        for (int attempt = 0;; ++attempt)
        {
            if (ZynTest::RunProgram({"/usr/sbin/useradd", "--system", "--no-create-home", "--shell",
                                     "/usr/sbin/nologin", m_name})
                    .exitStatus == 0)
                break;
            if (attempt == 50)
                throw std::runtime_error("useradd failed");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        m_made = true;
        const passwd* entry = ::getpwnam(m_name.c_str());
        if (entry == nullptr)
            throw std::runtime_error("no passwd entry for " + m_name);
        m_uid = entry->pw_uid;
        m_gid = entry->pw_gid;
        if (!rule.empty())
        {
            std::ofstream(m_dropIn) << m_name << " " << rule << "\n";
            ::chmod(m_dropIn.c_str(), 0440);
            if (ZynTest::RunProgram({"/usr/sbin/visudo", "-c", "-q", "-f", m_dropIn}).exitStatus !=
                0)
                throw std::runtime_error("the sudoers drop-in does not parse");
        }
    }
    ThrowAwayUser(const ThrowAwayUser&) = delete;
    ThrowAwayUser& operator=(const ThrowAwayUser&) = delete;
    ~ThrowAwayUser()
    {
        ::unlink(m_dropIn.c_str());
        // sudo may still be ending after the program it started.
        for (int attempt = 0; m_made && attempt < 100; ++attempt)
        {
            if (ZynTest::RunProgram({"/usr/sbin/userdel", m_name}).exitStatus == 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    void SetPassword(const std::string& password) const
    {
        if (ZynTest::RunProgram({"/usr/sbin/chpasswd"}, m_name + ":" + password + "\n")
                .exitStatus != 0)
            throw std::runtime_error("chpasswd failed");
    }

    // setpriv's arguments that run what follows as this user.
    std::vector<std::string> As() const
    {
        return {"--reuid=" + std::to_string(m_uid), "--regid=" + std::to_string(m_gid),
                "--clear-groups", "--"};
    }

private:
    std::string m_name;
    std::string m_dropIn;
    bool m_made = false;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
};

} // namespace GantrelTest
