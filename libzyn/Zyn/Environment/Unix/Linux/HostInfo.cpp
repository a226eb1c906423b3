/*
 * Reports facts about the machine and the current process, read from system calls, the cpuid
 * instruction and files under /proc, /sys and /etc. Most answers are fetched anew on each call.
 * The CPU count is fixed at program start, the host identifier is cached after its first
 * successful read, and the CPU load is measured against the sample of an earlier call; the last
 * two guard their static state with a lock. Failures are reported in different ways: some
 * functions raise, others return an empty text, 0, false or a special number, so callers must
 * check each one's convention.
 */
#include "Zyn/Environment/HostInfo.h"

#include <cpuid.h>
#include <dirent.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <vector>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/File/FileError.h"
#include "Zyn/Thread/YMutex.h"

namespace Zyn
{
namespace Environment
{

namespace
{

File::Detail::ErrorSite Site(const char* function, unsigned int line)
{
    return File::Detail::ErrorSite{"libzyn/Zyn/Environment/HostInfo", function, line};
}

unsigned int CountCpus()
{
    // sysconf gives -1 when it cannot tell; the count then falls back to 1, so the result is at
    // least 1.
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned int>(online) : 1u;
}

// Taken once during static initialisation; processors switched on or off later do not change it.
const unsigned int g_numberOfCpus = CountCpus();

// The first line of a small file, without its line feed; false when it cannot
// be read.
bool ReadFirstLine(const char* path, std::string& line)
{
    std::ifstream in(path);
    // An empty file counts as unreadable because getline extracts nothing, while a file holding
    // just a line feed gives true and an empty line.
    return static_cast<bool>(std::getline(in, line));
}

long long TimeValToMicroseconds(const timeval& value)
{
    // Widened before the multiplication so that the product is computed in 64 bits. 2 s and 500000
    // us give 2500000.
    return static_cast<long long>(value.tv_sec) * 1000000LL + value.tv_usec;
}

// The two first fields of /proc/self/statm in bytes.
bool ReadStatm(unsigned long long& virtualBytes, unsigned long long& residentBytes)
{
    std::ifstream in("/proc/self/statm");
    unsigned long long pages = 0;
    unsigned long long resident = 0;
    if (!(in >> pages >> resident))
        return false;
    // statm counts in pages: 2500 pages of 4096 bytes are 10240000 bytes. The outputs are written
    // only on success.
    const unsigned long long pageSize = static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE));
    virtualBytes = pages * pageSize;
    residentBytes = resident * pageSize;
    return true;
}

[[noreturn]] void RaiseMemory(unsigned int line)
{
    // Both memory getters report the same function name; the line they pass in tells them apart.
    File::Detail::RaiseCode(ZYNERR_UNEXPECTED_OS_ERROR, File::Detail::kLogCritical,
                            Site("GetMemoryUsage", line), "Failed to get task_info for ourselves");
}

} // namespace

unsigned int GetNumberOfCpus()
{
    return g_numberOfCpus;
}

CpuIdTable GetCpuId()
{
    CpuIdTable table;
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    // The highest basic leaf the processor supports. The loop includes it, so row n of the table
    // holds leaf n, with the registers in the order EAX, EBX, ECX, EDX.
    const unsigned int highest = __get_cpuid_max(0, nullptr);
    for (unsigned int leaf = 0; leaf <= highest; ++leaf)
    {
        __cpuid(leaf, eax, ebx, ecx, edx);
        table.push_back({eax, ebx, ecx, edx});
    }
    return table;
}

bool CpuSupportsAesNi(const CpuIdTable& table)
{
    // The feature bits are in leaf 1, so a table with fewer than two rows cannot answer the
    // question and raises instead of returning false.
    if (table.size() < 2)
        File::Detail::RaiseCode(ZYNERR_NOT_SUPPORTED, File::Detail::kLogCritical,
                                Site("CpuSupportsAesNi", __LINE__), "Unable to CPU feature bits");
    // Row 1, column 2 is ECX of leaf 1, whose bit 25 (mask 0x02000000) announces the AES
    // instructions.
    return (table[1][2] & (1u << 25)) != 0;
}

bool CpuSupportsAesNi()
{
    return CpuSupportsAesNi(GetCpuId());
}

YString ExpandEnvironmentMacros(const YString& text)
{
    return text;
}

bool IsNativeProcess()
{
    return true;
}

