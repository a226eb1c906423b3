#pragma once

// The overlay machine: runs test steps as root on a throw-away copy of this
// machine and tells what they changed. A child process unshares its mount
// and pid namespaces (as `unshare --mount --pid --fork` does), lays an
// overlay over "/" whose upper layer is a tmpfs (optionally size-limited),
// mounts a fresh /proc, binds /dev and /sys, mounts a tmpfs on /run and
// enters the overlay with chroot. The real machine is never written, and
// every process started inside ends with the machine.
//
// Two steps run one after the other, each in a process of its own: prepare
// (the state the test starts from) and body (what is tested). Afterwards
// every path the upper layer shows touched, plus every entry below the fixed
// paths, is compared with its state before the body: type, content
// (SHA-256), owner, mode, link target and every extended attribute. Names
// holding "transaction_backup" are reported as leftovers.
//
// A regular file the upper layer does not hold is the real machine's own,
// unchanged: it is described as "untouched" with its size, and never read
// (the fixed paths may hold hundreds of megabytes of other programs). A file
// the upper layer holds is read and compared in full, with the real
// machine's bytes when it was untouched before the body.

#include <fcntl.h>
#include <ftw.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/evp.h>

namespace ZynTest
{

// How DescribeEntry tells a regular file's content.
enum class FileContent
{
    // "size=N sha256=...": the file is read.
    Digest,
    // "size=N untouched": a file known to be the real machine's own,
    // unchanged; it is not read.
    Untouched,
};

// One line describing the entry at path itself (no final link followed):
// "absent", or its type, mode, owner, link target or content digest and its
// extended attributes.
inline std::string DescribeEntry(const std::string& path, FileContent content = FileContent::Digest)
{
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0)
        return "absent";
    std::ostringstream out;
    const mode_t type = status.st_mode & S_IFMT;
    out << (type == S_IFREG   ? "file"
            : type == S_IFDIR ? "dir"
            : type == S_IFLNK ? "link"
            : type == S_IFCHR ? "chr"
            : type == S_IFBLK ? "blk"
            : type == S_IFIFO ? "fifo"
                              : "other");
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned int>(status.st_mode & 07777));
    out << " mode=" << mode << " owner=" << status.st_uid << ":" << status.st_gid;
    if (type == S_IFLNK)
    {
        std::vector<char> buffer(static_cast<size_t>(status.st_size) + 2);
        const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
        out << " target=" << std::string(buffer.data(), n > 0 ? static_cast<size_t>(n) : 0);
    }
    else if (type == S_IFREG && content == FileContent::Untouched)
    {
        out << " size=" << status.st_size << " untouched";
    }
    else if (type == S_IFREG)
    {
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
        std::vector<char> buffer(1 << 16);
        ssize_t n = 0;
        while (fd >= 0 && (n = ::read(fd, buffer.data(), buffer.size())) > 0)
            EVP_DigestUpdate(context, buffer.data(), static_cast<size_t>(n));
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(context, digest, &length);
        EVP_MD_CTX_free(context);
        if (fd >= 0)
            ::close(fd);
        out << " size=" << status.st_size << " sha256=";
        for (unsigned int i = 0; i < length; ++i)
        {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", digest[i]);
            out << hex;
        }
    }
    else if (type == S_IFCHR || type == S_IFBLK)
    {
        out << " rdev=" << status.st_rdev;
    }
    const ssize_t size = ::llistxattr(path.c_str(), nullptr, 0);
    if (size > 0)
    {
        std::vector<char> names(static_cast<size_t>(size));
        const ssize_t got = ::llistxattr(path.c_str(), names.data(), names.size());
        std::set<std::string> sorted;
        for (ssize_t at = 0; at < got; at += static_cast<ssize_t>(std::strlen(&names[at])) + 1)
            sorted.insert(&names[at]);
        for (const std::string& name : sorted)
        {
            const ssize_t valueSize = ::lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
            std::vector<unsigned char> value(valueSize > 0 ? static_cast<size_t>(valueSize) : 0);
            if (valueSize > 0)
                ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
            out << " xattr:" << name << "=";
            for (const unsigned char c : value)
            {
                char hex[3];
                std::snprintf(hex, sizeof hex, "%02x", c);
                out << hex;
            }
        }
    }
    return out.str();
}

class OverlayMachine
{
public:
    // A step runs inside the machine as root; what it writes to report comes
    // back in Outcome::report. Its result is the step's exit status.
    using Step = std::function<int(std::ostream& report)>;

