/*
 * Runs programs with root rights through sudo and finds processes by name. An elevated start has
 * two phases: sudo is first run to its end just to settle the authorisation, and then the real
 * program is started with the sudo option that suited that phase. A process that is already root
 * skips both phases and starts the program directly. The name lookup walks the process table and
 * raises when nothing matches, which the shell restart turns into a log entry.
 */
#include "Zyn/Environment/Unix/Linux/Environment.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "Zyn/Environment/Unix/ChildSpawn.h"
#include "Zyn/Environment/Unix/Linux/ProcessTable.h"
#include "Zyn/Environment/Unix/YProcess.h"
#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/File/FileError.h"
#include "Zyn/Log/Log.h"
#include "Zyn/Log/LogPrefix.h"
#include "Zyn/String/YStream.h"

namespace Zyn
{
namespace Environment
{

namespace
{

constexpr const char* kSource = "libzyn/Zyn/Environment/Unix/Linux/Environment";

File::Detail::ErrorSite Site(const char* function, unsigned int line)
{
    return File::Detail::ErrorSite{kSource, function, line};
}

// Runs a program to its end with the caller's standard output and returns
// its code as YProcess::Wait gives it.
unsigned int RunToEnd(const YString& program, const std::vector<YString>& arguments)
{
    YProcess process(YProcess::Param(File::YPath(program), arguments, true, true, false)
                         .SetOutput(YProcess::OutputInherit, File::YPath(YString())));
    return process.Wait(Time::YDuration::Zero());
}

} // namespace

bool IsProcessElevated()
{
    return ::geteuid() == 0;
}

unsigned int ExecuteProcessElevated(const File::YPath& program,
                                    const std::vector<YString>& arguments, bool wait)
{
    // These two hold what is finally started. For root they stay the caller's program and
    // arguments; otherwise they are rebuilt into a sudo command line below.
    YString executed = program.AsUnixPath();
    std::vector<YString> executedArguments = arguments;
    if (!IsProcessElevated())
    {
        // Looked up in the fixed directory list, so the caller's PATH has no say in which sudo is
        // run.
        const YString sudo = Detail::ResolveProgram("sudo");
        if (sudo.empty())
            File::Detail::RaiseErrno(ENOENT, 510, Site("ExecuteProcessElevated", __LINE__),
                                     "sudo not found");
        // A rule without a password passes at once; otherwise the password
        // is asked on the terminal, or through the askpass program the
        // caller named when there is no terminal. The program is then
        // started the same way: sudo's credential cache usually spares a
        // second question, but where the rules keep no cache
        // (timestamp_timeout=0) sudo asks again instead of refusing a start
        // that nobody would hear of.
        executedArguments = {"-n"};
        // "-v" only validates the user and runs no command, and "-n" forbids a question. Code 0
        // therefore means that the real start can keep "-n".
        unsigned int authorised = RunToEnd(sudo, {"-n", "-v"});
        if (authorised != 0)
        {
            const char* askpass = std::getenv("SUDO_ASKPASS");
            // The terminal comes first, even when SUDO_ASKPASS is set as well.
            if (::isatty(STDIN_FILENO) == 1)
            {
                // No option remains, so that sudo can ask on the terminal again at the real start
                // if it has to.
                executedArguments.clear();
                authorised = RunToEnd(sudo, {"-v"});
            }
            else if (askpass != nullptr && *askpass != '\0')
            {
                executedArguments = {"-A"};
                authorised = RunToEnd(sudo, {"-A", "-v"});
            }
            else
                File::Detail::RaiseCode(
                    static_cast<unsigned int>(kElevationDenied), 15,
                    Site("ExecuteProcessElevated", __LINE__),
                    "sudo needs a password, and there is neither a terminal nor SUDO_ASKPASS to "
                    "ask for it");
            // Has to be tested before the general non-zero check below, which would otherwise
            // report an interrupted authorisation as a denied one.
            if (authorised == 0xFFFFFFFFu)
                File::Detail::RaiseCode(static_cast<unsigned int>(kElevationCanceled), 15,
                                        Site("ExecuteProcessElevated", __LINE__));
            if (authorised != 0)
                File::Detail::RaiseCode(static_cast<unsigned int>(kElevationDenied), 15,
                                        Site("ExecuteProcessElevated", __LINE__),
                                        "sudo refused the authorisation");
        }
        // Root opens the person's display with the person's X authority:
        // sudo keeps an XAUTHORITY given this way, not one it would inherit
        // from a default.
        const char* xauthority = std::getenv("XAUTHORITY");
        if (xauthority == nullptr || *xauthority == '\0')
        {
            passwd entry;
            passwd* user = nullptr;
            // getpwuid_r places the strings of the entry in this buffer, so pw_dir is valid only
            // as long as the buffer lives. A failed lookup just leaves the XAUTHORITY argument
            // out.
            std::vector<char> buffer(16384);
            if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &user) == 0 &&
                user != nullptr && user->pw_dir != nullptr)
            {
                const std::string file = std::string(user->pw_dir) + "/.Xauthority";
                struct stat status;
                if (::stat(file.c_str(), &status) == 0 && S_ISREG(status.st_mode))
                    executedArguments.push_back("XAUTHORITY=" + file);
            }
        }
        // Ends sudo's own options, so nothing in the program's arguments is read as one. For
        // /bin/ls with "-l", after a silent authorisation and without an authority file, the
        // result is: -n -- /bin/ls -l.
        executedArguments.push_back("--");
        executedArguments.push_back(executed);
        executedArguments.insert(executedArguments.end(), arguments.begin(), arguments.end());
        executed = sudo;
    }

