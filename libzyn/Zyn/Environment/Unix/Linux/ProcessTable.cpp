/*
 * Answers questions about running processes by reading Linux's /proc afresh on each call; nothing
 * is kept between calls. A caller lists the ids and then asks for the state or name of one of
 * them. As a process may end between those steps, its unreadable files give a false or empty
 * result, while failing to open /proc itself raises an errno error.
 */
#include "Zyn/Environment/Unix/Linux/ProcessTable.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include "Zyn/File/FileError.h"

namespace Zyn
{
namespace Environment
{
namespace Detail
{

namespace
{

// The contents of a /proc file; empty when it cannot be read (the process
// may end at any moment).
std::string ReadSmallFile(const std::string& path)
{
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buffer[4096];
    for (;;)
    {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

std::string ProcPath(pid_t pid, const char* leaf)
{
    return "/proc/" + std::to_string(pid) + "/" + leaf;
}

} // namespace

bool ReadProcessEntry(pid_t pid, ProcessEntry& entry)
{
    // "pid (name) S ...": the name may itself hold blanks and parentheses, so
    // it ends at the last ')'.
    const std::string stat = ReadSmallFile(ProcPath(pid, "stat"));
    const std::string::size_type open = stat.find('(');
    const std::string::size_type close = stat.rfind(')');
    // For "12 (a) b) S 1" open is 3 and close is 8, so the name is "a) b" and the state is at
    // index 10. An empty text fails here too, and entry is then left untouched.
    if (open == std::string::npos || close == std::string::npos || close < open ||
        close + 2 >= stat.size())
        return false;
    entry.m_pid = pid;
    entry.m_name = YString(stat.substr(open + 1, close - open - 1));
    entry.m_state = stat[close + 2];
    return true;
}

bool IsProcessGone(pid_t pid)
{
    // Signal 0 only tests for existence. EPERM means that the process is there but belongs to
    // someone else, so only ESRCH counts as gone.
    if (::kill(pid, 0) != 0 && errno == ESRCH)
        return true;
    ProcessEntry entry;
    // The process may have ended since the first test, so it is asked again; an entry that is
    // unreadable for another reason counts as still there.
    if (!ReadProcessEntry(pid, entry))
        return ::kill(pid, 0) != 0 && errno == ESRCH;
    // A zombie still answers signal 0, which is why the state is needed.
    return entry.m_state == 'Z' || entry.m_state == 'X';
}

std::vector<pid_t> ListProcessIds()
{
    std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir("/proc"), &::closedir);
    if (!directory)
        File::Detail::RaiseErrno(
            errno, 15,
            File::Detail::ErrorSite{"libzyn/Zyn/Environment/Unix/Linux/ProcessTable",
                                    "FindProcessByName", __LINE__},
            "/proc");
    std::vector<pid_t> ids;
    while (const dirent* item = ::readdir(directory.get()))
    {
        char* end = nullptr;
        const long value = std::strtol(item->d_name, &end, 10);
        // The whole name must be a number: "self" stops at its first character and is skipped.
        if (end != item->d_name && *end == '\0' && value > 0)
            ids.push_back(static_cast<pid_t>(value));
    }
    return ids;
}

YString ReadProgramName(pid_t pid)
{
    const std::string cmdline = ReadSmallFile(ProcPath(pid, "cmdline"));
    // The arguments are separated by NULs, so "/usr/bin/tool", NUL, "-v" gives "tool" in the end.
    const std::string first = cmdline.substr(0, cmdline.find('\0'));
    const std::string::size_type slash = first.rfind('/');
    return YString(slash == std::string::npos ? first : first.substr(slash + 1));
}

} // namespace Detail
} // namespace Environment
} // namespace Zyn
