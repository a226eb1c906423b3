#pragma once

#include <array>
#include <vector>

#include "Zyn/File/YPath.h"
#include "Zyn/String/YString.h"

namespace Zyn
{
namespace Environment
{
// One entry per standard CPUID leaf in leaf order: EAX, EBX, ECX, EDX.
using CpuIdTable = std::vector<std::array<unsigned int, 4>>;

// Facts about the machine and the own process. Each may run on any thread.

// Processors online, read once when the library is loaded.
unsigned int GetNumberOfCpus();
CpuIdTable GetCpuId();
// ECX bit 25 of leaf 1; a table of fewer than two leaves raises
// ZYNERR_NOT_SUPPORTED (86) "Unable to CPU feature bits".
bool CpuSupportsAesNi();
bool CpuSupportsAesNi(const CpuIdTable& table);
// The text unchanged: this platform has no environment macros.
Zyn::YString ExpandEnvironmentMacros(const Zyn::YString& text);
bool IsNativeProcess();
// The working directory; an errno error of log type 510 when it cannot be read.
Zyn::File::YPath GetWorkingDirectory();
// The running executable with links resolved, also after the file was
// deleted or replaced while it runs (the path it was started from);
// ZYNERR_UNEXPECTED_OS_ERROR (111) when /proc/self/exe cannot be read.
Zyn::File::YPath GetPathToSelf();
// The machine id as an upper-case UUID, cached after the first success;
// empty (and tried again next time) when it cannot be read.
Zyn::YString GetUniqueHostIdentifier();
// The name of the process's user; an errno error when there is none.
Zyn::YString GetUserName();
// The kernel release's major version in bits 8-15, its minor in bits 0-7
// (6.1 gives 0x0601); 0 when the release cannot be read.
unsigned int GetOsVersion();
// The same packing of a release text such as "6.1.0-13-amd64".
unsigned int PackKernelRelease(const Zyn::YString& release);
// The kernel release text; empty when it cannot be read.
Zyn::YString GetOsVersionText();
// Share of one processor (percent) the process used since the previous
// call; 0 on the first call and when no time has passed; 4294967295.0 when no
// sample can be taken. Never raises.
double GetCpuLoad();
// Sizes in bytes; ZYNERR_UNEXPECTED_OS_ERROR (111) "Failed to get task_info
// for ourselves" when they cannot be read.
unsigned long long GetVirtualMemoryUsage();
unsigned long long GetResidentMemoryUsage();
// The host name; an errno error when it cannot be read.
Zyn::YString GetHostName();
// True while a battery of the machine is discharging; false on mains and on
// machines without a battery. Never raises.
bool IsUsingBattery();
} // namespace Environment
} // namespace Zyn