File::YPath GetWorkingDirectory()
{
    // Has to hold the path and its terminator; for a longer path getcwd fails with ERANGE, which
    // is raised.
    std::vector<char> buffer(8191);
    if (::getcwd(buffer.data(), buffer.size()) == nullptr)
        File::Detail::RaiseErrno(errno, File::Detail::kLogCritical,
                                 Site("GetWorkingDirectory", __LINE__));
    return File::YPath(YString(buffer.data()));
}

File::YPath GetPathToSelf()
{
    // The link's own text: realpath would fail on the " (deleted)" target an
    // executable deleted or replaced while it runs (a self-upgrade) shows.
    std::vector<char> buffer(PATH_MAX + 1);
    ssize_t length = -1;
    for (;;)
    {
        // readlink cuts a long target silently and adds no terminator. A result that fills the
        // buffer may therefore be incomplete, so the buffer is doubled and the link read again; a
        // shorter result is whole.
        length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0)
            File::Detail::RaiseCode(ZYNERR_UNEXPECTED_OS_ERROR, File::Detail::kLogCritical,
                                    Site("GetPathToSelf", __LINE__));
        if (static_cast<std::size_t>(length) < buffer.size())
            break;
        buffer.resize(buffer.size() * 2);
    }
    YString path(buffer.data(), static_cast<std::size_t>(length));
    static const char kDeleted[] = " (deleted)";
    // sizeof counts the terminator, so the suffix is 11 - 1 = 10 characters long. "/opt/a/tool
    // (deleted)" becomes "/opt/a/tool".
    const std::size_t suffix = sizeof(kDeleted) - 1;
    if (path.size() > suffix && path.compare(path.size() - suffix, suffix, kDeleted) == 0)
        path.resize(path.size() - suffix);
    // The kernel gives the path with links resolved; only its directory is
    // resolved again when the file is gone, in case a link changed since.
    char* resolved = ::realpath(path.c_str(), nullptr);
    // realpath allocates its result when given a null buffer, so each successful call here needs
    // its own free.
    if (resolved != nullptr)
    {
        path = YString(resolved);
        std::free(resolved);
        return File::YPath(path);
    }
    const std::size_t slash = path.rfind('/');
    // A file directly under "/" has no directory part to resolve. If the directory cannot be
    // resolved either, the text of the link is returned as it stands.
    if (slash != std::string::npos && slash != 0)
    {
        char* directory = ::realpath(path.substr(0, slash).c_str(), nullptr);
        if (directory != nullptr)
        {
            path = YString(directory) + path.substr(slash);
            std::free(directory);
        }
    }
    return File::YPath(path);
}

YString GetUniqueHostIdentifier()
{
    static std::mutex s_lock;
    static YString s_cachedIdentifier;
    std::lock_guard<std::mutex> guard(s_lock);
    // An empty cache means not read yet. A failed read is not remembered, so the next call tries
    // again.
    if (!s_cachedIdentifier.empty())
        return s_cachedIdentifier;
    std::string id;
    // Exactly 32 hex digits are required; the fixed offsets used below depend on that length.
    if (!ReadFirstLine("/etc/machine-id", id) || id.size() != 32 ||
        id.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return YString();
    for (char& c : id)
        if (c >= 'a' && c <= 'f')
            c = static_cast<char>(c - 'a' + 'A');
    // Grouped as 8-4-4-4-12: 0123456789abcdef0123456789abcdef becomes
    // 01234567-89AB-CDEF-0123-456789ABCDEF.
    s_cachedIdentifier = YString(id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) +
                                 "-" + id.substr(16, 4) + "-" + id.substr(20));
    return s_cachedIdentifier;
}

YString GetUserName()
{
    // -1 means the system names no limit, and 16384 bytes are used instead.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    const int err = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    // A user without an entry leaves found null with err 0, so ENOENT stands in for the missing
    // error number.
    if (found == nullptr)
        File::Detail::RaiseErrno(err != 0 ? err : ENOENT, File::Detail::kLogCritical,
                                 Site("GetUserName", __LINE__));
    return YString(entry.pw_name);
}

