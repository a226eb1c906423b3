// The single-file setup program: this launcher followed by the agent's bundle
// as a gzip-compressed tar archive and a fixed trailer (kTrailerMagic, then
// the archive's offset and length as little-endian 64-bit numbers).
//
// Run by anyone but root it starts itself again through sudo (passing the
// person's DISPLAY and X authority file, so that the wizard opens where the
// person sits), so the bundle is only ever unpacked by root. As root it
// unpacks the bundle into a fresh directory below /var/lib/qov/setup (root's
// alone; /tmp is shared and may be mounted noexec), runs the bundle's Gantrel
// with the same arguments in a process group of its own, removes what it
// unpacked and exits with Gantrel's status (128 + the signal when a signal
// ended it).
//
// Every ending cleans up: SIGTERM, SIGINT and SIGHUP are caught before
// anything is unpacked; one that comes stops tar or is passed on to Gantrel
// (SIGHUP as SIGTERM, which Gantrel answers by rolling back), the run
// directory goes and the launcher exits with 128 + the signal. Each run
// directory is locked (flock) while its launcher lives; one whose lock is
// free belonged to a launcher that died (SIGKILL) and is swept at start.
//
// It links no library of the project: it must run where none is installed.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <limits.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

const char kTrailerMagic[16] = {'T', 'A', 'R', 'V', 'I', 'K', '-', 'S',
                                'E', 'T', 'U', 'P', '-', '0', '1', '\n'};
constexpr size_t kTrailerSize = 32;
const char kProgram[] = "tarvik-agent-setup";
const char kStateDirectory[] = "/var/lib/qov";
const char kSetupName[] = "setup";
const char kGantrel[] = "Tarvik Backup Agent.app/Contents/MacOS/Gantrel";
const char kSudo[] = "/usr/bin/sudo";
const char kTar[] = "/usr/bin/tar";

// Exit statuses of the launcher's own failures (Gantrel's are passed on).
constexpr int kStatusNotRoot = 1;
constexpr int kStatusDamaged = 2;
constexpr int kStatusSetupDirectory = 3;
constexpr int kStatusSystem = 4;

volatile sig_atomic_t g_child = 0;
// The first of SIGTERM, SIGINT and SIGHUP that came; 0 while none has.
volatile sig_atomic_t g_signal = 0;

void Say(const std::string& text)
{
    const std::string line = std::string(kProgram) + ": " + text + "\n";
    while (::write(STDERR_FILENO, line.data(), line.size()) < 0 && errno == EINTR)
    {
    }
}

std::string Errno(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

uint64_t ReadLittleEndian(const unsigned char* bytes)
{
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | bytes[i];
    return value;
}

struct Archive
{
    uint64_t offset = 0;
    uint64_t length = 0;
};

// The archive's place in the file, from the trailer; false (said why) when
// the trailer is missing or names bytes the file does not hold.
bool FindArchive(int self, Archive& archive)
{
    struct stat status;
    if (::fstat(self, &status) != 0)
    {
        Say(Errno("cannot read this program"));
        return false;
    }
    const uint64_t size = static_cast<uint64_t>(status.st_size);
    unsigned char trailer[kTrailerSize];
    if (size < kTrailerSize ||
        ::pread(self, trailer, kTrailerSize, static_cast<off_t>(size - kTrailerSize)) !=
            static_cast<ssize_t>(kTrailerSize) ||
        std::memcmp(trailer, kTrailerMagic, sizeof kTrailerMagic) != 0)
    {
        Say("the package is damaged: its trailer is missing");
        return false;
    }
    archive.offset = ReadLittleEndian(trailer + 16);
    archive.length = ReadLittleEndian(trailer + 24);
    const uint64_t end = size - kTrailerSize;
    if (archive.length == 0 || archive.offset > end || archive.length != end - archive.offset)
    {
        Say("the package is damaged: its trailer does not fit the file");
        return false;
    }
    return true;
}

bool HasTerminal()
{
    const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0)
        return false;
    ::close(tty);
    return true;
}

// The person's display for root: "DISPLAY=..." and "XAUTHORITY=<file>", the
// file's path resolved now (root's HOME is not the person's), from
// XAUTHORITY or else ~/.Xauthority when that is a file. sudo keeps both
// names by default; given as arguments they are kept whatever it inherits.
std::vector<std::string> DisplayVariables()
{
    std::vector<std::string> variables;
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0')
        return variables;
    variables.push_back(std::string("DISPLAY=") + display);
    std::string file;
    const char* named = std::getenv("XAUTHORITY");
    if (named != nullptr && *named != '\0')
    {
        file = named;
    }
    else
    {
        const char* home = std::getenv("HOME");
        if (const passwd* user = ::getpwuid(::getuid()))
            home = user->pw_dir;
        if (home != nullptr && *home != '\0')
            file = std::string(home) + "/.Xauthority";
    }
    char resolved[PATH_MAX];
    struct stat status;
    if (!file.empty() && ::realpath(file.c_str(), resolved) != nullptr &&
        ::stat(resolved, &status) == 0 && S_ISREG(status.st_mode))
        variables.push_back(std::string("XAUTHORITY=") + resolved);
    return variables;
}