    YProcess process(YProcess::Param(File::YPath(executed), executedArguments, false, false, false)
                         .SetOutput(YProcess::OutputInherit, File::YPath(YString())));
    try
    {
        process.Start();
    }
    catch (const Exception::YError& e)
    {
        // An errno error keeps its number and any other kind of YError becomes ENOEXEC, so callers
        // see one kind of error for a failed start.
        File::Detail::RaiseErrno(e.GetType() == Exception::EXCEPTION_TYPE_ERRNO
                                     ? static_cast<int>(e.GetOriginalCcode())
                                     : ENOEXEC,
                                 510, Site("ExecuteProcessElevated", __LINE__), e.GetInfo());
    }
    // This 0 says only that the start did not raise; it tells nothing about how the program ends.
    if (!wait)
        return 0;
    const unsigned int code = process.Wait(Time::YDuration::Zero());
    // The special code is folded into 0, so the caller cannot tell such an end from a successful
    // exit.
    return code == 0xFFFFFFFFu ? 0 : code;
}

unsigned int FindProcessByName(const YString& name, bool /*unused*/)
{
    const pid_t self = ::getpid();
    // A name longer than the kernel keeps is compared in two steps: its prefix against the short
    // name, then the whole name against the program name. A 20-character name is first matched by
    // its first 15 characters.
    const bool shortened = name.size() > Detail::kShortNameLength;
    const std::string shortName = name.substr(0, Detail::kShortNameLength);
    for (const pid_t pid : Detail::ListProcessIds())
    {
        Detail::ProcessEntry entry;
        // A process may end between the listing and this read; an entry that cannot be read is
        // passed over and is no error.
        if (pid == self || !Detail::ReadProcessEntry(pid, entry))
            continue;
        if (entry.m_state == 'Z' || entry.m_state == 'X')
            continue;
        if (static_cast<const std::string&>(entry.m_name) != (shortened ? shortName : name))
            continue;
        // Read only after the prefix has matched, which spares the extra lookup for other
        // processes. It is needed because different long names can share the same prefix.
        if (shortened && Detail::ReadProgramName(pid) != name)
            continue;
        return static_cast<unsigned int>(pid);
    }
    File::Detail::RaiseCode(ZYNERR_NOT_FOUND, 15, Site("FindProcessByName", __LINE__));
}

void RestartShell()
{
    try
    {
        // "Finder" fits into the short name, so it is compared directly. If a process of that name
        // does exist, it is killed without a chance to clean up.
        const pid_t pid = static_cast<pid_t>(FindProcessByName("Finder", false));
        ::kill(pid, SIGKILL);
    }
    catch (const Exception::YError& e)
    {
        ZYN_LOG(510, Log::GetLogPrefix("Critical"), "Error restarting shell " << e);
    }
}

} // namespace Environment
} // namespace Zyn
