/*
 * Installs, removes, starts, stops and queries services, either through systemctl or through
 * start-stop-daemon with pid files. Both backends keep a service as a definition file and run
 * their tool through Run(), judging by its exit status. The tools may return before a service has
 * changed state, so Start, and Stop when told to wait, look again until the state is reached or
 * the limit has passed. No state is remembered between calls: the tool is asked each time, and the
 * pid file backend also reads the program from the definition each time, which therefore has to
 * outlive the service.
 */
#include "zovIzizod/Util/Unix/Linux/ServiceBackends.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <thread>

#include "Zyn/Environment/Unix/ChildSpawn.h"
#include "Zyn/Environment/Unix/YProcess.h"
#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/File/Primitives.h"
#include "Zyn/File/WholeFile.h"
#include "Zyn/Log/Log.h"
#include "Zyn/Thread/Thread.h"
#include "zovIzizod/Core/Error.h"

namespace Backup
{
namespace Util
{
namespace
{
const char* const kSource = "zovIzizod/Util/Unix/Linux/ServiceBackends";
const char* const kStartStopDaemon = "/usr/sbin/start-stop-daemon";
// How often a wait looks again.
constexpr auto kPoll = std::chrono::milliseconds(100);

using Clock = std::chrono::steady_clock;

Clock::duration ToClock(const Zyn::Time::YDuration& duration)
{
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::nanoseconds(duration.AsNanoseconds()));
}

// Sleeps one poll, leaving with 68 when the thread is told to stop.
void PollPause(Clock::duration pause = kPoll)
{
    // Checked on both sides of the sleep: a stop already asked for costs no pause, and one that
    // arrives meanwhile is noticed before the caller acts again.
    Zyn::Thread::TerminateCheck();
    std::this_thread::sleep_for(pause);
    Zyn::Thread::TerminateCheck();
}

// Runs program (an absolute path) with arguments and waits up to limit (zero:
// as long as it takes). The program gets a fixed environment, "/" as its
// working directory, /dev/null as its standard streams, none of our other
// descriptors and default signal dispositions. Killed when the limit passes
// (176) or the calling thread is told to stop (68). Its exit status; -1 when
// a signal ended it.
int Run(const Zyn::YString& program, const std::vector<std::string>& arguments,
        const Zyn::Time::YDuration& limit)
{
    Zyn::Environment::YProcess::Param param(
        Zyn::File::YPath(program), std::vector<Zyn::YString>(arguments.begin(), arguments.end()),
        false, true, true);
    param
        .SetEnvironment({Zyn::YString("PATH=") + Zyn::Environment::Detail::kProgramSearchPath,
                         Zyn::YString("LANG=C.UTF-8")})
        .SetWorkingDirectory(Zyn::File::YPath(Zyn::YString("/")));
    Zyn::Environment::YProcess process(std::move(param));
    process.Start();
    const unsigned int status = process.Wait(limit);
    // All bits set is how the wait reports an end by signal. As -1 it can never pass for success
    // in the callers' comparisons with 0.
    return status == 0xFFFFFFFFu ? -1 : static_cast<int>(status);
}

// The definition's bytes; false when there is none.
bool ReadDefinition(const Zyn::File::YPath& path, std::string& bytes)
{
    // The limit is the one used for writing, so a definition that could be written can also be
    // read back.
    return Zyn::File::ReadWholeFile(path, bytes, YServiceManager::kDefinitionLimit);
}

// Writes the definition whole into directory/name: the directory (and its
// missing parents, appended to made) is created first.
void WriteDefinitionFile(const Zyn::YString& directory, const Zyn::YString& name,
                         const std::string& definition, std::vector<Zyn::File::YPath>& made)
{
    Zyn::File::CreatePath(Zyn::File::YPath(directory), true, made);
    Zyn::File::WriteWholeFile(Zyn::File::YPath(directory + "/" + name), definition, 0644,
                              YServiceManager::kDefinitionLimit);
}

// A pid file's text; false when there is none.
bool ReadPidFile(const Zyn::File::YPath& path, std::string& text)
{
    // 64 bytes are ample for a decimal process number and its line end.
    return Zyn::File::ReadWholeFile(path, text, 64);
}

bool IsExistingFile(const std::string& path)
{
    // stat follows symbolic links, so a link to a regular file counts as one.
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// The resolved path of what pid runs; empty for a zombie or no process.
std::string RunningProgram(pid_t pid)
{
    char buffer[PATH_MAX + 1];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t length = ::readlink(link.c_str(), buffer, PATH_MAX);
    if (length <= 0)
        return std::string();
    // readlink writes no terminating NUL, so the length it returned has to end the text.
    return std::string(buffer, static_cast<size_t>(length));
}
} // namespace

// systemd

YSystemdServiceBackend::YSystemdServiceBackend(const Zyn::YString& root)
    : m_root(root)
    , m_systemctl(IsExistingFile("/usr/bin/systemctl") ? "/usr/bin/systemctl" : "/bin/systemctl")
{
}

// The root is a plain prefix: empty gives /etc/systemd/system/name.service, "/mnt" gives
// /mnt/etc/systemd/system/name.service.
Zyn::File::YPath YSystemdServiceBackend::GetDefinitionPath(const Zyn::YString& name) const
{
    return Zyn::File::YPath(m_root + "/etc/systemd/system/" + name + ".service");
}

// Returns the exit status without judging it, as some callers raise on failure and others ignore
// it.
int YSystemdServiceBackend::Systemctl(const std::vector<std::string>& arguments,
                                      const Zyn::Time::YDuration& limit)
{
    std::vector<std::string> all;
    // With a root, systemctl works on the unit files of that tree instead of talking to the
    // running system's manager, so the option has to accompany every command.
    if (!m_root.empty())
        all.push_back("--root=" + std::string(m_root));
    all.insert(all.end(), arguments.begin(), arguments.end());
    return Run(m_systemctl, all, limit);
}

// A running systemd keeps the units it has loaded, so a changed or deleted file counts only after
// this. With a root there is no manager to tell. The exit status is not looked at.
void YSystemdServiceBackend::Reload()
{
    if (m_root.empty())
        Systemctl({"daemon-reload"}, Zyn::Time::YDuration(60ull * 1000000000ull));
}

void YSystemdServiceBackend::WriteDefinition(const Zyn::YString& name,
                                             const std::string& definition,
                                             std::vector<Zyn::File::YPath>& made)
{
    WriteDefinitionFile(m_root + "/etc/systemd/system", name + ".service", definition, made);
    Reload();
}

// The definition has to be there before it is enabled, since systemctl reads from it where the
// link belongs. The caller's limit is not used; the commands have fixed limits of their own.
void YSystemdServiceBackend::Install(const Zyn::YString& name, const std::string& definition,
                                     std::vector<Zyn::File::YPath>& made,
                                     const Zyn::Time::YDuration& /*limit*/)
{
    WriteDefinition(name, definition, made);
    SetEnabled(name, true);
}

// Names what enabling would newly create, so it has to be asked before SetEnabled. Paths that
// exist already are left out; on a first installation that may be both, the directory ahead of the
// link in it.
std::vector<Zyn::File::YPath> YSystemdServiceBackend::GetEnablePaths(const Zyn::YString& name) const
{
    // The definitions say WantedBy=multi-user.target: enabling links the
    // unit into that target's wants directory, made when missing.
    const Zyn::YString wants = m_root + "/etc/systemd/system/multi-user.target.wants";
    std::vector<Zyn::File::YPath> paths;
    struct stat status;
    if (::lstat(wants.c_str(), &status) != 0)
        paths.emplace_back(wants);
    const Zyn::YString link = wants + "/" + name + ".service";
    // lstat looks at the link itself, so one whose target is missing still counts as present.
    if (::lstat(link.c_str(), &status) != 0)
        paths.emplace_back(link);
    return paths;
}

// The order matters: disabling comes while the definition still exists, because systemctl reads
// from it which links to take away. The reload comes last, so that systemd sees the file gone. If
// stopping or disabling raises, the definition stays.
void YSystemdServiceBackend::Remove(const Zyn::YString& name, const Zyn::Time::YDuration& limit)
{
    if (IsRunning(name))
        Stop(name, true, limit);
    SetEnabled(name, false);
    Zyn::File::DeleteFile(GetDefinitionPath(name));
    Reload();
}

void YSystemdServiceBackend::Start(const Zyn::YString& name, const Zyn::Time::YDuration& limit)
{
    const std::string unit = std::string(name) + ".service";
    // With --no-block, success means only that the job was accepted, not that the service is up.
    // The loop below finds that out.
    if (Systemctl({"start", "--no-block", unit}, limit) != 0)
        Backup::Detail::RaiseCode(Zyn::ZYNERR_PROCESS_FAILURE, Backup::Detail::kLogCritical,
                                  __LINE__, kSource, "Start", "Cannot start service " + name);
    const auto end = Clock::now() + ToClock(limit);
    // The state is looked at before the clock, so there is at least one look even when the limit
    // is zero. Time runs from after the request, which may itself have taken up to the limit.
    while (!IsRunning(name))
    {
        if (Clock::now() >= end)
            Backup::Detail::RaiseCode(Zyn::ZYNERR_PROCESS_FAILURE, Backup::Detail::kLogCritical,
                                      __LINE__, kSource, "Start",
                                      "Service " + name + " did not start in time");
        PollPause();
    }
}

// The status of the stop command is ignored; whether the service still runs decides. Without wait
// the method returns as soon as the command is done.
void YSystemdServiceBackend::Stop(const Zyn::YString& name, bool wait,
                                  const Zyn::Time::YDuration& limit)
{
    const std::string unit = std::string(name) + ".service";
    Systemctl({"stop", "--no-block", unit}, limit);
    if (!wait)
        return;
    const auto end = Clock::now() + ToClock(limit);
    bool killed = false;
    while (IsRunning(name))
    {
        // The last quarter of the limit is kept for a forced end: with 20 seconds SIGKILL goes out
        // once 15 have passed, leaving 5 for the process to vanish. The flag keeps it to one
        // signal.
        if (!killed && Clock::now() >= end - ToClock(limit) / 4)
        {
            Systemctl({"kill", "--signal=SIGKILL", unit}, limit);
            killed = true;
        }
        if (Clock::now() >= end)
            Backup::Detail::RaiseCode(Zyn::ZYNERR_PROCESS_FAILURE, Backup::Detail::kLogCritical,
                                      __LINE__, kSource, "Stop",
                                      "Service " + name + " did not stop in time");
        PollPause();
    }
}

bool YSystemdServiceBackend::IsRunning(const Zyn::YString& name)
{
    // Nothing runs from a tree that is only worked on through a root.
    if (!m_root.empty())
        return false;
    // Exit status 0 means active. A unit that is still starting gives another status, so Start
    // goes on waiting for it.
    return Systemctl({"is-active", "--quiet", std::string(name) + ".service"},
                     Zyn::Time::YDuration(30ull * 1000000000ull)) == 0;
}

// Unlike IsRunning this works with a root as well, since enabling is recorded in the tree's files.
bool YSystemdServiceBackend::IsEnabled(const Zyn::YString& name)
{
    return Systemctl({"is-enabled", "--quiet", std::string(name) + ".service"},
                     Zyn::Time::YDuration(30ull * 1000000000ull)) == 0;
}

void YSystemdServiceBackend::SetEnabled(const Zyn::YString& name, bool enabled)
{
    const int status = Systemctl({enabled ? "enable" : "disable", std::string(name) + ".service"},
                                 Zyn::Time::YDuration(60ull * 1000000000ull));
    // Raises for both directions, so Remove ends here and keeps the definition when the links
    // could not be taken away.
    if (status != 0)
        Backup::Detail::RaiseCode(
            Zyn::ZYNERR_PROCESS_FAILURE, Backup::Detail::kLogCritical, __LINE__, kSource,
            "SetEnabled",
            Zyn::YString(enabled ? "Cannot enable service " : "Cannot disable service ") + name);
}

// pid files

YPidFileServiceBackend::YPidFileServiceBackend(const Zyn::YString& definitions,
                                               const Zyn::YString& pids)
    : m_definitions(definitions)
    , m_pids(pids)
{
}

Zyn::File::YPath YPidFileServiceBackend::GetDefinitionPath(const Zyn::YString& name) const
{
    return Zyn::File::YPath(m_definitions + "/" + name + ".service");
}

Zyn::File::YPath YPidFileServiceBackend::GetPidPath(const Zyn::YString& name) const
{
    return Zyn::File::YPath(m_pids + "/" + name + ".pid");
}

// Start and Stop go through here, so a service without a definition, or whose definition names no
// program, fails with "not found" before anything is touched. IsRunning reads the same file but
// answers false instead.
Zyn::YString YPidFileServiceBackend::Program(const Zyn::YString& name) const
{
    std::string definition;
    Zyn::YString program;
    if (ReadDefinition(GetDefinitionPath(name), definition))
        program = YServiceManager::GetDefinitionProgram(definition);
    if (program.empty())
        Backup::Detail::RaiseCode(Zyn::ZYNERR_NOT_FOUND, Backup::Detail::kLogCritical, __LINE__,
                                  kSource, "Program", "No service " + name);
    return program;
}

// Puts the options common to all actions behind the action itself. With both --pidfile and --exec
// a process matches only if the file names it and it runs this program, so a number that has since
// passed to another program is not signalled.
int YPidFileServiceBackend::Daemon(const Zyn::YString& name, const Zyn::YString& program,
                                   const std::vector<std::string>& arguments)
{
    std::vector<std::string> all(arguments);
    all.push_back("--quiet");
    all.push_back("--pidfile");
    all.push_back(GetPidPath(name).AsUnixPath());
    all.push_back("--exec");
    all.push_back(program);
    return Run(kStartStopDaemon, all, Zyn::Time::YDuration(60ull * 1000000000ull));
}

void YPidFileServiceBackend::WriteDefinition(const Zyn::YString& name,
                                             const std::string& definition,
                                             std::vector<Zyn::File::YPath>& made)
{
    // No reload follows, as this backend reads the definition anew whenever it needs it.
    WriteDefinitionFile(m_definitions, name + ".service", definition, made);
}

std::vector<Zyn::File::YPath>
YPidFileServiceBackend::GetEnablePaths(const Zyn::YString& /*name*/) const
{
    // Enabling creates nothing here, so there is nothing to announce.
    return {};
}

void YPidFileServiceBackend::Install(const Zyn::YString& name, const std::string& definition,
                                     std::vector<Zyn::File::YPath>& made,
                                     const Zyn::Time::YDuration& /*limit*/)
{
    WriteDefinition(name, definition, made);
}

// Stopping has to come before the definition is deleted, because IsRunning and Stop take the
// program from it.
void YPidFileServiceBackend::Remove(const Zyn::YString& name, const Zyn::Time::YDuration& limit)
{
    if (IsRunning(name))
        Stop(name, true, limit);
    Zyn::File::DeleteFile(GetDefinitionPath(name));
    // Also covers a pid file left behind by a service that was no longer running.
    Zyn::File::DeleteFile(GetPidPath(name));
}

void YPidFileServiceBackend::Start(const Zyn::YString& name, const Zyn::Time::YDuration& limit)
{
    const Zyn::YString program = Program(name);
    // Starting a running service is a success and leaves it alone.
    if (IsRunning(name))
        return;
    std::vector<Zyn::File::YPath> made;
    // start-stop-daemon writes the pid file into this directory, so it has to exist first. What
    // was created is not reported to the caller.
    Zyn::File::CreatePath(Zyn::File::YPath(m_pids), true, made);
    // A stale pid file is start-stop-daemon's to replace. The program runs
    // as the definition's account.
    std::vector<std::string> arguments = {"--start", "--background", "--make-pidfile", "--chdir",
                                          "/",       "--output",     "/dev/null"};
    std::string definition;
    ReadDefinition(GetDefinitionPath(name), definition);
    const std::string account = YServiceManager::GetDefinitionAccount(definition);
    // Without an account, or with root, no change of user is requested.
    if (!account.empty() && account != "root")
    {
        arguments.push_back("--chuid");
        arguments.push_back(account);
    }
    // With --background, status 0 does not yet show that the program itself is running, hence the
    // wait below.
    const int status = Daemon(name, program, arguments);
    if (status != 0)
        Backup::Detail::RaiseCode(
            Zyn::ZYNERR_PROCESS_FAILURE, Backup::Detail::kLogCritical, __LINE__, kSource, "Start",
            "Cannot start service " + name + ": start-stop-daemon " + std::to_string(status));
    char resolved[PATH_MAX];
    // The link in /proc names the file with symbolic links resolved, so the expected path is
    // resolved too: where /bin links to /usr/bin, /bin/x has to be compared as /usr/bin/x. If
    // resolving fails, the path is used as written.
    const std::string expected = ::realpath(program.c_str(), resolved) != nullptr
                                     ? std::string(resolved)
                                     : std::string(program);
    const auto end = Clock::now() + ToClock(limit);
    // The program is mostly there within a few milliseconds: the pause starts
    // short and grows to 10 ms.
    auto pause = std::chrono::milliseconds(1);
    for (;;)
    {
        std::string text;
        if (ReadPidFile(GetPidPath(name), text))
        {
            // strtol stops at the line end, so "1234" and a newline give 1234. An empty file gives
            // 0, which the next test refuses, and the loop looks again.
            const long pid = std::strtol(text.c_str(), nullptr, 10);
            // Before the new process has executed the program, its link still names
            // start-stop-daemon; comparing the path waits for that step as well.
            if (pid > 0 && RunningProgram(static_cast<pid_t>(pid)) == expected)
                return;
        }
        if (Clock::now() >= end)
            Backup::Detail::RaiseCode(Zyn::ZYNERR_PROCESS_FAILURE, Backup::Detail::kLogCritical,
                                      __LINE__, kSource, "Start",
                                      "Service " + name + " did not start in time");
        PollPause(pause);
        // The pauses run 1, 2, 4, 8 and then 10 ms for as long as the wait lasts.
        pause = std::min(pause * 2, std::chrono::milliseconds(10));
    }
}

void YPidFileServiceBackend::Stop(const Zyn::YString& name, bool wait,
                                  const Zyn::Time::YDuration& limit)
{
    const Zyn::YString program = Program(name);
    // The status is not looked at; when waiting, the loop below decides whether the service is
    // gone.
    Daemon(name, program, {"--stop", "--signal", "TERM"});
    if (!wait)
        return;
    const auto start = Clock::now();
    const auto end = start + ToClock(limit);
    // SIGKILL once three quarters of the limit have passed.
    const auto kill = start + ToClock(limit) * 3 / 4;
    bool killed = false;
    while (IsRunning(name))
    {
        if (!killed && Clock::now() >= kill)
        {
            Daemon(name, program, {"--stop", "--signal", "KILL"});
            killed = true;
        }
        if (Clock::now() >= end)
            Backup::Detail::RaiseCode(Zyn::ZYNERR_PROCESS_FAILURE, Backup::Detail::kLogCritical,
                                      __LINE__, kSource, "Stop",
                                      "Service " + name + " did not stop in time");
        PollPause();
    }
    // Deleted only once the process is gone, since the status query and the SIGKILL above both
    // find it through this file. A stop without wait leaves the file in place.
    Zyn::File::DeleteFile(GetPidPath(name));
}

// A missing definition, or one without a program, means not running rather than an error, so
// Remove can ask without checking first. Any nonzero status of the query counts as not running.
bool YPidFileServiceBackend::IsRunning(const Zyn::YString& name)
{
    std::string definition;
    if (!ReadDefinition(GetDefinitionPath(name), definition))
        return false;
    const Zyn::YString program = YServiceManager::GetDefinitionProgram(definition);
    if (program.empty())
        return false;
    return Daemon(name, program, {"--status"}) == 0;
}

bool YPidFileServiceBackend::IsEnabled(const Zyn::YString& name)
{
    struct stat status;
    // There is no separate switch: a service is enabled as long as its definition exists.
    return ::lstat(GetDefinitionPath(name).AsUnixPath().c_str(), &status) == 0;
}

// Does nothing, because writing and deleting the definition already decide the answer of
// IsEnabled.
void YPidFileServiceBackend::SetEnabled(const Zyn::YString& /*name*/, bool /*enabled*/) {}

} // namespace Util
} // namespace Backup