// Not root: start this program again through sudo; returns only on failure.
int RelaunchThroughSudo(int argc, char** argv)
{
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
    {
        Say(Errno("cannot find this program"));
        return kStatusSystem;
    }
    self[n] = '\0';
    std::vector<std::string> display = DisplayVariables();
    std::vector<char*> arguments;
    arguments.push_back(const_cast<char*>("sudo"));
    if (!HasTerminal())
    {
        const char* askPass = std::getenv("SUDO_ASKPASS");
        if (askPass == nullptr || *askPass == '\0')
        {
            Say("must be run as root: run it with sudo");
            return kStatusNotRoot;
        }
        arguments.push_back(const_cast<char*>("-A"));
    }
    for (std::string& variable : display)
        arguments.push_back(&variable[0]);
    arguments.push_back(const_cast<char*>("--"));
    arguments.push_back(self);
    for (int i = 1; i < argc; ++i)
        arguments.push_back(argv[i]);
    arguments.push_back(nullptr);
    ::execv(kSudo, arguments.data());
    Say(Errno(std::string("cannot start ") + kSudo));
    return kStatusNotRoot;
}

// A directory opened without following a link, which must be root's and
// writable by nobody else.
int OpenPrivateDirectory(int parent, const char* name, const std::string& shown)
{
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
    {
        Say(Errno("cannot open " + shown));
        return -1;
    }
    struct stat status;
    if (::fstat(fd, &status) != 0 || status.st_uid != 0 || (status.st_mode & 022) != 0)
    {
        Say(shown + " is not a directory of root's alone");
        ::close(fd);
        return -1;
    }
    return fd;
}

// Removes everything below the directory fd, never following a link.
bool RemoveContents(int fd)
{
    const int listing = ::dup(fd);
    if (listing < 0)
        return false;
    DIR* directory = ::fdopendir(listing);
    if (directory == nullptr)
    {
        ::close(listing);
        return false;
    }
    bool ok = true;
    std::vector<std::string> names;
    while (struct dirent* entry = ::readdir(directory))
    {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(directory);
    for (const std::string& name : names)
    {
        if (::unlinkat(fd, name.c_str(), 0) == 0)
            continue;
        if (errno != EISDIR && errno != EPERM)
        {
            ok = false;
            continue;
        }
        const int child =
            ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0)
        {
            ok = false;
            continue;
        }
        ok = RemoveContents(child) && ok;
        ::close(child);
        if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0)
            ok = false;
    }
    return ok;
}

// Makes a directory of a random name below parent; its name in name.
int MakeRunDirectory(int parent, std::string& name)
{
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        unsigned char random[6];
        if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
            return -1;
        static const char digits[] = "0123456789abcdef";
        name = "run-";
        for (const unsigned char byte : random)
        {
            name += digits[byte >> 4];
            name += digits[byte & 15];
        }
        if (::mkdirat(parent, name.c_str(), 0700) == 0)
            return ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (errno != EEXIST)
            return -1;
    }
    errno = EEXIST;
    return -1;
}

// The signals that end a run early.
const int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Keeps the first ending signal and hands it to the child that runs (tar or
// Gantrel). Gantrel rolls back on SIGTERM: a hang-up reaches it as that.
void OnEndingSignal(int signal)
{
    if (g_signal == 0)
        g_signal = signal;
    const pid_t child = g_child;
    if (child > 0)
        ::kill(child, signal == SIGHUP ? SIGTERM : signal);
}

void InstallSignalHandlers()
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = OnEndingSignal;
    // No SA_RESTART: a wait a signal interrupts returns EINTR and every wait
    // here goes round again. A runtime that defers handlers to the end of the
    // call (ThreadSanitizer does, for waitpid) then still runs this one; with
    // restarts the kernel would go straight back into the wait and the child
    // would never be told.
    action.sa_flags = 0;
    sigemptyset(&action.sa_mask);
    for (const int signal : kEndingSignals)
        sigaddset(&action.sa_mask, signal);
    for (const int signal : kEndingSignals)
        sigaction(signal, &action, nullptr);
}

// Blocks the ending signals (while a child is started and named in g_child)
// or sets the mask back.
void BlockEndingSignals(sigset_t& previous)
{
    sigset_t blocked;
    sigemptyset(&blocked);
    for (const int signal : kEndingSignals)
        sigaddset(&blocked, signal);
    sigprocmask(SIG_BLOCK, &blocked, &previous);
}

