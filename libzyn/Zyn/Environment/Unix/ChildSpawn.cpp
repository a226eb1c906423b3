/*
 * Starts child processes through posix_spawn and makes sure they are reaped. SpawnChild resolves
 * the program, describes the child's descriptors, directory, signals and group, and hands
 * everything to one spawn call. Descriptors made here are kept above 2, because the child's setup
 * overwrites 0 to 2 and closes the rest. A child that is left running goes to a process-wide
 * reaper, whose detached thread starts with the first such child and shares a mutex-guarded list
 * with its callers. Failures on the spawning side are raised, while the reaping side is noexcept
 * throughout.
 */
#include "Zyn/Environment/Unix/ChildSpawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "Zyn/File/FileError.h"

extern char** environ;

namespace Zyn
{
namespace Environment
{
namespace Detail
{

const char* const kProgramSearchPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

namespace
{

constexpr unsigned int kLogProcess = 33;

File::Detail::ErrorSite Site(const char* function, unsigned int line)
{
    return File::Detail::ErrorSite{"libzyn/Zyn/Environment/Unix/ChildSpawn", function, line};
}

// stat follows symbolic links, so a link to a program counts. The regular-file test is needed
// because a searchable directory passes the X_OK check too.
bool IsExecutableFile(const YString& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// Owns the attributes and file actions of one spawn.
class SpawnSetup
{
public:
    // The constructor and destructor pair init with destroy, so a raise or an allocation failure
    // during the setup still releases both objects. Copying is deleted because two owners would
    // destroy the same objects twice.
    SpawnSetup()
    {
        posix_spawn_file_actions_init(&m_actions);
        posix_spawnattr_init(&m_attributes);
    }
    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy(&m_actions);
        posix_spawnattr_destroy(&m_attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t m_actions;
    posix_spawnattr_t m_attributes;
};

} // namespace

YString ResolveProgram(const YString& program)
{
    // A name with a slash is returned without a look at the file; if it does not exist,
    // posix_spawn reports that later.
    if (program.find('/') != std::string::npos)
        return program;
    if (program.empty())
        return YString();
    const std::string directories(kProgramSearchPath);
    std::string::size_type start = 0;
    // With a list of "/a:/b" and program x, the first round has end 2 and tries /a/x, the second
    // has start 3 and end 5 and tries /b/x, and start 6 then exceeds the size 5 and ends the loop.
    while (start <= directories.size())
    {
        std::string::size_type end = directories.find(':', start);
        if (end == std::string::npos)
            end = directories.size();
        const YString candidate(directories.substr(start, end - start) + "/" + program);
        if (IsExecutableFile(candidate))
            return candidate;
        start = end + 1;
    }
    return YString();
}

pid_t SpawnChild(const YString& program, const std::vector<YString>& argv,
                 const ChildStreams& streams, bool ownGroup, bool newSession)
{
    const YString path = ResolveProgram(program);
    if (path.empty())
        File::Detail::RaiseErrno(ENOENT, kLogProcess, Site("Start", __LINE__),
                                 "No program " + program);

    Util::YUnxHandle null(OpenNull(O_RDWR), true);
    // These pointers borrow the strings in argv, which must stay unchanged until posix_spawn
    // returns. argv is passed as given, so its first element has to be the child's argv[0];
    // program is not added.
    std::vector<char*> raw;
    raw.reserve(argv.size() + 1);
    for (const YString& argument : argv)
        raw.push_back(const_cast<char*>(argument.c_str()));
    raw.push_back(nullptr);

    // Every descriptor of ours is close-on-exec and above 2, so the
    // duplications cannot overwrite one another.
    SpawnSetup setup;
    // The child performs the file actions in the order they are added here. A duplicate made by
    // dup2 is not close-on-exec, so 0, 1 and 2 survive the exec although their sources do not.
    posix_spawn_file_actions_adddup2(&setup.m_actions, null.GetDescriptor(), STDIN_FILENO);
    if (streams.m_output >= 0)
        posix_spawn_file_actions_adddup2(&setup.m_actions, streams.m_output, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.m_actions,
                                     streams.m_error >= 0 ? streams.m_error : null.GetDescriptor(),
                                     STDERR_FILENO);
    // This must come before the closefrom action, which closes the directory descriptor as well.
    // Since the exec follows the change of directory, a relative program path such as bin/tool is
    // looked up in the new directory.
    if (streams.m_directory >= 0)
        posix_spawn_file_actions_addfchdir_np(&setup.m_actions, streams.m_directory);
    posix_spawn_file_actions_addclosefrom_np(&setup.m_actions, STDERR_FILENO + 1);

    // Ignored signals (SIGPIPE in the agent) and blocked ones would be
    // inherited by the program; it starts with the defaults instead.
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&setup.m_attributes, &all);
    posix_spawnattr_setsigmask(&setup.m_attributes, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    // The two options exclude each other: a session leader may not change its process group, so
    // asking for both would make the spawn fail. newSession wins when both are set.
    if (newSession)
    {
        // setsid makes the child the leader of a new group as well.
        flags |= POSIX_SPAWN_SETSID;
    }
    else if (ownGroup)
    {
        // Group 0 stands for the child's own pid. The value takes effect only through the flag set
        // next to it.
        posix_spawnattr_setpgroup(&setup.m_attributes, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&setup.m_attributes, flags);

    // A null m_environment passes on our environ, while an empty vector gives the child an array
    // holding just the terminator, that is, no variables at all.
    std::vector<char*> environment;
    if (streams.m_environment != nullptr)
    {
        environment.reserve(streams.m_environment->size() + 1);
        for (const YString& entry : *streams.m_environment)
            environment.push_back(const_cast<char*>(entry.c_str()));
        environment.push_back(nullptr);
    }

    pid_t pid = 0;
    // posix_spawn returns the error number instead of setting errno, so rc is what gets raised.
    const int rc =
        ::posix_spawn(&pid, path.c_str(), &setup.m_actions, &setup.m_attributes, raw.data(),
                      streams.m_environment != nullptr ? environment.data() : environ);
    if (rc != 0)
        File::Detail::RaiseErrno(rc, kLogProcess, Site("Start", __LINE__), "Cannot start " + path);
    return pid;
}

int OpenNull(int flags)
{
    const int fd = ::open("/dev/null", flags | O_CLOEXEC);
    if (fd < 0)
        File::Detail::RaiseErrno(errno, kLogProcess, Site("Start", __LINE__), "/dev/null");
    return AboveStandard(fd);
}

int AboveStandard(int fd)
{
    // A negative value passes through, so a failed open can be handed in without a separate check.
    if (fd < 0 || fd > STDERR_FILENO)
        return fd;
    // F_DUPFD_CLOEXEC takes the lowest free descriptor from 3 up: with 3 and 4 in use, descriptor
    // 1 becomes 5.
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    // Saved before close, which may change errno. The original is closed even when the duplication
    // failed, so the caller must not use fd again in either case.
    const int err = errno;
    ::close(fd);
    if (moved < 0)
        File::Detail::RaiseErrno(err, kLogProcess, Site("Start", __LINE__));
    return moved;
}

void MakePipe(Util::YUnxHandle& readEnd, Util::YUnxHandle& writeEnd)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        File::Detail::RaiseErrno(errno, kLogProcess, Site("Start", __LINE__));
    // Local owners close both ends if a later step raises; the caller's handles are assigned only
    // after everything has succeeded.
    Util::YUnxHandle read(fds[0], true);
    Util::YUnxHandle write(fds[1], true);
    // Release gives up ownership first because AboveStandard may close the number it receives; a
    // handle still owning it would close it a second time.
    read = Util::YUnxHandle(AboveStandard(read.Release()), true);
    write = Util::YUnxHandle(AboveStandard(write.Release()), true);
    // The current flags are read first so that only O_NONBLOCK is added. The write end stays
    // blocking, so a child writing to it sees an ordinary pipe.
    const int flags = ::fcntl(read.GetDescriptor(), F_GETFL);
    if (flags < 0 || ::fcntl(read.GetDescriptor(), F_SETFL, flags | O_NONBLOCK) != 0)
        File::Detail::RaiseErrno(errno, kLogProcess, Site("Start", __LINE__));
    readEnd = std::move(read);
    writeEnd = std::move(write);
}

void ReapNow(pid_t pid) noexcept
{
    // Only an interrupting signal repeats the wait; another error, such as the pid not being our
    // child, ends it.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR)
    {
    }
}

namespace
{

// The one thread that reaps the children left running. It polls a pidfd per
// child (and, for a child without one, looks again every 100 ms) and an
// event descriptor that wakes it for each new child.
class Reaper
{
public:
    static Reaper& Get()
    {
        // Never deleted, because the detached thread goes on using the mutex and the list until
        // the process ends.
        static Reaper* const s_reaper = new Reaper();
        return *s_reaper;
    }

    void Add(pid_t pid) noexcept
    {
        const int exitHandle = OpenExitHandleNoThrow(pid);
        std::lock_guard<std::mutex> lock(m_mutex);
        try
        {
            m_children.push_back(Child{pid, exitHandle});
            // The thread is started under the lock, so its first pass waits until this call has
            // let go of the list.
            if (!m_started)
            {
                std::thread([this]() { Run(); }).detach();
                m_started = true;
            }
        }
        catch (const std::exception&)
        {
            // No memory or no thread to spare: the child stays a zombie
            // until this process ends, which is harmless.
            if (exitHandle >= 0)
                ::close(exitHandle);
            return;
        }
        // Written after the child is in the list, so the pass it triggers finds the child. The
        // event counter keeps the wake-up even when the thread is not in poll at that moment; the
        // next poll then returns at once.
        const std::uint64_t one = 1;
        if (m_wake >= 0)
            while (::write(m_wake, &one, sizeof one) < 0 && errno == EINTR)
            {
            }
    }

    std::size_t Count() noexcept
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_children.size();
    }

private:
    struct Child
    {
        pid_t m_pid;
        int m_exitHandle; // -1 when the kernel offers none
    };

    // Non-blocking, so that the read in Run returns at once when an ended child rather than a
    // wake-up finished the poll.
    Reaper()
        : m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
    }

    static int OpenExitHandleNoThrow(pid_t pid) noexcept
    {
        // OpenExitHandle can raise through AboveStandard, which must not leave the noexcept Add;
        // -1 puts the child on the timed check instead.
        try
        {
            return OpenExitHandle(pid);
        }
        catch (...)
        {
            return -1;
        }
    }

    void Run() noexcept
    {
        std::vector<pollfd> fds;
        for (;;)
        {
            // Set when something cannot announce itself, either a child without an exit handle or
            // new children when there is no event descriptor. The poll then ends after 100 ms
            // instead of waiting without limit.
            bool blind = m_wake < 0;
            fds.clear();
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                for (auto child = m_children.begin(); child != m_children.end();)
                {
                    pid_t reaped;
                    while ((reaped = ::waitpid(child->m_pid, nullptr, WNOHANG)) < 0 &&
                           errno == EINTR)
                    {
                    }
                    // 0 means still running. The pid means reaped just now and -1 that there is
                    // nothing left to wait for, so both drop the entry.
                    if (reaped != 0)
                    {
                        if (child->m_exitHandle >= 0)
                            ::close(child->m_exitHandle);
                        child = m_children.erase(child);
                        continue;
                    }
                    if (child->m_exitHandle >= 0)
                        fds.push_back(pollfd{child->m_exitHandle, POLLIN, 0});
                    else
                        blind = true;
                    ++child;
                }
            }
            // The lock is already released here, so Add is not held up while the thread sleeps in
            // poll.
            if (m_wake >= 0)
                fds.push_back(pollfd{m_wake, POLLIN, 0});
            ::poll(fds.data(), fds.size(), blind ? 100 : -1);
            // Reading resets the counter; otherwise the next poll would return immediately.
            // Several additions may merge into one wake-up, which is enough because each pass
            // scans the whole list.
            std::uint64_t count = 0;
            if (m_wake >= 0)
                while (::read(m_wake, &count, sizeof count) < 0 && errno == EINTR)
                {
                }
        }
    }

    std::mutex m_mutex;
    std::list<Child> m_children;
    bool m_started = false;
    const int m_wake;
};

} // namespace

void ReapWhenEnded(pid_t pid) noexcept
{
    // A child that has ended already is reaped here, one still running by
    // the reaper thread.
    pid_t reaped;
    while ((reaped = ::waitpid(pid, nullptr, WNOHANG)) < 0 && errno == EINTR)
    {
    }
    // An error ends the matter here too: only a result of 0, a child still running, goes on to the
    // reaper.
    if (reaped != 0)
        return;
    Reaper::Get().Add(pid);
}

std::size_t CountChildrenLeftRunning() noexcept
{
    return Reaper::Get().Count();
}

} // namespace Detail
} // namespace Environment
} // namespace Zyn
