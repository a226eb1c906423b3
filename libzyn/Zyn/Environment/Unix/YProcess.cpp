/*
 * Runs a child program, collects its output as lines and sees to it that the child is reaped.
 * Start builds the descriptors, spawns the child and keeps the read ends of its pipes. Wait then
 * loops over checking for the child's end, draining both pipes and sleeping in poll, and finally
 * reaps the child and cuts the remaining output. Three fields carry the state: m_pid is zero until
 * Start succeeds, m_ended means ended but not reaped, and m_exited means reaped with the return
 * code stored. Signals depend on that order, because a pid belongs to the child only until it is
 * reaped. Release brings the object back to the state in which Start is allowed.
 */
#include "Zyn/Environment/Unix/YProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "Zyn/Environment/Unix/ChildSpawn.h"
#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/File/FileError.h"
#include "Zyn/Thread/Thread.h"
#include "Zyn/Util/YScope.h"

namespace Zyn
{
namespace Environment
{

namespace
{

constexpr unsigned int kLogProcess = 33;
constexpr const char* kSource = "libzyn/Zyn/Environment/Unix/YProcess";
// Bytes read from a pipe per call.
constexpr std::size_t kReadChunk = 65536;
// The longest single block in poll, so that a stop request of the calling
// thread is seen soon.
constexpr int kPollSliceMs = 50;

// Pending output beyond which lines are cut while a wait without a time
// limit waits for the child.
constexpr std::size_t kCutThreshold = 1u << 20;

File::Detail::ErrorSite Site(const char* function, unsigned int line)
{
    return File::Detail::ErrorSite{kSource, function, line};
}

[[noreturn]] void RaiseProcess(unsigned int code, const char* function, unsigned int line,
                               const YString& text)
{
    File::Detail::RaiseCode(code, kLogProcess, Site(function, line), text);
}

[[noreturn]] void RaiseErrno(int err, const char* function, unsigned int line,
                             const YString& text = YString())
{
    File::Detail::RaiseErrno(err, kLogProcess, Site(function, line), text);
}

// Appends the bytes of [begin, end) as one line; the text drops trailing NULs.
void AppendLine(std::vector<YString>& lines, const char* begin, const char* end)
{
    lines.emplace_back(begin, static_cast<std::size_t>(end - begin));
}

int OpenOutput(const File::YPath& path, bool append)
{
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    const int fd = ::open(path.AsUnixPath().c_str(), flags, 0644);
    if (fd < 0)
        File::Detail::RaiseErrno(errno, 16, Site("Start", __LINE__),
                                 "Cannot open " + path.AsUnixPath());
    return Detail::AboveStandard(fd);
}

// The working directory of a child, opened close-on-exec above 2.
int OpenDirectory(const File::YPath& path)
{
    // O_DIRECTORY makes a path that names a plain file fail here, in the parent, before any child
    // exists.
    const int fd = ::open(path.AsUnixPath().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        RaiseErrno(errno, "Start", __LINE__,
                   "Cannot enter the working directory " + path.AsUnixPath());
    return Detail::AboveStandard(fd);
}

} // namespace

YProcess::Param::Param(File::YPath command, std::vector<YString> arguments, bool startNow,
                       bool killOnRelease, bool killOnWaitFailure)
    : m_command(std::move(command))
    , m_arguments(std::move(arguments))
    , m_startNow(startNow)
    , m_killOnRelease(killOnRelease)
    , m_killOnWaitFailure(killOnWaitFailure)
    , m_newSession(false)
    , m_outputType(OutputNull)
    , m_outputPath(YString())
    , m_outputCap(kDefaultOutputCap)
    , m_ownEnvironment(false)
    , m_workingDirectory(YString())
{
}

YProcess::Param& YProcess::Param::SetEnvironment(std::vector<YString> environment)
{
    // The flag is kept apart from the list so that an empty list can ask for an empty environment
    // instead of ours.
    m_ownEnvironment = true;
    m_environment = std::move(environment);
    return *this;
}

YProcess::Param& YProcess::Param::SetWorkingDirectory(File::YPath directory)
{
    m_workingDirectory = std::move(directory);
    return *this;
}

YProcess::YProcess(Param param)
    : m_param(std::move(param))
    , m_pid(0)
    , m_ownGroup(false)
    , m_ended(false)
    , m_exited(false)
    , m_returnCode(0)
{
    if (m_param.m_startNow)
        Start();
}

YProcess::~YProcess()
{
    Release();
}

void YProcess::Start()
{
    // m_pid stays set after the child is reaped, so a second Start needs a Release first.
    if (m_pid != 0)
        RaiseProcess(ZYNERR_PROCESS_FAILURE, "Start", __LINE__,
                     "Has already started: " + GetCommandString());

    // Everything is prepared in locals and the members are written only after SpawnChild returns,
    // so an error up to then leaves the object not started.
    Util::YUnxHandle output;
    Util::YUnxHandle stdOutRead;
    Util::YUnxHandle stdErrRead;
    Util::YUnxHandle stdErrWrite;
    switch (m_param.m_outputType)
    {
    case OutputNull:
        output = Util::YUnxHandle(Detail::OpenNull(O_WRONLY), true);
        break;
    case OutputPipe:
    {
        // The write ends stay in locals and go away with this call: a copy held by the parent
        // would keep the pipe from ever reporting end of file. ReadPipe reads until EAGAIN, so it
        // relies on read ends that do not block.
        Detail::MakePipe(stdOutRead, output);
        Detail::MakePipe(stdErrRead, stdErrWrite);
        break;
    }
    case OutputFile:
    case OutputAppend:
        output = Util::YUnxHandle(
            OpenOutput(m_param.m_outputPath, m_param.m_outputType == OutputAppend), true);
        break;
    default:
        break;
    }

    Util::YUnxHandle directory;
    if (!m_param.m_workingDirectory.IsEmpty())
        directory = Util::YUnxHandle(OpenDirectory(m_param.m_workingDirectory), true);

    Detail::ChildStreams streams;
    streams.m_output = output.GetDescriptor();
    streams.m_error = stdErrWrite.GetDescriptor();
    streams.m_directory = directory.GetDescriptor();
    if (m_param.m_ownEnvironment)
        streams.m_environment = &m_param.m_environment;
    std::vector<YString> argv;
    // The child sees only the file name as its argument 0, while the full command text is what
    // SpawnChild gets to execute: "/usr/bin/tool" runs with "tool" as its name.
    argv.push_back(File::YPath::GetFileFromPath(m_param.m_command.AsUnixPath(), "/"));
    argv.insert(argv.end(), m_param.m_arguments.begin(), m_param.m_arguments.end());
    // A group is asked for only when a kill may be needed and the output is not inherited:
    // m_killOnRelease with OutputPipe gives true, with OutputInherit false.
    const bool ownGroup = (m_param.m_killOnRelease || m_param.m_killOnWaitFailure) &&
                          m_param.m_outputType != OutputInherit;
    const pid_t pid = Detail::SpawnChild(m_param.m_command.AsUnixPath(), argv, streams, ownGroup,
                                         m_param.m_newSession);

    m_pid = static_cast<unsigned int>(pid);
    // A new session's leader leads its process group as well.
    m_ownGroup = ownGroup || m_param.m_newSession;
    m_ended = false;
    m_exited = false;
    m_returnCode = 0;
    // This handle may be invalid; PollChild then falls back to short sleeps.
    m_exitHandle = Util::YUnxHandle(Detail::OpenExitHandle(pid), true);
    // Must come before the two moves below, as it closes whatever read ends the captures hold.
    ResetCaptures();
    m_stdOut.m_read = std::move(stdOutRead);
    m_stdErr.m_read = std::move(stdErrRead);
}

unsigned int YProcess::Wait(const Time::YDuration& duration)
{
    if (m_pid == 0)
        RaiseProcess(ZYNERR_PROCESS_FAILURE, "Wait", __LINE__,
                     "Has not yet started:" + GetCommandString());
    // The child can be reaped only once, so later calls answer from the stored code.
    if (m_exited)
        return m_returnCode;

    const pid_t pid = static_cast<pid_t>(m_pid);
    // Acts when the wait is left by an error, until it is cancelled below. It only sends the
    // signal; the child stays unreaped, and Release or another Wait has to collect it.
    Util::YScope killOnFailure([this]() {
        if (m_param.m_killOnWaitFailure)
            Signal(SIGKILL);
    });

    const bool limited = duration.AsNanoseconds() != 0;
    // Without a limit this value is never looked at.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::nanoseconds(duration.AsNanoseconds());
    // A stream that is not captured counts as ended, so without pipes a limited wait is over as
    // soon as the child is.
    const auto pipesEnded = [this]() {
        for (const Capture* capture : {&m_stdOut, &m_stdErr})
            if (capture->m_read.IsValid() && !capture->m_ended)
                return false;
        return true;
    };
    for (;;)
    {
        if (!m_ended)
        {
            // Seen without reaping: until the wait ends the child's pid, and
            // so its group id, stays ours to signal.
            siginfo_t info = {};
            int rc;
            // With WNOHANG the call also succeeds while the child runs and then leaves si_pid at
            // 0, so info starts zeroed and si_pid is compared below.
            while ((rc = ::waitid(P_PID, static_cast<id_t>(pid), &info,
                                  WEXITED | WNOHANG | WNOWAIT)) < 0 &&
                   errno == EINTR)
            {
            }
            if (rc < 0)
                RaiseErrno(errno, "Wait", __LINE__);
            if (info.si_pid == pid)
            {
                m_ended = true;
                // An ended child would keep this handle readable, and poll would return at once in
                // each round while the pipes are still being waited for.
                m_exitHandle.Close();
            }
        }
        // Without a time-out the output left behind by a background job is
        // not waited for.
        if (m_ended && (!limited || pipesEnded()))
            break;

        // May raise when the calling thread is told to stop, which leaves the loop through
        // killOnFailure. The short poll slices bound how long such a request goes unseen.
        Thread::TerminateCheck();
        int sliceMs = kPollSliceMs;
        if (limited)
        {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline)
                RaiseProcess(ZYNERR_PROCESS_TIMEOUT, "Wait", __LINE__,
                             "Timed out: " + GetCommandString());
            // The cast rounds down, so 1 is added: with 0.4 ms left the slice is 1 ms instead of a
            // poll that returns at once, and with 120.7 ms left it is 121, cut to 50 below.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
            sliceMs = static_cast<int>(std::min<long long>(left, kPollSliceMs));
        }
        // Both pipes are drained in each round, since a child blocked on one full pipe would never
        // get to its end.
        ReadPipe(m_stdOut, limited ? &deadline : nullptr);
        ReadPipe(m_stdErr, limited ? &deadline : nullptr);
        // The reads above may just have met the end of both pipes; polling now would sleep a slice
        // with nothing left to wait for.
        if (m_ended && pipesEnded())
            break;
        // Reading may have used up the time. Going back to the top looks once more for the child's
        // end before the time-out is raised.
        if (limited && std::chrono::steady_clock::now() >= deadline)
            continue;
        PollChild(sliceMs);
    }

