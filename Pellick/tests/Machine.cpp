// The agent installer on a throw-away copy of this machine (the overlay
// machine): detection of an installed agent at the fixed paths, the service
// rule with the pid-file backend, and a full upgrade that fails after every
// rule in turn, runs out of room at every copy in turn, or is killed after
// every entry of its journal in turn, leaving the machine byte for byte as it
// was (or, killed, as the next run's recovery and a complete run leave it).

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Ostrel/Core/YJournal.h"
#include "TestPellick.h"
#include "Zyn/Exception/ErrorCodes.h"
#include "ZynTest/OverlayMachine.h"
#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"
#include "zovIzizod/Util/Unix/Linux/ServiceBackends.h"
#include "zovIzizod/Util/YServiceManager.h"

namespace
{
using namespace PellickTest;
using Zyn::YString;
using Zyn::Time::YDuration;
using ZynTest::OverlayMachine;

const std::string kBundle = "/opt/Tarvik Backup Agent.app";
const std::string kConfigDir = "/etc/opt/Tarvik Backup Agent/config";
const char* const kService = "com.tarvik.backup.tollimer";

// The directory holding the test daemon (the build tree), bound into the
// machine wherever it lives.
std::string DaemonDirectory()
{
    const std::string daemon = ZYN_SERVICE_DAEMON;
    return daemon.substr(0, daemon.rfind('/'));
}

void MakeDirs(const std::string& path)
{
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        ::mkdir(path.substr(0, at).c_str(), 0755);
    ::mkdir(path.c_str(), 0755);
}

void CopyFile(const std::string& from, const std::string& to, mode_t mode)
{
    std::ifstream in(from, std::ios::binary);
    std::ofstream(to, std::ios::binary) << in.rdbuf();
    ::chmod(to.c_str(), mode);
}

std::string Exe(long pid)
{
    char buffer[4096];
    const ssize_t n =
        ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

long PidOf(const std::string& service)
{
    return std::atol(ReadFile("/run/qov/" + service + ".pid").c_str());
}

YDuration Seconds(unsigned long long n)
{
    return YDuration(n * 1000000000ull);
}

std::string Join(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

TEST(PellickMachine, DetectionAtTheFixedPaths)
{
    const struct
    {
        const char* name;
        const char* bundle; // "dir", "link" or ""
        const char* config; // config.ini's text, or null for none
        const char* expected;
    } cases[] = {
        {"no bundle", "", "[installControl]\ninstalledVersion=6.5\nbuildNumber=1\n", "installed=0"},
        {"no config.ini", "dir", nullptr, "installed=0"},
        {"no section", "dir", "[other]\ninstalledVersion=6.5\n", "installed=0"},
        {"unknown", "dir", "[installControl]\ninstalledVersion=unknown\nbuildNumber=7\n",
         "installed=0"},
        {"Unknown", "dir", "[installControl]\ninstalledVersion=Unknown\nbuildNumber=7\n",
         "installed=1 version=Unknown build=7 targetVerInfo=Unknown-7 root=/opt/Tarvik Backup "
         "Agent.app"},
        {"empty version", "dir", "[INSTALLCONTROL]\nInstalledVersion=\nbuildnumber=300021\n",
         "installed=1 version= build=300021 targetVerInfo=-300021 root=/opt/Tarvik Backup "
         "Agent.app"},
        {"hexadecimal", "dir", "[installControl]\ninstalledVersion=6.5\nbuildNumber=0x493f5\n",
         "installed=1 version=6.5 build=300021 targetVerInfo=6.5-300021 root=/opt/Tarvik Backup "
         "Agent.app"},
        {"blanks", "dir", "[installControl]\ninstalledVersion=6.5\nbuildNumber= 300021 \n",
         "installed=1 version=6.5 build=300021 targetVerInfo=6.5-300021 root=/opt/Tarvik Backup "
         "Agent.app"},
        {"no build", "dir", "[installControl]\ninstalledVersion=6.5\n",
         "installed=1 version=6.5 build=0 targetVerInfo=6.5-0 root=/opt/Tarvik Backup Agent.app"},
        {"letters", "dir", "[installControl]\ninstalledVersion=6.5\nbuildNumber=abc\n",
         "installed=0"},
        {"link at the bundle", "link", "[installControl]\ninstalledVersion=6.5\nbuildNumber=2\n",
         "installed=1 version=6.5 build=2 targetVerInfo=6.5-2 root=/opt/Tarvik Backup Agent.app"},
    };
    ZynTest::TempDir package;
    OverlayMachine::Options options;
    options.boundPaths = {package.Path(), DaemonDirectory()};
    const auto outcome = OverlayMachine::Run(
        nullptr,
        [&](std::ostream& report) {
            for (const auto& c : cases)
            {
                ZynTest::RunProgram({"rm", "-rf", kBundle, "/etc/opt/Tarvik Backup Agent"});
                if (std::string(c.bundle) == "dir")
                    MakeDirs(kBundle);
                else if (std::string(c.bundle) == "link")
                    ::symlink("/nowhere/agent", kBundle.c_str());
                if (c.config != nullptr)
                {
                    MakeDirs(kConfigDir);
                    WriteFile(kConfigDir + "/config.ini", c.config);
                }
                YTestPellick installer(package.Path());
                report << c.name << ": installed=" << installer.Installed();
                if (installer.Installed())
                {
                    report << " version=" << installer.InstalledVersion()
                           << " build=" << installer.InstalledBuild()
                           << " targetVerInfo=" << installer.ExpandMacros("$targetVerInfo$")
                           << " root=" << installer.ExpandMacros("$pathTargetAppRoot$");
                }
                const auto error = ZynTest::CatchYError([&] {
                    Zyn::File::YPath path{YString()};
                    YString version;
                    unsigned int build = 0;
                    installer.GetInstalledProductInformation(path, version, build);
                });
                report << " error=" << error.code << "\n";
                // The default path never depends on what is there.
                if (installer.GetDefaultProductPath().AsUnixPath() != kBundle)
                    report << "wrong default path\n";
            }
            return 0;
        },
        options);
    ASSERT_EQ(outcome.setupError, "");
    EXPECT_EQ(outcome.bodyStatus, 0) << outcome.report;
    std::string expected;
    for (const auto& c : cases)
    {
        const std::string line = std::string(c.name) + ": " + c.expected;
        const bool installed = line.find("installed=1") != std::string::npos;
        // Not installed: 194 (a parse failure of the build number: 126).
        expected += line + " error=" +
                    (installed                          ? "0"
                     : std::string(c.name) == "letters" ? "126"
                                                        : "194") +
                    "\n";
    }
    EXPECT_EQ(outcome.report, expected);
}

// The package of the upgrade test: the new agent's files and install.ini.
struct Package
{
    ZynTest::TempDir dir;
    std::string root = dir.Path();
    std::string bin = root + "/Contents/MacOS";
    std::string resource = root + "/Contents/Resources/resource";
    std::string config = root + "/Contents/Resources/ConfigTemplates";

    Package()
    {
        MakeDirs(bin);
        MakeDirs(resource);
        MakeDirs(config);
        CopyFile(ZYN_SERVICE_DAEMON, bin + "/Tollimer", 0755);
        // Big enough that running out of room halfway is far from any slack.
        WriteFile(resource + "/big1.bin", std::string(1 << 20, 'a'), 0644);
        WriteFile(resource + "/big2.bin", std::string(3 << 19, 'b'), 0600);
        WriteFile(resource + "/readme.txt", std::string(300000, 'r'), 0640);
        ::setxattr((resource + "/readme.txt").c_str(), "user.origin", "package", 7, 0);
    }
    static std::vector<std::string> Rules()
    {
        return {
            "service=stop,$serviceName$",
            "service=remove,com.tarvik.backup.legacy",
            "existingfile=move,$pathTargetAppRoot$,/var/lib/qov/previous agent",
            "directory=create,$pathTargetBinRoot$",
            "file=copy,Tollimer,$pathBinRoot$,$pathTargetBinRoot$",
            "file=copy,big1.bin,$pathResource$,$pathTargetResource$",
            "file=copy,readme.txt,$pathResource$,$pathTargetConfig$",
            "file=delete,obsolete.txt,$pathTargetConfig$",
            "file=deferdelete,old.log,/var/log/tarvik",
            "directory=create,$pathTargetDatabase$/blobs",
            "directory=deferdelete,/var/lib/qov/empty-old",
            "file=copy,big2.bin,$pathResource$,$pathTargetDatabase$/blobs",
            "profile=put,$pathTargetConfig$/config.ini,installControl,installedVersion,"
            "$verInfoWithoutBuild$",
            "profile=put,$pathTargetConfig$/config.ini,installControl,buildNumber,$buildNumber$",
            "symlink=create,$pathTargetBinRoot$/$execName$,/usr/local/bin/tollimer",
            "service=install,$serviceName$,$product$,root,$pathTargetBinRoot$/$execName$",
            "service=start,$serviceName$",
        };
    }
    // The copies in rule order, with their sizes.
    std::vector<std::pair<std::string, unsigned long long>> Copies() const
    {
        return {{bin + "/Tollimer", Size(bin + "/Tollimer")},
                {resource + "/big1.bin", Size(resource + "/big1.bin")},
                {resource + "/readme.txt", Size(resource + "/readme.txt")},
                {resource + "/big2.bin", Size(resource + "/big2.bin")}};
    }
    static unsigned long long Size(const std::string& path)
    {
        struct stat status;
        return ::stat(path.c_str(), &status) == 0 ? static_cast<unsigned long long>(status.st_size)
                                                  : 0;
    }
};

// The machine an upgrade starts from: the old agent installed and running,
// a legacy service running, files the install replaces or deletes.
int PrepareInstalledAgent(std::ostream& report)
{
    MakeDirs(kBundle + "/Contents/MacOS");
    CopyFile(ZYN_SERVICE_DAEMON, kBundle + "/Contents/MacOS/Tollimer", 0755);
    CopyFile(ZYN_SERVICE_DAEMON, kBundle + "/Contents/MacOS/Legacy", 0755);
    MakeDirs(kConfigDir);
    WriteFile(kConfigDir + "/config.ini",
              "[installControl]\ninstalledVersion=6.5.00-rel\nbuildNumber=200100\n"
              "[settings]\nport=4100 ; kept\n");
    WriteFile(kConfigDir + "/readme.txt", "old readme", 0600);
    ::setxattr((kConfigDir + "/readme.txt").c_str(), "user.origin", "old", 3, 0);
    WriteFile(kConfigDir + "/obsolete.txt", "obsolete");
    MakeDirs("/var/log/tarvik");
    WriteFile("/var/log/tarvik/old.log", "old log");
    MakeDirs("/var/lib/qov/database");
    MakeDirs("/var/lib/qov/empty-old");
    MakeDirs("/usr/local/bin");
    WriteFile("/usr/local/bin/tollimer", "#!/bin/sh\n", 0755);

    Backup::Util::YServiceManager manager;
    manager.InstallService(kService, "Tarvik Backup Agent 6.5", "root",
                           Zyn::File::YPath(YString(kBundle + "/Contents/MacOS/Tollimer")), {},
                           Seconds(10));
    manager.StartService(kService, Seconds(10));
    manager.InstallService("com.tarvik.backup.legacy", "Legacy", "root",
                           Zyn::File::YPath(YString(kBundle + "/Contents/MacOS/Legacy")), {},
                           Seconds(10));
    manager.StartService("com.tarvik.backup.legacy", Seconds(10));
    report << "";
    return 0;
}

// Runs the upgrade from the rule file; reports the run's error and which
// services run which program.
int RunUpgrade(const Package& package, const std::vector<std::string>& rules, std::ostream& report,
               const std::string& journal = std::string())
{
    std::string ini = "[install]\n";
    for (const std::string& rule : rules)
        ini += rule + "\n";
    WriteFile("/run/install.ini", ini);
    YTestPellick installer(package.root);
    if (!journal.empty())
        installer.SetJournalPath(Zyn::File::YPath(YString(journal)));
    installer.LoadConfig(Zyn::File::YPath(YString("/run/install.ini")));
    installer.DoInstall(Zyn::Install::MODE_UPGRADE);
    const auto error = ZynTest::CatchYError([&] { installer.GetInstallerThread().Join(); });
    report << "error=" << error.code << "\n";
    Backup::Util::YServiceManager manager;
    for (const char* service : {kService, "com.tarvik.backup.legacy"})
        report << service << " "
               << (manager.ServiceExists(service) && manager.IsServiceRunning(service)
                       ? Exe(PidOf(service))
                       : std::string("stopped"))
               << "\n";
    return 0;
}

OverlayMachine::Options UpgradeOptions(const Package& package)
{
    OverlayMachine::Options options;
    options.boundPaths = {package.root, DaemonDirectory()};
    options.fixedPaths = {"/opt",         "/etc/opt",        "/etc/qov",
                          "/var/lib/qov", "/var/log/tarvik", "/usr/local/bin"};
    return options;
}

const std::vector<std::string> kFixedPaths = {"/opt",         "/etc/opt",        "/etc/qov",
                                              "/var/lib/qov", "/var/log/tarvik", "/usr/local/bin"};
const std::string kJournal = "/var/lib/qov/setup.journal";

bool Under(const std::string& path, const std::string& root)
{
    return path.compare(0, root.size(), root) == 0 &&
           (path.size() == root.size() || path[root.size()] == '/');
}

// Every entry below the paths, described. /opt and /usr/local/bin hold the
// machine's other programs too: there only the agent's bundle and its link
// are read, and the other files are described by their size.
void Describe(const std::string& path, std::map<std::string, std::string>& tree)
{
    const bool others = (Under(path, "/opt") || Under(path, "/usr/local/bin")) &&
                        !Under(path, kBundle) && path != "/usr/local/bin/tollimer";
    tree[path] = ZynTest::DescribeEntry(path, others ? ZynTest::FileContent::Untouched
                                                     : ZynTest::FileContent::Digest);
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        return;
    DIR* directory = ::opendir(path.c_str());
    if (directory == nullptr)
        return;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(directory))
        if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
            names.push_back(entry->d_name);
    ::closedir(directory);
    for (const std::string& name : names)
        Describe(path + "/" + name, tree);
}

std::map<std::string, std::string> Tree()
{
    std::map<std::string, std::string> tree;
    for (const std::string& path : kFixedPaths)
        Describe(path, tree);
    return tree;
}

// "path: before => after" for each path that differs.
std::string Differences(const std::map<std::string, std::string>& before,
                        const std::map<std::string, std::string>& after)
{
    std::map<std::string, std::pair<std::string, std::string>> all;
    for (const auto& entry : before)
        all[entry.first] = {entry.second, "absent"};
    for (const auto& entry : after)
    {
        if (all.count(entry.first) == 0)
            all[entry.first].first = "absent";
        all[entry.first].second = entry.second;
    }
    std::string text;
    for (const auto& entry : all)
        if (entry.second.first != entry.second.second)
            text += entry.first + ": " + entry.second.first + " => " + entry.second.second + "\n";
    return text;
}

size_t s_killAt = 0;
// The kind of each entry the journal was given, in order.
std::string s_kinds;

void RecordKind(size_t)
{
    const std::vector<std::string> lines = ZynTest::Lines(ReadFile(kJournal));
    s_kinds += lines.empty() || lines.back().empty() ? '?' : lines.back()[0];
}

void KillAtEntry(size_t entries)
{
    if (entries == s_killAt)
        ::kill(::getpid(), SIGKILL);
}

// The setup program's run of rules in mode, with its journal, in a child that
// kills itself once the journal holds killAt entries; backend, when given,
// makes the service backend. Its wait status.
int RunKilledSetup(const std::vector<std::string>& rules, const Package& package,
                   Zyn::Install::MODE mode, size_t killAt,
                   std::unique_ptr<Backup::Util::YServiceBackend> (*backend)() = nullptr)
{
    std::string ini = "[install]\n";
    for (const std::string& rule : rules)
        ini += rule + "\n";
    WriteFile("/run/install.ini", ini);
    const pid_t child = ::fork();
    if (child == 0)
    {
        s_killAt = killAt;
        Zyn::Install::YJournal::SetEntryHookForTest(KillAtEntry);
        if (backend != nullptr)
            Backup::Util::YServiceManager::SetBackendMakerForTest(backend);
        YTestPellick installer(package.root);
        installer.SetJournalPath(Zyn::File::YPath(YString(kJournal)));
        installer.LoadConfig(Zyn::File::YPath(YString("/run/install.ini")));
        installer.DoInstall(mode);
        const auto error = ZynTest::CatchYError([&] { installer.GetInstallerThread().Join(); });
        ::_exit(error.code == 0 ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR)
    {
    }
    return status;
}

const std::string kRunningBefore = std::string(kService) + " " + kBundle +
                                   "/Contents/MacOS/Tollimer\ncom.tarvik.backup.legacy " + kBundle +
                                   "/Contents/MacOS/Legacy\n";

TEST(PellickMachine, RollbackAfterEveryRuleLeavesTheMachineUnchanged)
{
    Package package;
    const std::vector<std::string> rules = Package::Rules();
    const OverlayMachine::Options options = UpgradeOptions(package);

    // A failing program after each rule in turn.
    for (size_t failAfter = 0; failAfter < rules.size(); ++failAfter)
    {
        std::vector<std::string> failing(rules);
        failing.insert(failing.begin() + static_cast<long>(failAfter) + 1,
                       "process=start,/bin/false");
        const auto outcome = OverlayMachine::Run(
            PrepareInstalledAgent,
            [&](std::ostream& report) { return RunUpgrade(package, failing, report); }, options);
        ASSERT_EQ(outcome.setupError, "");
        ASSERT_EQ(outcome.prepareStatus, 0) << outcome.report;
        EXPECT_EQ(outcome.report, "error=175\n" + kRunningBefore) << "after " << rules[failAfter];
        EXPECT_EQ(Join(outcome.changed), "") << "after " << rules[failAfter];
        EXPECT_EQ(Join(outcome.leftovers), "") << "after " << rules[failAfter];
    }
}

TEST(PellickMachine, RunningOutOfRoomAtEveryCopyLeavesTheMachineUnchanged)
{
#if defined(__SANITIZE_THREAD__)
    // The room is measured as the upper layer's usage after prepare. In the
    // ThreadSanitizer build about 1 MB of that usage belongs to no file of
    // the layer and is given back while the body runs, so the last copy
    // still fits (complete and correct) and the arithmetic below no longer
    // reaches the limit. The other builds check it.
    GTEST_SKIP() << "ThreadSanitizer: the upper layer's usage after prepare includes about 1 MB "
                    "that the body gives back, so the room given is larger than computed";
#endif
    Package package;
    const std::vector<std::string> rules = Package::Rules();
    const OverlayMachine::Options options = UpgradeOptions(package);
    // Out of room at each copy in turn: the upper layer takes what the
    // copies before it need and half of it.
    const auto copies = package.Copies();
    unsigned long long before = 0;
    for (const auto& copy : copies)
    {
        OverlayMachine::Options limited(options);
        limited.bodyRoom = before + copy.second / 2 + 4096;
        before += (copy.second + 4095) / 4096 * 4096;
        const auto outcome = OverlayMachine::Run(
            PrepareInstalledAgent,
            [&](std::ostream& report) { return RunUpgrade(package, rules, report); }, limited);
        ASSERT_EQ(outcome.setupError, "");
        // ENOSPC
        EXPECT_EQ(outcome.report,
                  "error=" + std::to_string(Zyn::ZYNERR_OUT_OF_DISK_SPACE) + "\n" + kRunningBefore)
            << copy.first;
        EXPECT_EQ(Join(outcome.changed), "") << copy.first;
        EXPECT_EQ(Join(outcome.leftovers), "") << copy.first;
    }
}

TEST(PellickMachine, ASuccessfulUpgradeLeavesTheExpectedTreeAndNoBackup)
{
    Package package;
    const auto outcome = OverlayMachine::Run(
        PrepareInstalledAgent,
        [&](std::ostream& report) {
            RunUpgrade(package, Package::Rules(), report);
            report << ZynTest::RunProgram({"python3", "-c",
                                           "import configparser,sys\n"
                                           "c=configparser.ConfigParser(strict=False,"
                                           "interpolation=None,inline_comment_prefixes=(';',))\n"
                                           "c.read(sys.argv[1])\n"
                                           "print(c['installControl']['installedVersion'],"
                                           "c['installControl']['buildNumber'],"
                                           "c['settings']['port'])\n",
                                           kConfigDir + "/config.ini"})
                          .output;
            report << ZynTest::RunProgram({"getfattr", "--absolute-names", "-n", "user.origin",
                                           "--only-values", kConfigDir + "/readme.txt"})
                          .output
                   << "\n";
            return 0;
        },
        UpgradeOptions(package));
    ASSERT_EQ(outcome.setupError, "");
    EXPECT_EQ(outcome.report, "error=0\n" + std::string(kService) + " " + kBundle +
                                  "/Contents/MacOS/Tollimer\ncom.tarvik.backup.legacy stopped\n"
                                  "6.6.04-rel 300021 4100\npackage\n");
    EXPECT_EQ(Join(outcome.leftovers), "");
    const auto& after = outcome.after;
    const auto described = [&](const std::string& path) {
        const auto found = after.find(path);
        return found == after.end() ? std::string("<not compared>") : found->second;
    };
    EXPECT_EQ(described(kBundle + "/Contents/MacOS/Tollimer"),
              ZynTest::DescribeEntry(package.bin + "/Tollimer"));
    EXPECT_EQ(described(kConfigDir + "/readme.txt").substr(0, 10), "file mode=");
    EXPECT_NE(described(kConfigDir + "/readme.txt").find("mode=0640"), std::string::npos);
    EXPECT_EQ(described("/usr/local/bin/tollimer"),
              "link mode=0777 owner=0:0 target=" + kBundle + "/Contents/MacOS/Tollimer");
    EXPECT_EQ(described(kConfigDir + "/obsolete.txt"), "absent");
    EXPECT_EQ(described("/var/log/tarvik/old.log"), "absent");
    EXPECT_EQ(described("/var/lib/qov/empty-old"), "absent");
    EXPECT_EQ(described("/var/lib/qov/previous agent/Contents/MacOS/Legacy").substr(0, 4), "file");
    EXPECT_EQ(described("/etc/qov/services/com.tarvik.backup.legacy.service"), "absent");
    EXPECT_NE(described("/etc/qov/services/com.tarvik.backup.tollimer.service"), "absent");
}

// SIGKILL at the journaled steps of an upgrade: around the move of the old
// bundle, the copies kept of config.ini (two edits) and of the service
// definitions (the legacy one removed, the agent's replaced), and while
// finalizing. The recovery undoes the upgrade to the machine of before (the
// tree compared entry by entry), or finishes it when the kill came while
// finalizing; a complete upgrade afterwards leaves the tree of a clean
// upgrade, with no backup left.
TEST(PellickMachine, AKillAtTheJournaledStepsIsRecoveredAndACompleteRunThenLeavesACleanTree)
{
    Package package;
    const OverlayMachine::Options options = UpgradeOptions(package);
    // A clean upgrade with its journal: the tree it leaves and the kinds of
    // its journal's entries.
    const auto clean = OverlayMachine::Run(
        PrepareInstalledAgent,
        [&](std::ostream& report) {
            Zyn::Install::YJournal::SetEntryHookForTest(RecordKind);
            std::ostringstream run;
            RunUpgrade(package, Package::Rules(), run, kJournal);
            report << s_kinds << "\n" << run.str();
            return 0;
        },
        options);
    ASSERT_EQ(clean.setupError, "");
    const std::string upgraded = std::string("error=0\n") + kService + " " + kBundle +
                                 "/Contents/MacOS/Tollimer\ncom.tarvik.backup.legacy stopped\n";
    const std::string kinds = clean.report.substr(0, clean.report.find('\n'));
    ASSERT_EQ(clean.report, kinds + "\n" + upgraded);
    EXPECT_EQ(Join(clean.leftovers), "");
    // Two edits of config.ini, the legacy definition's removal and the
    // agent's new definition keep copies; the old bundle is moved.
    ASSERT_EQ(std::count(kinds.begin(), kinds.end(), 'C'), 4) << kinds;
    ASSERT_EQ(std::count(kinds.begin(), kinds.end(), 'V'), 1) << kinds;
    ASSERT_EQ(kinds.back(), 'F') << kinds;

    // The kills (1-based: after that many entries): before and after the
    // move, before the copy is made, once it is whole, after the change it
    // kept the copy for, and while finalizing.
    std::set<size_t> kills;
    for (size_t i = 0; i < kinds.size(); ++i)
    {
        if (kinds[i] == 'V' || kinds[i] == 'C')
            kills.insert({i + 1, i + 2});
        if (kinds[i] == 'C')
            kills.insert(i);
        if (kinds[i] == 'F')
            kills.insert(i + 1);
    }
    for (const size_t killAt : kills)
    {
        SCOPED_TRACE("killed at journal entry " + std::to_string(killAt));
        const auto outcome = OverlayMachine::Run(
            PrepareInstalledAgent,
            [&](std::ostream& report) {
                const auto before = Tree();
                const int status =
                    RunKilledSetup(Package::Rules(), package, Zyn::Install::MODE_UPGRADE, killAt);
                if (!WIFSIGNALED(status))
                {
                    report << "ended " << status << "\n";
                    return 0;
                }
                const std::string journal = ReadFile(kJournal);
                report << "kinds=";
                for (const std::string& line : ZynTest::Lines(journal))
                    if (!line.empty())
                        report << line[0];
                report << "\n";
                const bool finalizing = journal.find("\nF\n") != std::string::npos;
                const auto recovered = ZynTest::CatchYError([&] {
                    if (!Zyn::Install::YJournal::Recover(Zyn::File::YPath(YString(kJournal))))
                        report << "no journal\n";
                });
                report << "recovered=" << recovered.code << " " << recovered.info << "\n";
                if (!finalizing)
                    report << Differences(before, Tree());
                return RunUpgrade(package, Package::Rules(), report);
            },
            options);
        ASSERT_EQ(outcome.setupError, "");
        ASSERT_EQ(outcome.prepareStatus, 0) << outcome.report;
        // The killed run's journal as far as the kill, then the recovery
        // and the complete run.
        EXPECT_EQ(outcome.report,
                  "kinds=" + kinds.substr(0, killAt) + "\nrecovered=0 \n" + upgraded);
        EXPECT_EQ(Join(outcome.leftovers), "");
        // Byte for byte the tree of the clean upgrade.
        EXPECT_EQ(Differences(clean.after, outcome.after), "");
    }
}

TEST(PellickMachine, ServiceRulesStartOnlyAtFinalizeAndRollBack)
{
    Package package;
    const OverlayMachine::Options options = UpgradeOptions(package);
    const std::string program = package.bin + "/Tollimer";
    // Install and start on a machine without the service; a failure after
    // the install leaves no definition and nothing started.
    for (const bool fail : {true, false})
    {
        const auto outcome = OverlayMachine::Run(
            nullptr,
            [&](std::ostream& report) {
                std::vector<std::string> rules = {"service=install,$serviceName$,$product$,root," +
                                                      program,
                                                  "service=start,$serviceName$"};
                if (fail)
                    rules.push_back("process=start,/bin/false");
                std::string ini = "[install]\n";
                for (const std::string& rule : rules)
                    ini += rule + "\n";
                WriteFile("/run/install.ini", ini);
                YTestPellick installer(package.root);
                installer.LoadConfig(Zyn::File::YPath(YString("/run/install.ini")));
                installer.DoInstall(Zyn::Install::MODE_INSTALL);
                // Nothing is started while the rules execute.
                const auto error =
                    ZynTest::CatchYError([&] { installer.GetInstallerThread().Join(); });
                report << "error=" << error.code;
                struct stat status;
                const std::string definition =
                    std::string("/etc/qov/services/") + kService + ".service";
                if (::stat(definition.c_str(), &status) == 0)
                    report << " definition=" << std::oct << (status.st_mode & 07777) << std::dec
                           << " uid=" << status.st_uid;
                report << " status="
                       << ZynTest::RunProgram({"start-stop-daemon", "--status", "--pidfile",
                                               std::string("/run/qov/") + kService + ".pid",
                                               "--exec", program})
                              .exitStatus;
                if (!fail)
                    report << " exe=" << (Exe(PidOf(kService)) == program);
                return 0;
            },
            options);
        ASSERT_EQ(outcome.setupError, "");
        EXPECT_EQ(outcome.report,
                  fail ? "error=175 status=3" : "error=0 definition=644 uid=0 status=0 exe=1");
        if (fail)
        {
            EXPECT_EQ(Join(outcome.changed), "");
        }
    }
}

// systemd kept in a tree of the machine's own (systemctl --root): the
// agent's install journaled up to each entry and killed there, once on a
// machine without the service and once over an older, disabled definition.
// Enabling links the unit into multi-user.target.wants (a directory made for
// it when missing); a recovery after the kill must take both away again.
const std::string kUnitRoot = "/etc/qov/unit-root";
const std::string kUnitDirectory = kUnitRoot + "/etc/systemd/system";

std::unique_ptr<Backup::Util::YServiceBackend> UnitRootBackend()
{
    return std::make_unique<Backup::Util::YSystemdServiceBackend>(YString(kUnitRoot));
}

const std::vector<std::string> kSystemdInstallRules = {
    "directory=create,$pathTargetBinRoot$",
    "file=copy,Tollimer,$pathBinRoot$,$pathTargetBinRoot$",
    "service=install,$serviceName$,$product$,root,$pathTargetBinRoot$/$execName$",
    // Journaled after the enable: a kill here finds the unit enabled.
    "directory=create,$pathTargetConfig$",
    "profile=put,$pathTargetConfig$/config.ini,installControl,buildNumber,$buildNumber$",
};

// The entries of a compared tree below the fixed paths (what else a run
// touched, such as /tmp, differs from run to run).
std::map<std::string, std::string> BelowFixedPaths(const std::map<std::string, std::string>& tree)
{
    std::map<std::string, std::string> below;
    for (const auto& entry : tree)
        for (const std::string& fixed : kFixedPaths)
            if (entry.first == fixed || entry.first.rfind(fixed + "/", 0) == 0)
                below.insert(entry);
    return below;
}

std::string UnitState()
{
    return ZynTest::RunProgram({"systemctl", "--root=" + kUnitRoot, "is-enabled",
                                std::string(kService) + ".service"})
        .output;
}

TEST(PellickMachine, AKillAfterTheServiceIsEnabledIsRecoveredWithoutItsStartUpLink)
{
    Package package;
    OverlayMachine::Options options = UpgradeOptions(package);
    const std::string definition = kUnitDirectory + "/" + kService + ".service";
    const std::string link =
        kUnitDirectory + "/multi-user.target.wants/" + std::string(kService) + ".service";
    for (const bool olderDefinition : {false, true})
    {
        SCOPED_TRACE(olderDefinition ? "over an older disabled definition" : "no service before");
        const auto prepare = [&](std::ostream&) {
            // The same start whatever this machine holds there.
            MakeDirs("/var/lib/qov");
            ::chmod("/var/lib/qov", 0755);
            MakeDirs(kUnitRoot);
            if (olderDefinition)
            {
                MakeDirs(kUnitDirectory);
                WriteFile(definition, Backup::Util::YServiceManager::MakeDefinition(
                                          "Tarvik Backup Agent 6.5", "root", "/usr/bin/sleep"));
            }
            return 0;
        };
        // The clean install: the kinds of its journal's entries and the
        // unit enabled at the end.
        const auto clean = OverlayMachine::Run(
            prepare,
            [&](std::ostream& report) {
                const std::string before = UnitState();
                s_kinds.clear();
                Zyn::Install::YJournal::SetEntryHookForTest(RecordKind);
                Backup::Util::YServiceManager::SetBackendMakerForTest(UnitRootBackend);
                std::string ini = "[install]\n";
                for (const std::string& rule : kSystemdInstallRules)
                    ini += rule + "\n";
                WriteFile("/run/install.ini", ini);
                YTestPellick installer(package.root);
                installer.SetJournalPath(Zyn::File::YPath(YString(kJournal)));
                installer.LoadConfig(Zyn::File::YPath(YString("/run/install.ini")));
                installer.DoInstall(Zyn::Install::MODE_INSTALL);
                const auto error =
                    ZynTest::CatchYError([&] { installer.GetInstallerThread().Join(); });
                Zyn::Install::YJournal::SetEntryHookForTest(nullptr);
                Backup::Util::YServiceManager::SetBackendMakerForTest(nullptr);
                report << s_kinds << "\nerror=" << error.code << " " << error.info << "\n"
                       << before << UnitState() << LinkTarget(link) << "\n";
                return 0;
            },
            options);
        ASSERT_EQ(clean.setupError, "");
        ASSERT_EQ(clean.prepareStatus, 0);
        const std::string kinds = clean.report.substr(0, clean.report.find('\n'));
        ASSERT_EQ(clean.report, kinds + "\nerror=0 \n" + (olderDefinition ? "disabled\n" : "") +
                                    "enabled\n/etc/systemd/system/" + kService + ".service\n");
        ASSERT_EQ(kinds.back(), 'F') << kinds;
        EXPECT_EQ(Join(clean.leftovers), "");

        for (size_t killAt = 1; killAt <= kinds.size(); ++killAt)
        {
            SCOPED_TRACE("killed at journal entry " + std::to_string(killAt) + " of " + kinds);
            const bool finalizing = killAt == kinds.size();
            const auto outcome = OverlayMachine::Run(
                prepare,
                [&](std::ostream& report) {
                    const auto before = Tree();
                    const int status =
                        RunKilledSetup(kSystemdInstallRules, package, Zyn::Install::MODE_INSTALL,
                                       killAt, UnitRootBackend);
                    report << "killed=" << (WIFSIGNALED(status) ? WTERMSIG(status) : -1) << "\n";
                    const auto recovered = ZynTest::CatchYError([&] {
                        if (!Zyn::Install::YJournal::Recover(Zyn::File::YPath(YString(kJournal))))
                            report << "no journal\n";
                    });
                    report << "recovered=" << recovered.code << " " << recovered.info << "\n";
                    if (!finalizing)
                        report << Differences(before, Tree());
                    return 0;
                },
                options);
            ASSERT_EQ(outcome.setupError, "");
            ASSERT_EQ(outcome.prepareStatus, 0);
            EXPECT_EQ(outcome.report, "killed=9\nrecovered=0 \n");
            EXPECT_EQ(Join(outcome.leftovers), "");
            if (finalizing)
            {
                // Finished: the tree of the clean install.
                EXPECT_EQ(Differences(BelowFixedPaths(clean.after), BelowFixedPaths(outcome.after)),
                          "");
            }
            else
            {
                // Undone: the machine as it was, no link and no directory
                // made for one.
                EXPECT_EQ(Join(outcome.changed), "");
                EXPECT_EQ(outcome.after.count(link) == 0 ? "absent" : outcome.after.at(link),
                          "absent");
            }
        }
    }
}

} // namespace
