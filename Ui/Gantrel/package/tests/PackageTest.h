#pragma once

// Shared pieces of the setup package's tests: the built package, its
// trailer, making changed packages, and running a program with its output
// and error together.

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Zyn/Exception/ErrorCodes.h"
#include "ZynTest/FreePort.h"
#include "ZynTest/MountKeeping.h"
#include "ZynTest/OverlayMachine.h"
#include "ZynTest/RunProgram.h"

namespace PackageTest
{

const std::string kPackageDir = TARVIK_PACKAGE_DIR;
const std::string kBundleName = "Tarvik Backup Agent.app";
const std::string kBundle = kPackageDir + "/" + kBundleName;
const std::string kSingle = kPackageDir + "/tarvik-agent-setup";
const std::string kArchive = kPackageDir + "/bundle.tar.gz";
const std::string kLauncher = kPackageDir + "/SetupLauncher";
const std::string kMakePackage = TARVIK_MAKE_PACKAGE;
const std::string kTrailerMagic = "TARVIK-SETUP-01\n";

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::string& data, mode_t mode = 0644)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
    out.close();
    if (!out || ::chmod(path.c_str(), mode) != 0)
        throw std::runtime_error("cannot write " + path);
}

struct Trailer
{
    bool found = false;
    uint64_t offset = 0;
    uint64_t length = 0;
};

inline Trailer ReadTrailer(const std::string& file)
{
    Trailer trailer;
    if (file.size() < 32 || file.compare(file.size() - 32, 16, kTrailerMagic) != 0)
        return trailer;
    const unsigned char* bytes =
        reinterpret_cast<const unsigned char*>(file.data() + file.size() - 16);
    for (int i = 7; i >= 0; --i)
    {
        trailer.offset = (trailer.offset << 8) | bytes[i];
        trailer.length = (trailer.length << 8) | bytes[8 + i];
    }
    trailer.found = true;
    return trailer;
}

// Packs the bundle directory into out (bundle.tar.gz and tarvik-agent-setup)
// with the built launcher.
inline void Pack(const std::string& bundle, const std::string& out)
{
    const ZynTest::ProgramResult result =
        ZynTest::RunProgram({ZynTest::PythonProgram(), kMakePackage, "pack", "--bundle", bundle,
                             "--launcher", kLauncher, "--out", out});
    if (result.exitStatus != 0)
        throw std::runtime_error("make_package.py pack failed");
}

// A small bundle below dir whose Gantrel is the given shell script: for the
// launcher's own tests, which need no agent.
inline std::string MakeStandInBundle(const std::string& dir, const std::string& script)
{
    const std::string bundle = dir + "/" + kBundleName;
    for (const std::string& d : {bundle, bundle + "/Contents", bundle + "/Contents/MacOS"})
        if (::mkdir(d.c_str(), 0755) != 0 && errno != EEXIST)
            throw std::runtime_error("cannot make " + d);
    WriteFile(bundle + "/Contents/Info.plist", ReadFile(kBundle + "/Contents/Info.plist"));
    WriteFile(bundle + "/Contents/MacOS/Gantrel", script, 0755);
    return bundle;
}

struct Result
{
    int status = -1;
    std::string output;
};

