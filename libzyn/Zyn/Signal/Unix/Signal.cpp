/*
 * Turns SIGTERM, SIGINT, SIGHUP and SIGPIPE into ordinary event emissions through a self-pipe. The
 * handler writes the signal's number as one byte; the reader thread polls the other end and raises
 * the matching event, so slots run in normal thread context, where they may lock and allocate.
 * Initialisation makes the pipe, starts the reader and installs the handlers last;
 * deinitialisation takes the handlers away first and closes the pipe after joining the reader. The
 * flag, the pipe pair and the saved actions have no lock, so the two calls must not overlap.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/File/FileError.h"
#include "Zyn/Log/Log.h"
#include "Zyn/Signal/OsSignals.h"
#include "Zyn/Thread/Thread.h"
#include "Zyn/Thread/ThreadId.h"
#include "Zyn/Thread/YThread.h"

namespace Zyn
{
namespace Signal
{

YSignal<void()> OsSignalHupEvent;
YSignal<void()> OsSignalPipeEvent;

namespace
{

const char* const s_file = "libzyn/Zyn/Signal/Unix/Signal";
const unsigned int s_logCritical = 510;
// GetSavedActions is indexed in this order: entry i there belongs to signal i here.
const int s_signals[] = {SIGTERM, SIGINT, SIGHUP, SIGPIPE};
const unsigned int s_signalCount = sizeof s_signals / sizeof s_signals[0];

using Zyn::File::Detail::ErrorSite;

// The write end as the handler sees it: -1 while no pipe may be written.
std::atomic<int> s_writeEnd(-1);
// Handlers running now; the pipe is closed only when none is.
std::atomic<int> s_handlersRunning(0);
// A lock inside the atomic could be held by the very thread the handler interrupts, which would
// then wait for itself.
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free atomics");

bool& GetInitFlag()
{
    static bool s_init = false;
    return s_init;
}

int* GetSelfPipe()
{
    static int s_pipe[2] = {-1, -1};
    return s_pipe;
}

// The actions the four signals had before initialisation.
struct sigaction* GetSavedActions()
{
    static struct sigaction s_saved[s_signalCount];
    return s_saved;
}

void SignalRead();

// Made at first use and kept for the process; InitializeOsSignals starts this same object each
// time.
Zyn::Thread::YThread& GetReadThread()
{
    static Zyn::Thread::YThread s_reader("Signal reader", &SignalRead);
    return s_reader;
}

// The asynchronous handler: one byte with the signal number into the pipe;
// a full pipe loses the event.
void SignalWrite(int signal)
{
    // The handler may interrupt code between a failed call and its look at errno, so the value is
    // put back at the end.
    const int savedErrno = errno;
    // Counted before the descriptor is read. RestoreActions stores -1 and then waits for a count
    // of zero, so a handler either is waited for or finds -1 and writes nothing.
    s_handlersRunning.fetch_add(1);
    const int fd = s_writeEnd.load();
    if (fd >= 0)
    {
        const unsigned char byte = static_cast<unsigned char>(signal);
        while (::write(fd, &byte, 1) < 0 && errno == EINTR)
        {
        }
    }
    s_handlersRunning.fetch_sub(1);
    errno = savedErrno;
}

// line is passed in by the caller, so that the error names the failing step and not this helper.
[[noreturn]] void RaiseErrno(int error, const char* function, unsigned int line,
                             const Zyn::YString& text = Zyn::YString())
{
    Zyn::File::Detail::RaiseErrno(error, s_logCritical, ErrorSite{s_file, function, line}, text);
}

void SignalRead()
{
    // Read once, so the pipe must exist before the thread starts.
    const int readEnd = GetSelfPipe()[0];
    for (;;)
    {
        if (Zyn::Thread::IsTerminated())
        {
            return;
        }
        // poll rather than select: the descriptor may lie above FD_SETSIZE.
        struct pollfd wait = {readEnd, POLLIN, 0};
        // Waits without a time limit; a byte in the pipe is what wakes it, including the zero that
        // DeinitializeOsSignals writes.
        if (::poll(&wait, 1, -1) < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            RaiseErrno(errno, "SignalRead", __LINE__, "Failed to select on self pipe");
        }
        // Empties the pipe before polling again. If SIGHUP (1) and SIGTERM (15) are queued,
        // OsSignalHupEvent is raised, then ApplicationShutdownEvent, and the third read gives
        // EAGAIN and leads back to poll.
        for (;;)
        {
            unsigned char byte = 0;
            const ssize_t n = ::read(readEnd, &byte, 1);
            if (n < 0 && errno == EINTR)
            {
                continue;
            }
            if (n < 0 && errno == EAGAIN)
            {
                break;
            }
            if (n <= 0)
            {
                // A read of 0 bytes means that the write end is closed; it sets no errno, so EPIPE
                // stands in for it.
                RaiseErrno(n < 0 ? errno : EPIPE, "SignalRead", __LINE__,
                           "Failed to select on self pipe");
            }
            switch (byte)
            {
            // No signal has the number 0, so this byte can serve as the order to stop.
            case 0:
                return;
            case SIGTERM:
            case SIGINT:
                ZYN_LOG_TYPE(s_logCritical, "SIGTERM/SIGINT caught; raising shutdown event");
                ApplicationShutdownEvent();
                break;
            case SIGHUP:
                ZYN_LOG_TYPE(s_logCritical, "SIGHUP caught");
                OsSignalHupEvent();
                break;
            case SIGPIPE:
                ZYN_LOG_TYPE(s_logCritical, "SIGPIPE caught");
                OsSignalPipeEvent();
                break;
            default:
                ZYN_LOG_TYPE(s_logCritical,
                             "Unknown signal " << static_cast<unsigned int>(byte) << " caught");
                break;
            }
            // A slot that deinitialised the signals has had the pipe closed:
            // nothing more is read from a descriptor that may be reused.
            if (Zyn::Thread::IsTerminated())
            {
                return;
            }
        }
    }
}

// Adds O_NONBLOCK to the flags already set. On the read end it lets the reader's inner loop finish
// with EAGAIN; on the write end it keeps the handler from blocking the interrupted thread when the
// pipe is full.
void SetNonBlocking(int fd, unsigned int getLine, unsigned int setLine)
{
    int flags = 0;
    while ((flags = ::fcntl(fd, F_GETFL)) < 0)
    {
        if (errno != EINTR)
        {
            RaiseErrno(errno, "InitializeOsSignals", getLine);
        }
    }
    while (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
    {
        if (errno != EINTR)
        {
            RaiseErrno(errno, "InitializeOsSignals", setLine);
        }
    }
}

// Gives the signals their earlier actions back, SIGPIPE ignored, then waits
// until no handler can still write to the pipe.
void RestoreActions()
{
    for (unsigned int i = 0; i < s_signalCount; ++i)
    {
        struct sigaction action = GetSavedActions()[i];
        if (s_signals[i] == SIGPIPE)
        {
            // SIGPIPE's default action ends the process, so a late write to a closed pipe or
            // socket would be fatal if that action came back.
            action = {};
            action.sa_handler = SIG_IGN;
            sigemptyset(&action.sa_mask);
        }
        (void)::sigaction(s_signals[i], &action, nullptr);
    }
    // Comes after the actions are replaced, so no new handler starts through them; the loop below
    // then waits for those already running, after which the write end may be closed.
    s_writeEnd.store(-1);
    while (s_handlersRunning.load() != 0)
    {
        Zyn::Thread::Yield();
    }
}

} // namespace

void InitializeOsSignals()
{
    bool& initialized = GetInitFlag();
    if (initialized)
    {
        Zyn::File::Detail::RaiseCode(ZYNERR_INVALID_PARAM, s_logCritical,
                                     ErrorSite{s_file, "InitializeOsSignals", __LINE__},
                                     "OS signals already initialized");
    }
    // Set before the first step, so that DeinitializeOsSignals accepts an initialisation that
    // failed halfway.
    initialized = true;
    int* selfPipe = GetSelfPipe();
    while (::pipe2(selfPipe, O_CLOEXEC) != 0)
    {
        if (errno != EINTR)
        {
            RaiseErrno(errno, "InitializeOsSignals", __LINE__);
        }
    }
    SetNonBlocking(selfPipe[0], __LINE__, __LINE__);
    SetNonBlocking(selfPipe[1], __LINE__, __LINE__);
    // Published before the handlers are installed; a signal arriving earlier would find -1 and be
    // lost.
    s_writeEnd.store(selfPipe[1]);
    GetReadThread().Start();
    for (unsigned int i = 0; i < s_signalCount; ++i)
    {
        struct sigaction action = {};
        action.sa_handler = &SignalWrite;
        sigemptyset(&action.sa_mask);
        // Lets many interrupted system calls on other threads resume instead of failing with
        // EINTR. poll is never restarted, which is why the reader handles EINTR itself.
        action.sa_flags = SA_RESTART;
        while (::sigaction(s_signals[i], &action, &GetSavedActions()[i]) != 0)
        {
            if (errno != EINTR)
            {
                RaiseErrno(errno, "InitializeOsSignals", __LINE__);
            }
        }
    }
    InitializeMacOsSignals();
}

void DeinitializeOsSignals()
{
    bool& initialized = GetInitFlag();
    if (!initialized)
    {
        Zyn::File::Detail::RaiseCode(ZYNERR_INVALID_PARAM, s_logCritical,
                                     ErrorSite{s_file, "DeinitializeOsSignals", __LINE__},
                                     "OS signals aren't initialized");
    }
    initialized = false;
    // Must precede the closing of the pipe: a handler still running could otherwise write to a
    // descriptor number that has been reused.
    RestoreActions();
    int* selfPipe = GetSelfPipe();
    Zyn::Thread::YThread& reader = GetReadThread();
    reader.Cancel();
    if (selfPipe[1] >= 0)
    {
        // Wakes a reader that is blocked in poll. If the pipe is full the byte is lost, but then
        // the reader has data waiting and is not blocked.
        const unsigned char stop = 0;
        while (::write(selfPipe[1], &stop, 1) < 0 && errno == EINTR)
        {
        }
    }
    bool failed = false;
    Zyn::Exception::YError readerError;
    try
    {
        reader.Join();
    }
    catch (const Zyn::Exception::YError& error)
    {
        // Kept and thrown at the end, so that a failed reader does not prevent the pipe from being
        // closed and the other thread from being stopped.
        failed = true;
        readerError = error;
    }
    for (int i = 0; i < 2; ++i)
    {
        if (selfPipe[i] >= 0)
        {
            ::close(selfPipe[i]);
            // Marks the end as closed, so that a later call does not close a reused number.
            selfPipe[i] = -1;
        }
    }
    DeinitializeMacOsSignals();
    if (failed)
    {
        throw readerError;
    }
}

bool SendPidSignal(unsigned int pid, int signal)
{
    // Signal 0 sends nothing and only tests whether the process exists and may be signalled; pid 0
    // addresses the caller's own process group.
    return ::kill(static_cast<pid_t>(pid), signal) == 0;
}

} // namespace Signal
} // namespace Zyn