// In a child before exec: the default actions and the mask of before.
void ResetSignalsInChild(const sigset_t& previous)
{
    struct sigaction standard;
    std::memset(&standard, 0, sizeof standard);
    standard.sa_handler = SIG_DFL;
    for (const int signal : kEndingSignals)
        sigaction(signal, &standard, nullptr);
    sigaction(SIGPIPE, &standard, nullptr);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

// Waits for the child named in g_child; its wait status, or -1.
int WaitForChild(pid_t child)
{
    int status = 0;
    while (::waitpid(child, &status, 0) < 0)
    {
        if (errno != EINTR)
        {
            g_child = 0;
            return -1;
        }
    }
    g_child = 0;
    return status;
}

// Unpacks the archive into the directory with tar, fed through a pipe.
bool Unpack(int self, const Archive& archive, int directory)
{
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
    {
        Say(Errno("pipe"));
        return false;
    }
    sigset_t previous;
    BlockEndingSignals(previous);
    // A signal that came before tar starts: nothing is started.
    const pid_t tar = g_signal != 0 ? -1 : ::fork();
    if (tar < 0)
    {
        if (g_signal == 0)
            Say(Errno("fork"));
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return false;
    }
    if (tar == 0)
    {
        ResetSignalsInChild(previous);
        ::setpgid(0, 0);
        if (::dup2(pipeFds[0], STDIN_FILENO) < 0 || ::fchdir(directory) != 0)
            ::_exit(127);
        char* const arguments[] = {const_cast<char*>("tar"), const_cast<char*>("-x"),
                                   const_cast<char*>("-z"),  const_cast<char*>("-f"),
                                   const_cast<char*>("-"),   nullptr};
        char* const environment[] = {const_cast<char*>("PATH=/usr/bin:/bin"),
                                     const_cast<char*>("LC_ALL=C"), nullptr};
        ::execve(kTar, arguments, environment);
        ::_exit(127);
    }
    g_child = tar;
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    ::close(pipeFds[0]);
    bool written = true;
    std::vector<char> buffer(1 << 16);
    uint64_t at = archive.offset;
    const uint64_t end = archive.offset + archive.length;
    while (at < end)
    {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), end - at));
        if (g_signal != 0)
        {
            written = false;
            break;
        }
        const ssize_t got = ::pread(self, buffer.data(), want, static_cast<off_t>(at));
        if (got <= 0)
        {
            written = false;
            break;
        }
        at += static_cast<uint64_t>(got);
        for (ssize_t done = 0; done < got;)
        {
            const ssize_t n = ::write(pipeFds[1], buffer.data() + done, got - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
            {
                written = false;
                break;
            }
            done += n;
        }
        if (!written)
            break;
    }
    ::close(pipeFds[1]);
    const int status = WaitForChild(tar);
    if (g_signal != 0)
        return false;
    if (!written || status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    {
        Say("the package is damaged: its archive does not unpack");
        return false;
    }
    return true;
}

