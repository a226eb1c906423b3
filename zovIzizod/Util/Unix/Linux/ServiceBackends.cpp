#include "zovIzizod/Util/Unix/Linux/ServiceBackends.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/File/Primitives.h"
#include "Zyn/File/Unix/YOwnedDescriptor.h"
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
    Zyn::Thread::TerminateCheck();
    std::this_thread::sleep_for(pause);
    Zyn::Thread::TerminateCheck();
}

using Descriptor = Zyn::File::YOwnedDescriptor;

[[noreturn]] void RaiseErrno(int err, unsigned int line, const char* function,
                             const Zyn::YString& text)
{
    Backup::Detail::RaiseErrno(err, Backup::Detail::kLogZynExc, line, kSource, function, text);
}

bool IsExistingFile(const std::string& path)
{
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
    return std::string(buffer, static_cast<size_t>(length));
}
} // namespace

namespace Detail
{

int RunCommand(const std::string& program, const std::vector<std::string>& arguments,
               std::string* output, const Zyn::Time::YDuration& limit)
{
    std::vector<std::string> argv;
    argv.push_back(program);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> raw;
    for (std::string& argument : argv)
        raw.push_back(&argument[0]);
    raw.push_back(nullptr);
    char path[] = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    char lang[] = "LANG=C.UTF-8";
    char* environment[] = {path, lang, nullptr};

    int pipe[2] = {-1, -1};
    if (output != nullptr && ::pipe2(pipe, O_CLOEXEC) != 0)
        RaiseErrno(errno, __LINE__, "RunCommand", "Cannot make a pipe for " + program);
    Descriptor readEnd(pipe[0]);
    Descriptor writeEnd(pipe[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (output != nullptr)
        posix_spawn_file_actions_adddup2(&actions, writeEnd.Get(), STDOUT_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, "/");
    pid_t pid = 0;
    const int started =
        ::posix_spawn(&pid, program.c_str(), &actions, nullptr, raw.data(), environment);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0)
        RaiseErrno(started, __LINE__, "RunCommand", "Cannot start " + program);
    if (output != nullptr)
    {
        writeEnd.Close();
        // The pipe is read without blocking between polls.
        ::fcntl(readEnd.Get(), F_SETFL, O_NONBLOCK);
    }

    const auto end = Clock::now() + ToClock(limit);
    int status = 0;
    // The service tools mostly end within a few milliseconds: the pause
    // starts short and grows to 10 ms.
    auto pause = std::chrono::milliseconds(1);
    for (;;)
    {
        if (output != nullptr)
        {
            char buffer[4096];
            ssize_t n = 0;
            while ((n = ::read(readEnd.Get(), buffer, sizeof buffer)) > 0 &&
                   output->size() < (1u << 20))
                output->append(buffer, static_cast<size_t>(n));
        }
        const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
        if (reaped == pid)
            break;
        if (reaped < 0 && errno != EINTR)
            RaiseErrno(errno, __LINE__, "RunCommand", "Cannot wait for " + program);
        const bool late = limit.AsNanoseconds() != 0 && Clock::now() >= end;
        bool cancelled = false;
        try
        {
            Zyn::Thread::TerminateCheck();
        }
        catch (...)
        {
            cancelled = true;
        }
        if (late || cancelled)
        {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
            {
            }
            if (cancelled)
                Zyn::Thread::TerminateCheck();
            Backup::Detail::RaiseCode(Zyn::ZYNERR_PROCESS_TIMEOUT, Backup::Detail::kLogCritical,
                                      __LINE__, kSource, "RunCommand", "Timed out: " + program);
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(10));
    }
    if (output != nullptr)
    {
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(readEnd.Get(), buffer, sizeof buffer)) > 0 &&
               output->size() < (1u << 20))
            output->append(buffer, static_cast<size_t>(n));
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

void WriteFileWhole(const Zyn::YString& directory, const Zyn::YString& name,
                    const std::string& bytes, std::vector<Zyn::File::YPath>& made)
{
    Zyn::File::CreatePath(Zyn::File::YPath(directory), true, made);
    Descriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.Get() < 0)
        RaiseErrno(errno, __LINE__, "WriteFileWhole", "Cannot open directory " + directory);
    struct stat status;
    if (::fstat(dir.Get(), &status) != 0)
        RaiseErrno(errno, __LINE__, "WriteFileWhole", "Cannot examine directory " + directory);
    if (status.st_uid != 0 || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        Backup::Detail::RaiseCode(Zyn::ZYNERR_INVALID_PARAM, Backup::Detail::kLogZynExc, __LINE__,
                                  kSource, "WriteFileWhole",
                                  "Refusing to write into " + directory +
                                      ": not a directory only root can change");
    const std::string temporary = "." + std::string(name) + ".new" + std::to_string(::getpid());
    Descriptor file(::openat(dir.Get(), temporary.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (file.Get() < 0)
        RaiseErrno(errno, __LINE__, "WriteFileWhole",
                   "Cannot create " + directory + "/" + temporary);
    const auto fail = [&](int err, unsigned int line) {
        ::unlinkat(dir.Get(), temporary.c_str(), 0);
        RaiseErrno(err, line, "WriteFileWhole", "Cannot write " + directory + "/" + name);
    };
    size_t written = 0;
    while (written < bytes.size())
    {
        const ssize_t n = ::write(file.Get(), bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail(n < 0 ? errno : EIO, __LINE__);
        written += static_cast<size_t>(n);
    }
    if (::fchmod(file.Get(), 0644) != 0 || ::fsync(file.Get()) != 0)
        fail(errno, __LINE__);
    if (::renameat(dir.Get(), temporary.c_str(), dir.Get(), name.c_str()) != 0)
        fail(errno, __LINE__);
    ::fsync(dir.Get());
}

bool ReadFileBytes(const Zyn::YString& path, std::string& bytes)
{
    bytes.clear();
    Descriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.Get() < 0)
        return false;
    struct stat status;
    if (::fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode))
        return false;
    if (status.st_size > (1 << 20))
        Backup::Detail::RaiseCode(Zyn::ZYNERR_INVALID_PARAM, Backup::Detail::kLogZynExc, __LINE__,
                                  kSource, "ReadFileBytes",
                                  "Service definition too large: " + path);
    char buffer[4096];
    for (;;)
    {
        const ssize_t n = ::read(file.Get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            RaiseErrno(errno, __LINE__, "ReadFileBytes", "Cannot read " + path);
        if (n == 0)
            break;
        bytes.append(buffer, static_cast<size_t>(n));
    }
    return true;
}

} // namespace Detail

// systemd

YSystemdServiceBackend::YSystemdServiceBackend(const Zyn::YString& root)
    : m_root(root)
    , m_systemctl(IsExistingFile("/usr/bin/systemctl") ? "/usr/bin/systemctl" : "/bin/systemctl")
{
}

Zyn::File::YPath YSystemdServiceBackend::GetDefinitionPath(const Zyn::YString& name) const
{
    return Zyn::File::YPath(m_root + "/etc/systemd/system/" + name + ".service");
}

int YSystemdServiceBackend::Systemctl(const std::vector<std::string>& arguments,
                                      const Zyn::Time::YDuration& limit)
{
    std::vector<std::string> all;
    if (!m_root.empty())
        all.push_back("--root=" + std::string(m_root));
    all.insert(all.end(), arguments.begin(), arguments.end());
    return Detail::RunCommand(m_systemctl, all, nullptr, limit);
}

void YSystemdServiceBackend::Reload()
{
    if (m_root.empty())
        Systemctl({"daemon-reload"}, Zyn::Time::YDuration(60ull * 1000000000ull));
}

void YSystemdServiceBackend::WriteDefinition(const Zyn::YString& name,
                                             const std::string& definition,
                                             std::vector<Zyn::File::YPath>& made)
{
    Detail::WriteFileWhole(m_root + "/etc/systemd/system", name + ".service", definition, made);
    Reload();
}

void YSystemdServiceBackend::Install(const Zyn::YString& name, const std::string& definition,
                                     std::vector<Zyn::File::YPath>& made,
                                     const Zyn::Time::YDuration& /*limit*/)
{
    WriteDefinition(name, definition, made);
    SetEnabled(name, true);
}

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
    if (Systemctl({"start", "--no-block", unit}, limit) != 0)
        Backup::Detail::RaiseCode(Zyn::ZYNERR_PROCESS_FAILURE, Backup::Detail::kLogCritical,
                                  __LINE__, kSource, "Start", "Cannot start service " + name);
    const auto end = Clock::now() + ToClock(limit);
    while (!IsRunning(name))
    {
        if (Clock::now() >= end)
            Backup::Detail::RaiseCode(Zyn::ZYNERR_PROCESS_FAILURE, Backup::Detail::kLogCritical,
                                      __LINE__, kSource, "Start",
                                      "Service " + name + " did not start in time");
        PollPause();
    }
}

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
    if (!m_root.empty())
        return false;
    return Systemctl({"is-active", "--quiet", std::string(name) + ".service"},
                     Zyn::Time::YDuration(30ull * 1000000000ull)) == 0;
}

bool YSystemdServiceBackend::IsEnabled(const Zyn::YString& name)
{
    return Systemctl({"is-enabled", "--quiet", std::string(name) + ".service"},
                     Zyn::Time::YDuration(30ull * 1000000000ull)) == 0;
}

void YSystemdServiceBackend::SetEnabled(const Zyn::YString& name, bool enabled)
{
    const int status = Systemctl({enabled ? "enable" : "disable", std::string(name) + ".service"},
                                 Zyn::Time::YDuration(60ull * 1000000000ull));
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

Zyn::YString YPidFileServiceBackend::Program(const Zyn::YString& name) const
{
    std::string definition;
    Zyn::YString program;
    if (Detail::ReadFileBytes(GetDefinitionPath(name).AsUnixPath(), definition))
        program = YServiceManager::GetDefinitionProgram(definition);
    if (program.empty())
        Backup::Detail::RaiseCode(Zyn::ZYNERR_NOT_FOUND, Backup::Detail::kLogCritical, __LINE__,
                                  kSource, "Program", "No service " + name);
    return program;
}

int YPidFileServiceBackend::Daemon(const Zyn::YString& name, const Zyn::YString& program,
                                   const std::vector<std::string>& arguments)
{
    std::vector<std::string> all(arguments);
    all.push_back("--quiet");
    all.push_back("--pidfile");
    all.push_back(GetPidPath(name).AsUnixPath());
    all.push_back("--exec");
    all.push_back(program);
    return Detail::RunCommand(kStartStopDaemon, all, nullptr,
                              Zyn::Time::YDuration(60ull * 1000000000ull));
}

void YPidFileServiceBackend::WriteDefinition(const Zyn::YString& name,
                                             const std::string& definition,
                                             std::vector<Zyn::File::YPath>& made)
{
    Detail::WriteFileWhole(m_definitions, name + ".service", definition, made);
}

void YPidFileServiceBackend::Install(const Zyn::YString& name, const std::string& definition,
                                     std::vector<Zyn::File::YPath>& made,
                                     const Zyn::Time::YDuration& /*limit*/)
{
    WriteDefinition(name, definition, made);
}

void YPidFileServiceBackend::Remove(const Zyn::YString& name, const Zyn::Time::YDuration& limit)
{
    if (IsRunning(name))
        Stop(name, true, limit);
    Zyn::File::DeleteFile(GetDefinitionPath(name));
    Zyn::File::DeleteFile(GetPidPath(name));
}

void YPidFileServiceBackend::Start(const Zyn::YString& name, const Zyn::Time::YDuration& limit)
{
    const Zyn::YString program = Program(name);
    if (IsRunning(name))
        return;
    std::vector<Zyn::File::YPath> made;
    Zyn::File::CreatePath(Zyn::File::YPath(m_pids), true, made);
    // A stale pid file is start-stop-daemon's to replace. The program runs
    // as the definition's account.
    std::vector<std::string> arguments = {"--start", "--background", "--make-pidfile", "--chdir",
                                          "/",       "--output",     "/dev/null"};
    std::string definition;
    Detail::ReadFileBytes(GetDefinitionPath(name).AsUnixPath(), definition);
    const std::string account = YServiceManager::GetDefinitionAccount(definition);
    if (!account.empty() && account != "root")
    {
        arguments.push_back("--chuid");
        arguments.push_back(account);
    }
    const int status = Daemon(name, program, arguments);
    if (status != 0)
        Backup::Detail::RaiseCode(
            Zyn::ZYNERR_PROCESS_FAILURE, Backup::Detail::kLogCritical, __LINE__, kSource, "Start",
            "Cannot start service " + name + ": start-stop-daemon " + std::to_string(status));
    char resolved[PATH_MAX];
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
        if (Detail::ReadFileBytes(GetPidPath(name).AsUnixPath(), text))
        {
            const long pid = std::strtol(text.c_str(), nullptr, 10);
            if (pid > 0 && RunningProgram(static_cast<pid_t>(pid)) == expected)
                return;
        }
        if (Clock::now() >= end)
            Backup::Detail::RaiseCode(Zyn::ZYNERR_PROCESS_FAILURE, Backup::Detail::kLogCritical,
                                      __LINE__, kSource, "Start",
                                      "Service " + name + " did not start in time");
        PollPause(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(10));
    }
}

void YPidFileServiceBackend::Stop(const Zyn::YString& name, bool wait,
                                  const Zyn::Time::YDuration& limit)
{
    const Zyn::YString program = Program(name);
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
    Zyn::File::DeleteFile(GetPidPath(name));
}

bool YPidFileServiceBackend::IsRunning(const Zyn::YString& name)
{
    std::string definition;
    if (!Detail::ReadFileBytes(GetDefinitionPath(name).AsUnixPath(), definition))
        return false;
    const Zyn::YString program = YServiceManager::GetDefinitionProgram(definition);
    if (program.empty())
        return false;
    return Daemon(name, program, {"--status"}) == 0;
}

bool YPidFileServiceBackend::IsEnabled(const Zyn::YString& name)
{
    struct stat status;
    return ::lstat(GetDefinitionPath(name).AsUnixPath().c_str(), &status) == 0;
}

void YPidFileServiceBackend::SetEnabled(const Zyn::YString& /*name*/, bool /*enabled*/) {}

} // namespace Util
} // namespace Backup