// Starts argv with exactly environment in a new session, its standard
// input /dev/null and its output and errors on output (-1: /dev/null).
// Returns its pid.
inline pid_t StartInSession(const std::vector<std::string>& argv,
                            const std::vector<std::string>& environment, int output = -1)
{
    std::vector<std::string> args = argv, env = environment;
    std::vector<char*> argp, envp;
    for (std::string& a : args)
        argp.push_back(&a[0]);
    argp.push_back(nullptr);
    for (std::string& e : env)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        ::setsid();
        const int null = ::open("/dev/null", O_RDWR);
        const int out = output >= 0 ? output : null;
        ::dup2(null, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execve(argp[0], argp.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

// Runs argv with the environment given (nothing else) and no controlling
// terminal (a new session); standard output and error together.
inline Result RunDetached(const std::vector<std::string>& argv,
                          const std::vector<std::string>& environment)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    const pid_t pid = StartInSession(argv, environment, fds[1]);
    ::close(fds[1]);
    Result result;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;)
    {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        result.output.append(buffer, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    result.status = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    return result;
}

// Every entry below root, relative, with its description (type, mode,
// owner, content digest).
inline void Describe(const std::string& root, const std::string& relative,
                     std::map<std::string, std::string>& entries)
{
    const std::string path = relative.empty() ? root : root + "/" + relative;
    const std::string description = ZynTest::DescribeEntry(path);
    entries[relative.empty() ? "." : relative] = description;
    if (description.rfind("dir ", 0) != 0)
        return;
    DIR* directory = ::opendir(path.c_str());
    if (directory == nullptr)
        return;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(directory))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
    ::closedir(directory);
    for (const std::string& name : names)
        Describe(root, relative.empty() ? name : relative + "/" + name, entries);
}

// Every entry below root with its description, keyed by relative path.
inline std::map<std::string, std::string> TreeEntries(const std::string& root)
{
    std::map<std::string, std::string> entries;
    Describe(root, "", entries);
    return entries;
}

inline bool Exists(const std::string& path)
{
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0;
}

// The installed machine: where the package puts the agent and its service.
const std::string kInstalled = "/opt/Tarvik Backup Agent.app";
const std::string kConfigDir = "/etc/opt/Tarvik Backup Agent/config";
const std::string kService = "com.tarvik.backup.tollimer";
const std::string kPidFile = "/run/qov/" + kService + ".pid";
const std::string kDefinition = "/etc/qov/services/" + kService + ".service";
const std::string kIniPath = "/Contents/Resources/ConfigTemplates/install.ini";
const std::string kSetupLog = "/tmp/Tarvik Backup Agent Setup Log.txt";
const std::string kAppliance = kPackageDir + "/appliance";
const std::vector<std::string> kSystemEnvironment{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};

inline std::string Exe(long pid)
{
    char target[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// The agent's pid once its service's backend reports it running, waiting up
// to attempts times 50 ms; 0 when it does not run.
inline long AgentPid(int attempts = 600)
{
    for (int attempt = 0; attempt < attempts; ++attempt)
    {
        const Result status = RunDetached(
            {"/usr/sbin/start-stop-daemon", "--status", "--pidfile", kPidFile}, kSystemEnvironment);
        // The pid file may go between the status and the read (the agent
        // restarting): that counts as not running yet.
        if (status.status == 0)
        {
            std::ifstream in(kPidFile);
            long pid = 0;
            if (in >> pid && pid > 0)
                return pid;
        }
        if (attempt + 1 < attempts)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
}

// The agent's config.ini before the install, with a port of the machine's
// own (the machines of parallel tests share the network).
inline int PrepareAgentPort(int port)
{
    if (ZynTest::RunProgram({"mkdir", "-p", kConfigDir}).exitStatus != 0)
        return 1;
    WriteFile(kConfigDir + "/config.ini", "[configuration]\nport=" + std::to_string(port) + "\n");
    return 0;
}

// Makes the installed agent's [installControl] buildNumber 300020, so the
// built package upgrades it.
inline void MarkInstalledAsOlderBuild()
{
    ZynTest::RunPython("import re, sys\n"
                       "p = sys.argv[1]\n"
                       "t = open(p).read()\n"
                       "open(p, 'w').write(re.sub(r'(?m)^(buildNumber\\s*=\\s*)300021',"
                       " r'\\g<1>300020', t))\n",
                       "", {kConfigDir + "/config.ini"});
}

// Waits until the agent has written its key pair (at its first start).
inline void WaitForKeyPair()
{
    for (int attempt = 0; attempt < 400 && !Exists(kConfigDir + "/noauth_ecdsa.key"); ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// Waits until the agent has written its key pair and takes connections on
// the port: it writes the pair just before it listens, so a peer that only
// waits for the key can still be refused. False after some 20 seconds.
inline bool WaitForAgentListening(int port)
{
    WaitForKeyPair();
    return ZynTest::WaitForLoopbackListener(static_cast<unsigned short>(port), 400,
                                            std::chrono::milliseconds(50));
}

// The rule lines of a section of the built install.ini.
inline std::vector<std::string> SectionRules(const std::string& section)
{
    std::vector<std::string> rules;
    bool inside = false;
    for (const std::string& line : ZynTest::Lines(ReadFile(kBundle + kIniPath)))
    {
        if (line.empty() || line[0] == ';')
            continue;
        if (line[0] == '[')
            inside = line == "[" + section + "]";
        else if (inside)
            rules.push_back(line);
    }
    return rules;
}

// The built install.ini with a failing rule after rule `after` of section.
inline std::string IniWithFailure(const std::string& section, size_t after)
{
    std::string text;
    bool inside = false;
    size_t index = 0;
    for (const std::string& line : ZynTest::Lines(ReadFile(kBundle + kIniPath)))
    {
        text += line + "\n";
        if (!line.empty() && line[0] == '[')
        {
            inside = line == "[" + section + "]";
            continue;
        }
        if (inside && !line.empty() && line[0] != ';' && index++ == after)
            text += "process=start,/bin/false\n";
    }
    return text;
}

// A bundle beside the built one (in the build tree, which the tests bind
// into their machines): the built files linked or copied, then changed.
class ChangedBundle
{
public:
    // With link, the built files are hard links (nothing may write them).
    explicit ChangedBundle(bool link)
    {
        std::string pattern = kPackageDir + "/changed-XXXXXX";
        if (::mkdtemp(&pattern[0]) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        m_dir = pattern;
        ::chmod(m_dir.c_str(), 0755);
        m_bundle = m_dir + "/" + kBundleName;
        if (ZynTest::RunProgram({"cp", link ? "-al" : "-a", kBundle, m_bundle}).exitStatus != 0)
            throw std::runtime_error("cp failed");
    }
    ~ChangedBundle() { ZynTest::RunProgram({"rm", "-rf", m_dir}); }
    ChangedBundle(const ChangedBundle&) = delete;
    ChangedBundle& operator=(const ChangedBundle&) = delete;

    // Replaces a file of the bundle (a new inode, so links stay unchanged).
    void Replace(const std::string& relative, const std::string& data) const
    {
        ::unlink((m_bundle + relative).c_str());
        WriteFile(m_bundle + relative, data);
    }
    void ChangeLicence() const
    {
        Replace("/Contents/Resources/resource/license_eng.htm",
                "<html><body><p>The licence of the next build.</p></body></html>\n");
    }
    // Packs the bundle into the single file beside it; its path.
    std::string Pack() const
    {
        PackageTest::Pack(m_bundle, m_dir);
        return m_dir + "/tarvik-agent-setup";
    }
    const std::string& Bundle() const { return m_bundle; }
    std::string Gantrel() const { return m_bundle + "/Contents/MacOS/Gantrel"; }

private:
    std::string m_dir;
    std::string m_bundle;
};

// Running out of room in a fresh install. tmpfs charges whole pages and
// directories take none, so the upper layer's room is counted exactly: what
// the writes before a position take, plus half of its own pages.
constexpr unsigned long long kPage = 4096;
const std::string kFiller = "/var/tmp/room-filler";
const std::string kOutOfRoom = "status=" + std::to_string(Zyn::ZYNERR_OUT_OF_DISK_SPACE) + "\n";

inline unsigned long long Pages(unsigned long long bytes)
{
    return (bytes + kPage - 1) / kPage;
}

struct RoomPosition
{
    std::string name;
    // The rule's text in the setup log.
    std::string rule;
    // The bytes the upper layer must give the writes before this one.
    unsigned long long before = 0;
    unsigned long long size = 0;
};

inline void PrintTo(const RoomPosition& position, std::ostream* out)
{
    *out << position.name;
}

// The copies of [install] in rule order, with their sources' sizes, then the
// service definition and config.ini (one page each).
inline std::vector<RoomPosition> RoomPositions()
{
    std::vector<RoomPosition> positions;
    // The setup lock and the run's journal take a page each before the
    // first copy.
    unsigned long long before = 2 * kPage;
    for (const std::string& rule : SectionRules("install"))
    {
        if (rule.compare(0, 10, "file=copy,") != 0)
            continue;
        std::vector<std::string> fields;
        std::istringstream line(rule.substr(10));
        for (std::string field; std::getline(line, field, ',');)
            fields.push_back(field);
        const std::string folder = fields.at(1).substr(std::string("$pathAppRoot$").size());
        struct stat status;
        if (::stat((kBundle + folder + "/" + fields[0]).c_str(), &status) != 0)
            throw std::runtime_error("no source for " + rule);
        RoomPosition position;
        position.name = folder + "/" + fields[0];
        position.rule = "Copy " + fields[0] + " to " + kInstalled + folder;
        position.before = before;
        position.size = static_cast<unsigned long long>(status.st_size);
        before += Pages(position.size) * kPage;
        positions.push_back(position);
    }
    positions.push_back({"service definition", "Install " + kService, before, 1});
    positions.push_back(
        {"config.ini",
         kConfigDir + "/config.ini put [installControl] installedVersion = ", before + kPage, 1});
    return positions;
}

inline size_t CopyCount(const std::vector<RoomPosition>& positions)
{
    return positions.size() - 2;
}

// The agent's state directory as a first setup run makes it. A run keeps its
// database below it whatever else it rolls back, so a machine comparison
// that starts without it would see it appear; made before the run, the
// comparison no longer depends on whether the real machine has it.
inline int MakeStateDirectory(std::ostream& report)
{
    if (::mkdir("/var/lib/qov", 0755) != 0 && errno != EEXIST)
    {
        report << "mkdir /var/lib/qov: " << std::strerror(errno) << "\n";
        return 1;
    }
    return ::chmod("/var/lib/qov", 0755) == 0 ? 0 : 1;
}

// Takes one page of the upper layer, so that no room at all can be asked of
// the machine (its 0 means unlimited).
inline int TakeAPage(std::ostream&)
{
    WriteFile(kFiller, std::string(kPage, 'x'));
    return 0;
}

inline ZynTest::OverlayMachine::Options FreshInstallOptions(unsigned long long room)
{
    ZynTest::OverlayMachine::Options options;
    options.boundPaths = {kPackageDir};
    options.fixedPaths = {"/opt", "/etc/opt", "/etc/qov", "/run/qov", "/var/lib/qov"};
    options.ignoredPaths = {kSetupLog, "/var/lib/qov/database", kFiller};
    options.bodyRoom = room;
    return options;
}

// Mounts a file system of its own on /tmp (in a machine). A build tree below
// /tmp would vanish under it with the package: the package is then bound
// back at its own path, read-only as the machine binds it. False, with the
// reason in report, when that fails.
inline bool MountOwnTmp(std::ostream& report)
{
    const std::string failure = ZynTest::MountTmpfsKeeping("/tmp", "mode=1777", {kPackageDir});
    if (!failure.empty())
        report << failure << "\n";
    return failure.empty();
}

// A fresh install from the built bundle with room running out at position;
// the report is kOutOfRoom when it failed there with the copy's error,
// else what happened (with timed, the install's time follows, "seconds=").
inline ZynTest::OverlayMachine::Outcome RunOutOfRoom(const RoomPosition& position,
                                                     bool timed = false)
{
    return ZynTest::OverlayMachine::Run(
        [&](std::ostream& report) {
            // The setup log's own file system.
            return MountOwnTmp(report) && MakeStateDirectory(report) == 0 ? 0 : 1;
        },
        [&](std::ostream& report) {
            TakeAPage(report);
            const auto start = std::chrono::steady_clock::now();
            const Result result =
                RunDetached({kBundle + "/Contents/MacOS/Gantrel", "-silent=Yes", "-install=Yes"},
                            kSystemEnvironment);
            const auto end = std::chrono::steady_clock::now();
            report << "status=" << result.status << "\n";
            const std::string log = Exists(kSetupLog) ? ReadFile(kSetupLog) : std::string();
            const size_t failed = log.find("Failed to execute rule '");
            if (failed == std::string::npos)
                report << "no failed rule in the setup log\n";
            else if (log.compare(failed + 24, position.rule.size(), position.rule) != 0)
                report << log.substr(failed, log.find('\n', failed) - failed) << "\n";
            if (timed)
                report << "seconds=" << std::chrono::duration<double>(end - start).count() << "\n";
            return 0;
        },
        FreshInstallOptions(kPage + position.before + Pages(position.size) / 2 * kPage));
}

} // namespace PackageTest
