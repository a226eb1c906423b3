#pragma once

#include <sys/types.h>

#include <vector>

#include "Zyn/String/YString.h"

namespace Zyn
{
namespace Environment
{
namespace Detail
{

// What /proc/<pid>/stat tells of one process.
struct ProcessEntry
{
    pid_t m_pid = 0;
    // The kernel's short command name: at most 15 characters.
    Zyn::YString m_name;
    // 'R', 'S', 'Z' ...
    char m_state = '\0';
};

// The longest short command name the kernel keeps.
constexpr std::size_t kShortNameLength = 15;

// The entry of pid; false when the process is not there.
bool ReadProcessEntry(pid_t pid, ProcessEntry& entry);
// True when pid is not there or has ended (a zombie).
bool IsProcessGone(pid_t pid);
// The ids of the processes in the kernel's order; an errno error (log type
// 15) when the table cannot be read.
std::vector<pid_t> ListProcessIds();
// The file name of the process's first argument; empty when unknown.
Zyn::YString ReadProgramName(pid_t pid);

} // namespace Detail
} // namespace Environment
} // namespace Zyn