unsigned int PackKernelRelease(const YString& release)
{
    char* end = nullptr;
    const unsigned long major = std::strtoul(release.c_str(), &end, 10);
    // No leading number, or a major version that does not fit into 8 bits, gives 0 for unknown.
    if (end == release.c_str() || major > 0xFF)
        return 0;
    unsigned long minor = 0;
    // Anything after the minor number is ignored, and a minor above 255 is capped so that it
    // cannot spill into the major byte. "6.8.0-45-generic" gives 6 * 256 + 8 = 1544, and "4.300"
    // gives 4 * 256 + 255 = 1279.
    if (*end == '.')
    {
        minor = std::strtoul(end + 1, nullptr, 10);
        if (minor > 0xFF)
            minor = 0xFF;
    }
    return static_cast<unsigned int>((major << 8) | minor);
}

YString GetOsVersionText()
{
    utsname name{};
    if (::uname(&name) != 0)
        return YString();
    return YString(name.release);
}

unsigned int GetOsVersion()
{
    // When uname fails the text is empty, which PackKernelRelease turns into 0.
    return PackKernelRelease(GetOsVersionText());
}

double GetCpuLoad()
{
    static Thread::YMutex s_perfLock;
    static long long s_lastSystemTime = 0;
    static long long s_lastTime = 0;
    const double kError = 4294967295.0;

    // Held to the end, so that the two sample values are read and replaced as a pair even with
    // several callers.
    Thread::YMutex::YLock lock = s_perfLock.Lock();
    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) != 0)
        return kError;
    const long long cpuTime =
        TimeValToMicroseconds(usage.ru_utime) + TimeValToMicroseconds(usage.ru_stime);
    timeval now{};
    if (::gettimeofday(&now, nullptr) != 0)
        return kError;
    const long long wallTime = TimeValToMicroseconds(now);
    // Zero marks a missing sample, so the first successful call only records one and returns 0.0.
    if (s_lastSystemTime != 0 && s_lastTime != 0)
    {
        // Avoids a division by zero when two calls fall into the same microsecond; the old sample
        // stays for the next call.
        if (wallTime == s_lastTime)
            return 0.0;
        // Percent of one processor since the last sample: 500000 us of CPU time in 1000000 us of
        // wall time give 50.0, and two busy threads can reach about 200.
        const double load = static_cast<double>(cpuTime - s_lastSystemTime) * 100.0 /
                            static_cast<double>(wallTime - s_lastTime);
        s_lastSystemTime = cpuTime;
        s_lastTime = wallTime;
        return load;
    }
    // A process that has used no CPU time yet still records its first sample.
    s_lastSystemTime = cpuTime != 0 ? cpuTime : 1;
    s_lastTime = wallTime;
    return 0.0;
}

unsigned long long GetVirtualMemoryUsage()
{
    unsigned long long virtualBytes = 0, residentBytes = 0;
    if (!ReadStatm(virtualBytes, residentBytes))
        RaiseMemory(__LINE__);
    return virtualBytes;
}

unsigned long long GetResidentMemoryUsage()
{
    unsigned long long virtualBytes = 0, residentBytes = 0;
    if (!ReadStatm(virtualBytes, residentBytes))
        RaiseMemory(__LINE__);
    return residentBytes;
}

YString GetHostName()
{
    // Zero-filled and passed as one byte shorter, so the text is terminated even if the name was
    // cut to fit.
    char buffer[512] = {};
    while (::gethostname(buffer, sizeof(buffer) - 1) != 0)
        if (errno != EINTR)
            File::Detail::RaiseErrno(errno, File::Detail::kLogCritical,
                                     Site("GetHostName", __LINE__));
    return YString(buffer);
}

bool IsUsingBattery()
{
    const char* const kRoot = "/sys/class/power_supply";
    DIR* dir = ::opendir(kRoot);
    // Without this directory there is no battery to report, so the answer is false and no error.
    if (dir == nullptr)
        return false;
    bool discharging = false;
    while (dirent* entry = ::readdir(dir))
    {
        if (entry->d_name[0] == '.')
            continue;
        const std::string base = std::string(kRoot) + "/" + entry->d_name;
        std::string type, status;
        // The order of the tests matters: status is read only for supplies of type Battery. One
        // discharging battery is enough for true; one that is charging or full does not count.
        if (ReadFirstLine((base + "/type").c_str(), type) && type == "Battery" &&
            ReadFirstLine((base + "/status").c_str(), status) && status == "Discharging")
            discharging = true;
    }
    ::closedir(dir);
    return discharging;
}

} // namespace Environment
} // namespace Zyn