// Runs Gantrel with this program's arguments; its exit status, or 128 + the
// signal that ended it.
int RunGantrel(int directory, int argc, char** argv)
{
    // Gantrel finds its package from its own path, so it is started by the
    // path below the run directory, which only root can change.
    char location[64];
    std::snprintf(location, sizeof location, "/proc/self/fd/%d", directory);
    char real[4096];
    const ssize_t n = ::readlink(location, real, sizeof real - 1);
    if (n <= 0)
    {
        Say(Errno("cannot find the unpacked bundle"));
        return kStatusSystem;
    }
    real[n] = '\0';
    const std::string program = std::string(real) + "/" + kGantrel;
    struct stat status;
    if (::fstatat(directory, kGantrel, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(status.st_mode))
    {
        Say("the package is damaged: it holds no setup program");
        return kStatusDamaged;
    }

    sigset_t previous;
    BlockEndingSignals(previous);
    // A signal that came before Gantrel starts: it is not started.
    const pid_t child = g_signal != 0 ? -1 : ::fork();
    if (child < 0)
    {
        if (g_signal == 0)
            Say(Errno("fork"));
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        return kStatusSystem;
    }
    if (child == 0)
    {
        ResetSignalsInChild(previous);
        // Its own process group: a terminal's signal reaches it through this
        // launcher only, once and as decided here (a hang-up as SIGTERM).
        ::setpgid(0, 0);
        std::vector<char*> arguments;
        arguments.push_back(const_cast<char*>(program.c_str()));
        for (int i = 1; i < argc; ++i)
            arguments.push_back(argv[i]);
        arguments.push_back(nullptr);
        ::execv(program.c_str(), arguments.data());
        ::_exit(127);
    }
    g_child = child;
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    const int result = WaitForChild(child);
    if (result == -1)
    {
        Say(Errno("waitpid"));
        return kStatusSystem;
    }
    if (WIFSIGNALED(result))
        return 128 + WTERMSIG(result);
    return WEXITSTATUS(result);
}

// Removes the run directories below setup whose launcher is gone: their lock
// is free. The caller holds setup's own lock, under which a new run directory
// is made and locked, so a fresh one is never taken for stale.
void SweepStaleRuns(int setup, const std::string& setupShown)
{
    const int listing = ::dup(setup);
    if (listing < 0)
        return;
    DIR* directory = ::fdopendir(listing);
    if (directory == nullptr)
    {
        ::close(listing);
        return;
    }
    std::vector<std::string> names;
    while (struct dirent* entry = ::readdir(directory))
    {
        const std::string name = entry->d_name;
        if (name.compare(0, 4, "run-") == 0)
            names.push_back(name);
    }
    ::closedir(directory);
    for (const std::string& name : names)
    {
        const int run =
            ::openat(setup, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (run < 0)
            continue;
        if (::flock(run, LOCK_EX | LOCK_NB) == 0)
        {
            if (!RemoveContents(run) || ::unlinkat(setup, name.c_str(), AT_REMOVEDIR) != 0)
                Say("could not remove all of the stale " + setupShown + "/" + name);
        }
        ::close(run);
    }
}

int RunAsRoot(int self, const Archive& archive, int argc, char** argv)
{
    // Before anything is made: every ending from here on cleans up.
    InstallSignalHandlers();
    ::umask(022);
    const bool madeState = ::mkdir(kStateDirectory, 0755) == 0;
    if (!madeState && errno != EEXIST)
    {
        Say(Errno(std::string("cannot make ") + kStateDirectory));
        return kStatusSetupDirectory;
    }
    const int state = OpenPrivateDirectory(AT_FDCWD, kStateDirectory, kStateDirectory);
    if (state < 0)
        return kStatusSetupDirectory;
    const std::string setupShown = std::string(kStateDirectory) + "/" + kSetupName;
    const bool madeSetup = ::mkdirat(state, kSetupName, 0700) == 0;
    if (!madeSetup && errno != EEXIST)
    {
        Say(Errno("cannot make " + setupShown));
        ::close(state);
        return kStatusSetupDirectory;
    }
    const int setup = OpenPrivateDirectory(state, kSetupName, setupShown);
    struct stat status;
    if (setup >= 0 && (::fstat(setup, &status) != 0 || (status.st_mode & 077) != 0))
    {
        Say(setupShown + " is open to others than root");
        ::close(setup);
        ::close(state);
        return kStatusSetupDirectory;
    }
    if (setup < 0)
    {
        ::close(state);
        return kStatusSetupDirectory;
    }

    int result = kStatusSystem;
    std::string runName;
    while (::flock(setup, LOCK_EX) != 0 && errno == EINTR)
    {
    }
    SweepStaleRuns(setup, setupShown);
    const int run = MakeRunDirectory(setup, runName);
    // Locked while this launcher lives (the descriptor is closed in every
    // child at exec): a sweep leaves it alone.
    if (run >= 0)
        ::flock(run, LOCK_EX | LOCK_NB);
    ::flock(setup, LOCK_UN);
    if (run < 0)
    {
        Say(Errno("cannot make a directory in " + setupShown));
    }
    else
    {
        if (!Unpack(self, archive, run))
            result = kStatusDamaged;
        else
            result = RunGantrel(run, argc, argv);
        // A run a signal ended says so, whatever its child said.
        if (g_signal != 0)
            result = 128 + g_signal;
        if (!RemoveContents(run) || ::unlinkat(setup, runName.c_str(), AT_REMOVEDIR) != 0)
            Say("could not remove all of " + setupShown + "/" + runName);
        ::close(run);
    }
    ::close(setup);
    // The directories go again when this run made them and nothing else is in
    // them.
    if (madeSetup)
        ::unlinkat(state, kSetupName, AT_REMOVEDIR);
    ::close(state);
    if (madeState)
        ::rmdir(kStateDirectory);
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    const int self = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (self < 0)
    {
        Say(Errno("cannot read this program"));
        return kStatusSystem;
    }
    ::signal(SIGPIPE, SIG_IGN);
    Archive archive;
    if (!FindArchive(self, archive))
        return kStatusDamaged;
    if (::geteuid() != 0)
        return RelaunchThroughSudo(argc, argv);
    const int result = RunAsRoot(self, archive, argc, argv);
    ::close(self);
    return result;
}