    int status = 0;
    pid_t reaped;
    // Both ways out of the loop require m_ended, so this collects a child that has already ended
    // and does not block.
    while ((reaped = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR)
    {
    }
    if (reaped < 0)
        RaiseErrno(errno, "Wait", __LINE__);
    // From the reaping on, the pid may belong to another process, so the kill is called off before
    // the final reads, which can still raise the output cap error.
    killOnFailure.Cancel();
    m_exitHandle.Close();
    m_exited = true;
    m_returnCode = WIFEXITED(status) ? static_cast<unsigned int>(WEXITSTATUS(status)) : 0xFFFFFFFFu;
    // An unlimited wait leaves the loop before reading again, so the child's last output may still
    // be in the pipes. The final read takes what is there now, without waiting for a background
    // job that holds the other end.
    ReadOutput(StdOut, true);
    ReadOutput(StdErr, true);
    return m_returnCode;
}

void YProcess::Signal(int signal) const
{
    // m_pid must not be 0 here, as kill would then signal our own process group; each caller
    // checks that the child was started and is not yet reaped.
    const pid_t pid = static_cast<pid_t>(m_pid);
    // The group is signalled only while its leader is not reaped: only then
    // can its id not belong to another group.
    if (m_ownGroup && !m_exited)
        ::kill(-pid, signal);
    else
        ::kill(pid, signal);
}

void YProcess::PollChild(int timeoutMs)
{
    // Three entries are enough for the exit handle and two pipes. A pipe at its end is left out,
    // because its hang-up would make poll return at once.
    pollfd fds[3];
    nfds_t count = 0;
    if (m_exitHandle.IsValid())
        fds[count++] = pollfd{m_exitHandle.GetDescriptor(), POLLIN, 0};
    for (Capture* capture : {&m_stdOut, &m_stdErr})
        if (capture->m_read.IsValid() && !capture->m_ended)
            fds[count++] = pollfd{capture->m_read.GetDescriptor(), POLLIN, 0};
    // Without an exit handle the slice is kept short, as the end of the child
    // is then only seen by polling.
    if (!m_exitHandle.IsValid() && !m_ended)
        timeoutMs = std::min(timeoutMs, 10);
    ::poll(fds, count, timeoutMs);
}

YProcess::YPending::~YPending()
{
    Free();
}

void YProcess::YPending::Reserve(std::size_t n)
{
    // m_size never exceeds m_capacity, so the subtraction cannot wrap.
    if (m_capacity - m_size >= n)
        return;
    // Doubling keeps the number of moves low: with 10000 of 65536 bytes used, a request for 65536
    // more gives max(75536, 131072) = 131072.
    const std::size_t capacity = std::max(m_size + n, 2 * m_capacity);
    void* grown = std::realloc(m_data, capacity);
    // A failed realloc leaves the old block valid, and m_data still owns it because it is assigned
    // only after this test.
    if (grown == nullptr)
        RaiseProcess(ZYNERR_OUT_OF_MEMORY, "ReadOutput", __LINE__, YString());
    m_data = static_cast<char*>(grown);
    m_capacity = capacity;
}

void YProcess::YPending::Consume(std::size_t n)
{
    // Also covers a block that was never allocated, whose m_data is null. Otherwise n must be at
    // most m_size.
    if (n == 0)
        return;
    m_size -= n;
    std::memmove(m_data, m_data + n, m_size);
}

void YProcess::YPending::Free()
{
    std::free(m_data);
    m_data = nullptr;
    m_size = 0;
    m_capacity = 0;
}

void YProcess::ReadPipe(Capture& capture, const std::chrono::steady_clock::time_point* deadline)
{
    if (!capture.m_read.IsValid())
        return;
    while (!capture.m_ended)
    {
        // Each read needs a whole free chunk at End(). This may move the block, so pointers into
        // it do not survive the call.
        capture.m_pending.Reserve(kReadChunk);
        ssize_t n;
        while ((n = ::read(capture.m_read.GetDescriptor(), capture.m_pending.End(), kReadChunk)) <
                   0 &&
               errno == EINTR)
        {
        }
        if (n < 0)
        {
            // Kept at once, before another call can change errno.
            const int readError = errno;
            if (readError == EAGAIN || readError == EWOULDBLOCK)
                break;
            RaiseErrno(readError, "ReadOutput", __LINE__);
        }
        if (n == 0)
        {
            // End of file comes only when no process holds the write end any more, which can be
            // long after the child itself has ended.
            capture.m_ended = true;
            break;
        }
        // Taken before Grow, which moves End() past the new bytes.
        const char* const added = capture.m_pending.End();
        std::size_t feeds = 0;
        for (ssize_t i = 0; i < n; ++i)
            feeds += added[i] == '\n' ? 1 : 0;
        capture.m_feeds += feeds;
        capture.m_pending.Grow(static_cast<std::size_t>(n));
        // Without a time limit, lines are cut about every MiB, so the block
        // stays small. Against a deadline they are cut only once the child
        // is done: cutting while output floods in would spend the time the
        // deadline allows on making and moving line objects that a time-out
        // then throws away. The line feeds counted keep the estimate of what
        // the uncut lines will take.
        if (deadline == nullptr && capture.m_pending.Size() - capture.m_searched >= kCutThreshold)
            CutLines(capture, false);
        // Checked after each chunk, so a flood is noticed at most one chunk late, and before the
        // deadline test, so the cap error wins over a time-out.
        if (HeldOutput() > m_param.m_outputCap)
            RaiseOutputCap();
        // A child that writes as fast as we read never empties the pipe.
        if (deadline != nullptr && std::chrono::steady_clock::now() >= *deadline)
            break;
    }
}

unsigned long long YProcess::HeldOutput() const
{
    unsigned long long held = 0;
    // The line feeds stand for line objects still to be made: 1000 pending bytes with 10 line
    // feeds and an empty list count as 2000 bytes plus 10 times sizeof(YString).
    for (const Capture* capture : {&m_stdOut, &m_stdErr})
        held += LineListBytes(*capture) + capture->m_feeds * sizeof(YString);
    return held;
}

unsigned long long YProcess::LineListBytes(const Capture& capture)
{
    // Pending bytes count twice: while they are cut, the block and the
    // texts made from it are held together.
    return 2 * static_cast<unsigned long long>(capture.m_pending.Size()) + capture.m_lineBytes +
           capture.m_lines.capacity() * sizeof(YString);
}

void YProcess::RaiseOutputCap() const
{
    RaiseProcess(ZYNERR_OVERFLOW, "Wait", __LINE__,
                 "Output of " + GetCommandString() + " passed the cap of " +
                     YString(std::to_string(m_param.m_outputCap)) + " bytes");
}

void YProcess::CutLines(Capture& capture, bool final)
{
    YPending& pending = capture.m_pending;
    if (pending.Size() == 0)
        return;
    const char* const begin = pending.Data();
    const char* const end = begin + pending.Size();
    // Counted first, so that the list grows once for all of them.
    std::size_t count = 0;
    const char* last = nullptr;
    // Bytes before m_searched are known to hold no newline, so a very long line is not searched
    // from its start each time.
    for (const char* scan = begin + capture.m_searched;
         const void* found = std::memchr(scan, '\n', static_cast<std::size_t>(end - scan));)
    {
        ++count;
        last = static_cast<const char*>(found);
        scan = last + 1;
    }
    // For "ab\ncd" the tail "cd" is unfinished. A final cut counts 2 lines; otherwise 1 is cut and
    // "cd" stays pending.
    const bool unfinished = (last != nullptr ? last + 1 : begin) != end;
    if (final && unfinished)
        ++count;
    if (count == 0)
    {
        // The next search starts after these bytes, and ReadPipe waits for another full threshold
        // of new ones before it tries again.
        capture.m_searched = pending.Size();
        return;
    }
    std::vector<YString>& lines = capture.m_lines;
    if (lines.capacity() - lines.size() < count)
    {
        // At least doubles, so that repeated small cuts do not move the whole list each time. The
        // cap is tested before the memory is asked for.
        const std::size_t capacity = std::max(lines.size() + count, 2 * lines.capacity());
        // While the list moves, both blocks are held; the new one replaces
        // the estimate of this capture's uncut lines.
        if (HeldOutput() - capture.m_feeds * sizeof(YString) + capacity * sizeof(YString) >
            m_param.m_outputCap)
            RaiseOutputCap();
        lines.reserve(capacity);
    }
    // Cutting starts at the front of the block, not at m_searched, because the first line may have
    // begun in bytes that were searched earlier.
    const char* lineStart = begin;
    if (last != nullptr)
    {
        // The search is bounded by the last newline found above, so the unfinished tail is not
        // scanned a second time.
        while (const void* found =
                   std::memchr(lineStart, '\n', static_cast<std::size_t>(last + 1 - lineStart)))
        {
            const char* newline = static_cast<const char*>(found);
            AppendLine(lines, lineStart, newline);
            lineStart = newline + 1;
        }
    }
    if (final && lineStart != end)
    {
        AppendLine(lines, lineStart, end);
        lineStart = end;
    }
    // The newlines are counted along with the texts, which keeps the figure an upper estimate:
    // "ab\ncd" adds 3 when not final and 5 when final.
    capture.m_lineBytes += static_cast<unsigned long long>(lineStart - begin);
    pending.Consume(static_cast<std::size_t>(lineStart - begin));
    capture.m_searched = pending.Size();
    // What is left holds no line feed.
    capture.m_feeds = 0;
}

void YProcess::ReadOutput(Stream stream, bool final)
{
    Capture& capture = GetCapture(stream);
    if (!capture.m_read.IsValid())
        return;
    // No deadline is passed, so this reads until the pipe is empty or at its end, and lines may
    // already be cut on the way.
    ReadPipe(capture);
    CutLines(capture, final);
    if (final)
    {
        // m_searched is an offset into the pending block and has to be reset with it. Once the
        // pipe is closed, a further call returns at the top and changes nothing.
        capture.m_pending.Free();
        capture.m_searched = 0;
        capture.m_read.Close();
    }
}

const std::vector<YString>& YProcess::GetOutput(Stream stream) const
{
    // This refers to the live list, which later reads, TakeOutput and Release change.
    return stream == StdOut ? m_stdOut.m_lines : m_stdErr.m_lines;
}

std::vector<YString> YProcess::TakeOutput(Stream stream)
{
    std::vector<YString> lines;
    Capture& capture = GetCapture(stream);
    // The swap takes the list's storage along, so together with the zeroed byte count it makes
    // room under the output cap. Pending bytes not yet cut stay in the capture.
    lines.swap(capture.m_lines);
    capture.m_lineBytes = 0;
    return lines;
}

void YProcess::Cancel()
{
    if (m_pid == 0)
        RaiseProcess(ZYNERR_PROCESS_FAILURE, "Cancel", __LINE__,
                     "Has not yet started:" + GetCommandString());
    if (!m_exited)
        Signal(SIGINT);
}

void YProcess::Kill(const Time::YDuration& duration)
{
    if (m_pid == 0)
        RaiseProcess(ZYNERR_PROCESS_FAILURE, "Kill", __LINE__,
                     "Has not yet started:" + GetCommandString());
    if (m_exited)
        return;
    if (duration.AsNanoseconds() == 0)
    {
        // The child is not waited for here; Wait or Release still has to reap it.
        Signal(SIGKILL);
        return;
    }
    Signal(SIGINT);
    try
    {
        Wait(duration);
    }
    catch (const Exception::YError& e)
    {
        // Only a time-out leads to the kill; other errors go on to the caller. With
        // m_killOnWaitFailure the signal was already sent by Wait, without it the one below is the
        // first SIGKILL.
        if (e.GetCcode() != ZYNERR_PROCESS_TIMEOUT)
            throw;
        Signal(SIGKILL);
    }
}

unsigned int YProcess::GetPid() const
{
    if (m_pid == 0)
        RaiseProcess(ZYNERR_PROCESS_FAILURE, "GetPid", __LINE__,
                     "Has not yet started:" + GetCommandString());
    return m_pid;
}

unsigned int YProcess::GetReturnCode() const
{
    if (m_pid == 0)
        RaiseProcess(ZYNERR_PROCESS_FAILURE, "GetReturnCode", __LINE__,
                     "Has not yet started:" + GetCommandString());
    // Only Wait sets m_exited, so a child that has ended but was not waited for is still refused
    // here.
    if (!m_exited)
        RaiseProcess(ZYNERR_PROCESS_FAILURE, "GetReturnCode", __LINE__,
                     "Has not yet terminated: " + GetCommandString());
    return m_returnCode;
}

YString YProcess::GetCommandString() const
{
    YString text = File::YPath::GetFileFromPath(m_param.m_command.AsUnixPath(), "/");
    for (const YString& argument : m_param.m_arguments)
    {
        text += " ";
        text += argument;
    }
    return text;
}

void YProcess::Release()
{
    if (m_pid == 0)
        return;
    const pid_t pid = static_cast<pid_t>(m_pid);
    if (!m_exited)
    {
        if (m_param.m_killOnRelease)
        {
            // Sent while m_pid and m_ownGroup still describe the child, so that its whole group is
            // reached before the leader is reaped.
            Signal(SIGKILL);
            Detail::ReapNow(pid);
        }
        else
        {
            Detail::ReapWhenEnded(pid);
        }
    }
    // Zero is what lets Start run again.
    m_pid = 0;
    m_ownGroup = false;
    m_ended = false;
    m_exited = false;
    m_returnCode = 0;
    m_exitHandle.Close();
    // This closes the read ends, so a child left running with OutputPipe has no reader from now on
    // and its next write there fails with SIGPIPE.
    ResetCaptures();
}

YProcess::Capture& YProcess::GetCapture(Stream stream)
{
    return stream == StdOut ? m_stdOut : m_stdErr;
}

void YProcess::ResetCaptures()
{
    for (Capture* capture : {&m_stdOut, &m_stdErr})
    {
        capture->m_read.Close();
        capture->m_ended = false;
        capture->m_pending.Free();
        capture->m_searched = 0;
        capture->m_feeds = 0;
        // clear keeps the list's storage, and LineListBytes goes by capacity, so a restarted
        // object still counts it against the cap.
        capture->m_lines.clear();
        capture->m_lineBytes = 0;
    }
}

} // namespace Environment
} // namespace Zyn