    struct Options
    {
        // Absolute paths whose whole trees are compared besides the touched
        // paths (a missing one compares as absent).
        std::vector<std::string> fixedPaths;
        // Paths (and what lies below them) left out of the comparison.
        std::vector<std::string> ignoredPaths;
        // Directories of the real machine bound read-only at the same place
        // (a test's package, the build tree), whatever file system holds
        // them.
        std::vector<std::string> boundPaths;
        // When not 0: the bytes the body may add to the upper layer beyond
        // what it held after prepare; past them writes fail with ENOSPC.
        unsigned long long bodyRoom = 0;
    };

    struct Outcome
    {
        // Why the machine could not be made; empty when it ran.
        std::string setupError;
        // Exit statuses of the steps (128 + signal when one ended it).
        int prepareStatus = -1;
        int bodyStatus = -1;
        std::string report;
        // The paths the upper layer shows touched after the body.
        std::vector<std::string> touched;
        // "path: before => after" for every compared path that changed.
        std::vector<std::string> changed;
        // Paths holding "transaction_backup" after the body.
        std::vector<std::string> leftovers;
        // The description of a compared path after the body.
        std::map<std::string, std::string> after;
    };

    static Outcome Run(const Step& prepare, const Step& body, const Options& options)
    {
        Outcome outcome;
        char scratchTemplate[] = "/tmp/zyntest_machine_XXXXXX";
        if (::mkdtemp(scratchTemplate) == nullptr)
        {
            outcome.setupError = std::string("mkdtemp: ") + std::strerror(errno);
            return outcome;
        }
        const std::string scratch = scratchTemplate;
        int results[2];
        if (::pipe2(results, O_CLOEXEC) != 0)
        {
            outcome.setupError = std::string("pipe: ") + std::strerror(errno);
            ::rmdir(scratch.c_str());
            return outcome;
        }
        std::fflush(nullptr);
        const pid_t outer = ::fork();
        if (outer == 0)
        {
            ::close(results[0]);
            ::_exit(Outer(scratch, results[1], prepare, body, options));
        }
        ::close(results[1]);
        std::string text;
        char buffer[65536];
        for (;;)
        {
            const ssize_t n = ::read(results[0], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            text.append(buffer, static_cast<size_t>(n));
        }
        ::close(results[0]);
        int status = 0;
        while (outer > 0 && ::waitpid(outer, &status, 0) < 0 && errno == EINTR)
        {
        }
        ::rmdir(scratch.c_str());
        Parse(text, outcome);
        if (outer < 0)
            outcome.setupError = "fork failed";
        else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            if (outcome.setupError.empty())
                outcome.setupError = "the machine ended with status " + std::to_string(status);
        return outcome;
    }

private:
    // Records are separated by NUL bytes: a kind letter and its fields
    // separated by TAB.
    static void Send(int fd, const std::string& record)
    {
        const std::string framed = record + std::string(1, '\0');
        size_t done = 0;
        while (done < framed.size())
        {
            const ssize_t n = ::write(fd, framed.data() + done, framed.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            done += static_cast<size_t>(n);
        }
    }

    static void Parse(const std::string& text, Outcome& outcome)
    {
        size_t position = 0;
        while (position < text.size())
        {
            size_t end = text.find('\0', position);
            if (end == std::string::npos)
                end = text.size();
            const std::string record = text.substr(position, end - position);
            position = end + 1;
            if (record.empty())
                continue;
            const std::string value = record.substr(1);
            switch (record[0])
            {
            case 'E':
                outcome.setupError = value;
                break;
            case 'P':
                outcome.prepareStatus = std::stoi(value);
                break;
            case 'B':
                outcome.bodyStatus = std::stoi(value);
                break;
            case 'R':
                outcome.report += value;
                break;
            case 'T':
                outcome.touched.push_back(value);
                break;
            case 'C':
                outcome.changed.push_back(value);
                break;
            case 'L':
                outcome.leftovers.push_back(value);
                break;
            case 'A':
            {
                const size_t tab = value.find('\t');
                outcome.after[value.substr(0, tab)] =
                    tab == std::string::npos ? std::string() : value.substr(tab + 1);
                break;
            }
            default:
                break;
            }
        }
    }

    // The first process: new namespaces, then the machine's pid 1.
    static int Outer(const std::string& scratch, int results, const Step& prepare, const Step& body,
                     const Options& options)
    {
        if (::unshare(CLONE_NEWNS | CLONE_NEWPID) != 0)
        {
            Send(results, std::string("Eunshare: ") + std::strerror(errno));
            return 1;
        }
        const pid_t init = ::fork();
        if (init == 0)
            ::_exit(Init(scratch, results, prepare, body, options));
        int status = 0;
        while (init > 0 && ::waitpid(init, &status, 0) < 0 && errno == EINTR)
        {
        }
        ::umount2(scratch.c_str(), MNT_DETACH);
        return init > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }

    static bool Fail(int results, const std::string& what)
    {
        Send(results, "E" + what + ": " + std::strerror(errno));
        return false;
    }

    static bool Mount(int results, const char* source, const std::string& target, const char* type,
                      unsigned long flags, const std::string& data)
    {
        if (::mount(source, target.c_str(), type, flags, data.empty() ? nullptr : data.c_str()) !=
            0)
            return Fail(results, "mount " + target);
        return true;
    }

    static bool Under(const std::string& path, const std::string& root)
    {
        return path == root ||
               (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                (root == "/" || path[root.size()] == '/'));
    }

    static bool Ignored(const std::string& path, const Options& options)
    {
        for (const std::string& ignored : options.ignoredPaths)
            if (Under(path, ignored))
                return true;
        return false;
    }

    // Every path below root (relative to the machine, "/"-rooted), itself
    // included, without following links.
    static void Walk(const std::string& merged, const std::string& path,
                     std::set<std::string>& paths)
    {
        struct stat status;
        if (::lstat((merged + path).c_str(), &status) != 0)
        {
            paths.insert(path);
            return;
        }
        paths.insert(path);
        if (!S_ISDIR(status.st_mode))
            return;
        static std::set<std::string>* s_paths;
        static size_t s_prefix;
        s_paths = &paths;
        s_prefix = merged.size();
        ::nftw((merged + path).c_str(),
               [](const char* p, const struct stat*, int, struct FTW*) {
                   s_paths->insert(std::string(p).substr(s_prefix));
                   return 0;
               },
               32, FTW_PHYS);
    }

    // Whether path, in the machine, is the real machine's own entry as it
    // was: it lies on the overlay (not on /run, /proc or a bound tree) and
    // the upper layer does not hold it (no copy, no new entry, no mark of a
    // removed one). The overlay is mounted without directory redirects, so
    // such an entry is the one at the same path below.
    static bool Untouched(const std::string& merged, const std::string& upper,
                          const std::string& path)
    {
        struct stat status;
        if (::lstat((upper + path).c_str(), &status) == 0)
            return false;
        const int fd = ::open((merged + path).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return false;
        struct statfs where;
        const bool onOverlay = ::fstatfs(fd, &where) == 0 && where.f_type == OVERLAYFS_SUPER_MAGIC;
        ::close(fd);
        return onOverlay;
    }

    // The paths the upper layer holds.
    static std::set<std::string> Touched(const std::string& upper)
    {
        std::set<std::string> paths;
        static std::set<std::string>* s_paths;
        static size_t s_prefix;
        s_paths = &paths;
        s_prefix = upper.size();
        ::nftw(
            upper.c_str(),
            [](const char* p, const struct stat*, int, struct FTW*) {
                const std::string relative = std::string(p).substr(s_prefix);
                if (!relative.empty())
                    s_paths->insert(relative);
                return 0;
            },
            32, FTW_PHYS);
        return paths;
    }

    // Runs a step in a process of its own inside the machine.
    static int RunStep(const std::string& merged, int results, const Step& step)
    {
        int reportPipe[2];
        if (::pipe2(reportPipe, O_CLOEXEC) != 0)
            return 1;
        const pid_t child = ::fork();
        if (child == 0)
        {
            ::close(reportPipe[0]);
            int status = 1;
            std::ostringstream report;
            if (::chroot(merged.c_str()) == 0 && ::chdir("/") == 0)
            {
                try
                {
                    status = step(report);
                }
                catch (const std::exception& e)
                {
                    report << "step threw: " << e.what() << "\n";
                    status = 1;
                }
            }
            else
            {
                report << "chroot failed: " << std::strerror(errno) << "\n";
            }
            const std::string text = report.str();
            size_t done = 0;
            while (done < text.size())
            {
                const ssize_t n = ::write(reportPipe[1], text.data() + done, text.size() - done);
                if (n <= 0)
                    break;
                done += static_cast<size_t>(n);
            }
            ::_exit(status);
        }
        ::close(reportPipe[1]);
        std::string text;
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(reportPipe[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0)
                text.append(buffer, static_cast<size_t>(n));
        ::close(reportPipe[0]);
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR)
        {
        }
        if (!text.empty())
            Send(results, "R" + text);
        return WIFEXITED(status) ? WEXITSTATUS(status)
                                 : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    }

    // pid 1 of the machine: builds it, runs the steps, compares.
    static int Init(const std::string& scratch, int results, const Step& prepare, const Step& body,
                    const Options& options)
    {
        // Whatever a step leaves running is reparented here and reaped.
        ::signal(SIGCHLD, SIG_DFL);
        const std::string upper = scratch + "/upper";
        const std::string merged = scratch + "/merged";
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return Fail(results, "make / private"), 1;
        if (!Mount(results, "tmpfs", scratch, "tmpfs", 0, "mode=0700,size=4g"))
            return 1;
        for (const std::string& dir : {upper, scratch + "/work", merged})
            if (::mkdir(dir.c_str(), 0755) != 0)
                return Fail(results, "mkdir " + dir), 1;
        if (!Mount(results, "overlay", merged, "overlay", 0,
                   "lowerdir=/,upperdir=" + upper + ",workdir=" + scratch +
                       "/work,redirect_dir=off") ||
            !Mount(results, "proc", merged + "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                   "") ||
            !Mount(results, "/dev", merged + "/dev", nullptr, MS_BIND | MS_REC, "") ||
            !Mount(results, "/sys", merged + "/sys", nullptr, MS_BIND | MS_REC, "") ||
            !Mount(results, "tmpfs", merged + "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"))
            return 1;
        for (const std::string& bound : options.boundPaths)
        {
            const std::string target = merged + bound;
            struct stat status;
            if (::stat(target.c_str(), &status) != 0 && ::mkdir(target.c_str(), 0755) != 0)
                return Fail(results, "mkdir " + target), 1;
            if (!Mount(results, bound.c_str(), target, nullptr, MS_BIND | MS_REC, "") ||
                !Mount(results, nullptr, target, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, ""))
                return 1;
        }

        const int prepareStatus = prepare ? RunStep(merged, results, prepare) : 0;
        Send(results, "P" + std::to_string(prepareStatus));
        Reap();

        // The state before the body. Files the upper layer does not hold
        // are the real machine's, and not read.
        std::set<std::string> before = Touched(upper);
        for (const std::string& fixed : options.fixedPaths)
            Walk(merged, fixed, before);
        std::map<std::string, std::string> described;
        std::set<std::string> untouchedBefore;
        for (const std::string& path : before)
        {
            const bool untouched = Untouched(merged, upper, path);
            described[path] = DescribeEntry(merged + path, untouched ? FileContent::Untouched
                                                                     : FileContent::Digest);
            if (untouched)
                untouchedBefore.insert(path);
        }

        if (options.bodyRoom != 0)
        {
            struct statvfs usage;
            if (::statvfs(scratch.c_str(), &usage) != 0)
                return Fail(results, "statvfs"), 1;
            const unsigned long long used =
                (usage.f_blocks - usage.f_bfree) * static_cast<unsigned long long>(usage.f_frsize);
            if (!Mount(results, nullptr, scratch, nullptr, MS_REMOUNT,
                       "size=" + std::to_string(used + options.bodyRoom)))
                return 1;
        }

        const int bodyStatus = RunStep(merged, results, body);
        Send(results, "B" + std::to_string(bodyStatus));
        Reap();

        std::set<std::string> after = Touched(upper);
        for (const std::string& path : after)
            if (!Ignored(path, options))
                Send(results, "T" + path);
        for (const std::string& fixed : options.fixedPaths)
            Walk(merged, fixed, after);
        after.insert(before.begin(), before.end());
        for (const std::string& path : after)
        {
            if (Ignored(path, options))
                continue;
            const bool untouched = Untouched(merged, upper, path);
            std::string now = DescribeEntry(merged + path, untouched ? FileContent::Untouched
                                                                     : FileContent::Digest);
            const auto known = described.find(path);
            // Not seen before the body: its state then was the real
            // machine's, the layer below.
            const bool thenUntouched =
                known != described.end() ? untouchedBefore.count(path) != 0 : untouched;
            std::string then =
                known != described.end()
                    ? known->second
                    : DescribeEntry(path, untouched ? FileContent::Untouched : FileContent::Digest);
            // Untouched on one side only: the body touched it. Its bytes are
            // compared with the real machine's.
            if (now != then && thenUntouched != untouched)
            {
                if (thenUntouched)
                    then = DescribeEntry(path);
                else
                    now = DescribeEntry(merged + path);
            }
            Send(results, "A" + path + "\t" + now);
            if (now != then)
                Send(results, "C" + path + ": " + then + " => " + now);
            if (path.find("transaction_backup") != std::string::npos && now != "absent")
                Send(results, "L" + path);
        }
        return 0;
    }

    // Reaps whatever has ended among the machine's orphans.
    static void Reap()
    {
        while (::waitpid(-1, nullptr, WNOHANG) > 0)
        {
        }
    }
};

} // namespace ZynTest
