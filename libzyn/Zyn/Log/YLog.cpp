/*
 * Turns the text collected in a log context into stamped lines and sends them to the log file, the
 * console and the observers. FlushInternal does this under the logger's mutex and calls the
 * observers after giving up its own lock. Open, Close and Renew change the file and m_param under
 * the same mutex, which one thread may take more than once, as Open and LogHeaderOpen do. Two
 * guards stop the logger from feeding itself: m_busy during its own file work and t_observing
 * while its observers run. The free function Open sets up the global file logger from the system
 * profile.
 */
#include "Zyn/Log/YLog.h"

#include <cxxabi.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "Zyn/Environment/CommandLine.h"
#include "Zyn/Environment/HostInfo.h"
#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/Log/GlobalLogger.h"
#include "Zyn/Log/Log.h"
#include "Zyn/Log/LogFiles.h"
#include "Zyn/Profile/SharedProfiles.h"
#include "Zyn/Time/DisplayString.h"
#include "Zyn/Time/YUtc.h"

namespace Zyn
{
namespace Log
{
namespace
{
const char kFile[] = "libzyn/Zyn/Log/YLog";
constexpr unsigned int kLogCritical = 510;
constexpr unsigned long long kDefaultMaxSize = 104857600ULL;
constexpr unsigned int kDefaultMaxLogFiles = 3;
constexpr unsigned long long kSmallestMaxSize = 1048576ULL;
const char kSection[] = "configuration";

// The logger whose observers run on this thread, or null.
thread_local const YLog* t_observing = nullptr;

// Gives t_observing its outer value back on every way out.
class ObservingScope
{
public:
    // Takes the value to restore, not the new one: when an observer of one logger logs through a
    // second logger, the inner run gives the outer logger back.
    explicit ObservingScope(const YLog* outer)
        : m_outer(outer)
    {
    }
    ~ObservingScope() { t_observing = m_outer; }
    ObservingScope(const ObservingScope&) = delete;
    ObservingScope& operator=(const ObservingScope&) = delete;

private:
    const YLog* m_outer;
};

// Lowers the busy count again on every way out.
class BusyScope
{
public:
    // The count is read in the same step as the increment, so 1 means that nothing else was busy
    // and 2 or more that this use is nested in another.
    explicit BusyScope(std::atomic<unsigned int>& busy)
        : m_busy(busy)
        , m_count(++busy)
    {
    }
    ~BusyScope() { --m_busy; }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

    unsigned int GetCount() const { return m_count; }

private:
    std::atomic<unsigned int>& m_busy;
    unsigned int m_count;
};

// Appends the lines of a context's text to out, each trimmed and stamped:
// tabs become four blanks, carriage returns end lines, and lines that hold
// only white space are dropped. Calls each(line) for every line kept.
template <typename Each>
void SplitLines(const std::string& text, std::vector<std::string>& lines, Each each)
{
    std::string line;
    const auto finish = [&]() {
        const std::string::size_type first = line.find_first_not_of(' ');
        if (first != std::string::npos)
        {
            const std::string::size_type last = line.find_last_not_of(' ');
            lines.push_back(line.substr(first, last - first + 1));
            // The reference holds only during the call, as the next push_back may move the
            // strings.
            each(lines.back());
        }
        line.clear();
    };
    for (const char c : text)
    {
        // "a\tb \r\n" gives one line, "a" and "b" with four blanks between them: the \r ends it,
        // and the \n then ends an empty line, which is dropped.
        if (c == '\n' || c == '\r')
            finish();
        else if (c == '\t')
            line.append(4, ' ');
        else
            line.push_back(c);
    }
    // Text without a closing line break still has its last line pending here.
    finish();
}
} // namespace

YLog::Param::Param(File::YPath logPath)
    : localTime(true)
    , consoleEcho(false)
    , writeHeader(false)
    , truncateOnOpen(false)
    , stampProcessId(false)
    , maxSize(kDefaultMaxSize)
    , maxLogFiles(kDefaultMaxLogFiles)
    , path(std::move(logPath))
{
    try
    {
        const boost::shared_ptr<Profile::YProfile> profile = Profile::OpenSystem();
        const unsigned long long size =
            profile->Get<unsigned long long>(kSection, "logMaxSize", kDefaultMaxSize);
        const unsigned int files =
            profile->Get<unsigned int>(kSection, "logMaxLogFiles", kDefaultMaxLogFiles);
        // Values below the floor are raised, not refused: a logMaxSize of 5000 becomes 1048576 and
        // a logMaxLogFiles of 0 becomes 1.
        maxSize = std::max(size, kSmallestMaxSize);
        maxLogFiles = std::max(files, 1u);
    }
    catch (const std::exception&)
    {
        // Either value unreadable: both defaults.
        maxSize = kDefaultMaxSize;
        maxLogFiles = kDefaultMaxLogFiles;
    }
}

YLog::Param& YLog::Param::SetPath(File::YPath logPath)
{
    path = std::move(logPath);
    path.Initialize(false);
    return *this;
}

YLog::YLog()
    : YLogBase([this]() {
        YLogCtx* ctx = new YLogCtx(this);
        ctx->QuoteStrings = true;
        return ctx;
    })
    , m_busy(0)
    , m_rotator("Log Rotator", [this]() { LogRotator(); })
    , m_file(std::make_unique<File::YFile>())
    , m_param()
    , m_displaced(false)
    , m_stampSecond(-1)
    , m_stampLocal(true)
    , m_retryPause(0)
    , m_retryAt(0)
    , m_rotationReported(false)
    , m_writeReported(false)
    , m_rotationMaxFiles(1)
    , m_rotationPath(YString())
{
}

YLog::~YLog()
{
    Retire();
}

void YLog::Retire()
{
    // Closing comes first because it also sets the terminate flag, so the rotator has been told to
    // end before Stop is called.
    Close();
    // Outside the lock: a rotator still logging can finish.
    try
    {
        m_rotator.Stop(true);
    }
    catch (const std::exception&)
    {
    }
}

void YLog::Renew()
{
    Retire();
    // Read before the lock: the profile may log.
    Param fresh;
    const Thread::YMutex::YLock lock = GetMutex().Lock();
    // Another thread may have opened the file again between Retire and this lock.
    CloseFile();
    m_param = std::move(fresh);
    m_displaced = false;
    // Matches no current second, so the next Stamp builds its text anew.
    m_stampSecond = -1;
    m_stamp.clear();
    m_stampLocal = true;
    m_retryPause = 0;
    m_retryAt = 0;
    m_rotationReported = false;
    m_writeReported = false;
    SetLineHook(LineHook());
}

void YLog::Open(Param param)
{
    const Thread::YMutex::YLock lock = GetMutex().Lock();
    // A logger that is open keeps its file and settings, and param is dropped without an error.
    if (m_file->IsOpen())
        return;
    m_param = std::move(param);
    m_param.path.Initialize(false);
    // The floors are applied again because a caller may have changed the values after Param was
    // made.
    m_param.maxSize = std::max(m_param.maxSize, kSmallestMaxSize);
    m_param.maxLogFiles = std::max(m_param.maxLogFiles, 1u);
    m_displaced = false;
    m_retryPause = 0;
    m_retryAt = 0;
    m_rotationReported = false;
    OpenInternal();
}

void YLog::OpenInternal()
{
    // With an empty path no file is opened, yet the header can still reach the console and the
    // observers.
    if (!m_param.path.IsEmpty())
    {
        OpenLogFile(*m_file, m_param.path, false);
        if (m_param.truncateOnOpen)
            m_file->SetLength(0);
        // Writing continues at the end.
        m_file->SetOffset(m_file->GetLength());
    }
    // Holds for one open only: left set, another OpenInternal with the same m_param would empty
    // the log.
    m_param.truncateOnOpen = false;
    LogHeaderOpen();
}

void YLog::LogHeaderOpen()
{
    // Held over the whole header, so that lines of other threads do not land between its lines.
    const Thread::YMutex::YLock lock = GetMutex().Lock();
    if (!m_param.writeHeader)
        return;
    const YString prefix = GetLogPrefix(*this);
    const unsigned int version = Environment::GetOsVersion();
    ZYN_LOG_TO(this, kLogCritical, prefix, "<!---Log opened: " << m_param.path);
    const YString commandLine = Environment::GetCommandline();
    ZYN_LOG_TO(this, kLogCritical, prefix, "Command line " << commandLine);
    ZYN_LOG_TO(this, kLogCritical, prefix,
               "OS Type "
                   << "mac");
    // The major number sits in bits 8 to 15 and the minor one in bits 0 to 7: 0x0D04 is written as
    // 13.4.
    ZYN_LOG_TO(this, kLogCritical, prefix,
               "OS Version " << ((version >> 8) & 0xFFu) << "." << (version & 0xFFu));
    const YString hostName = Environment::GetHostName();
    ZYN_LOG_TO(this, kLogCritical, prefix, "Host Name " << hostName);
    const YString hostId = Environment::GetUniqueHostIdentifier();
    ZYN_LOG_TO(this, kLogCritical, prefix, "Host UID " << hostId);
    YString user;
    try
    {
        user = Environment::GetUserName();
    }
    catch (const Exception::YError&)
    {
        // The user name comes last, so a failed lookup costs only that line and the log still
        // opens.
        return;
    }
    ZYN_LOG_TO(this, kLogCritical, prefix, "Machine User " << user);
}

void YLog::Close()
{
    const Thread::YMutex::YLock lock = GetMutex().Lock();
    CloseFile();
    m_rotator.SetTerminate(true);
}

void YLog::CloseFile()
{
    // An error from closing is dropped here, so that Close still sets the terminate flag and Renew
    // still does its resets.
    try
    {
        m_file->Close();
    }
    catch (const std::exception&)
    {
    }
}

File::YPath YLog::GetPath() const
{
    const Thread::YMutex::YLock lock = GetMutex().Lock();
    return m_param.path;
}

bool YLog::IsOpen() const
{
    const Thread::YMutex::YLock lock = GetMutex().Lock();
    return m_file->IsOpen();
}

bool YLog::IsRotating() const
{
    return m_rotator.IsActive();
}

Memory::YHeap<unsigned char> YLog::CurrentLogContents(unsigned long long offset,
                                                      unsigned long long length)
{
    const Thread::YMutex::YLock lock = GetMutex().Lock();
    // A message logged on this thread during the read finds a count of 2 in FlushInternal and is
    // not written.
    const BusyScope busy(m_busy);
    const unsigned long long end = m_file->GetOffset();
    // This check keeps the unsigned subtraction below from wrapping around.
    if (end <= offset)
        return Memory::YHeap<unsigned char>();
    const unsigned long long available = end - offset;
    // With end 250 and offset 100, a length of 0 or 500 gives 150 bytes and a length of 40 gives
    // 40.
    const unsigned long long count = length == 0 || length > available ? available : length;
    Memory::YHeap<unsigned char> bytes =
        m_file->ReadDataEx<unsigned char>(offset, static_cast<unsigned long>(count));
    // Reading may move the position, which this function and WriteStamped take as the end of the
    // log.
    m_file->SetOffset(end);
    return bytes;
}

void YLog::FlushInternal(YLogCtx& ctx)
{
    // A message that this logger's observers log on their own thread is
    // dropped: written, it would reach them again.
    if (t_observing == this)
    {
        ctx.Reset();
        return;
    }
    std::vector<std::string> lines;
    LineHook hook;
    bool signalled = false;
    {
        const Thread::YMutex::YLock lock = GetMutex().Lock();
        // Declared after the lock, so the count drops before the mutex is free; otherwise another
        // thread could see 2 and take its own message for a nested one.
        const BusyScope busy(m_busy);
        // The logger's own work on this thread logged: not now.
        if (busy.GetCount() > 1)
            return;
        try
        {
            const YString text(ctx);
            if (text.empty())
            {
                ctx.Reset();
                return;
            }
            std::string stamped;
            const bool echo = m_param.consoleEcho;
            const std::string process = m_param.stampProcessId
                                            ? " [pid " + std::to_string(::getpid()) + "]"
                                            : std::string();
            SplitLines(text, lines, [&](const std::string& line) {
                // Marks where this line begins in the joined text, so that the echo prints it
                // alone. With process id 42 the line "ready" becomes the stamp, " [pid 42]", a
                // blank and "ready".
                const std::string::size_type start = stamped.size();
                stamped += Stamp();
                stamped += process;
                stamped += ' ';
                stamped += line;
                stamped += '\n';
                if (echo)
                    std::fwrite(stamped.data() + start, 1, stamped.size() - start, stdout);
            });
            // The whole message goes out in one Write. A closed file or a failed write does not
            // keep its lines from the observers.
            if (!stamped.empty() && m_file->IsOpen())
                WriteStamped(stamped);
            // Copied under the lock, so that it can be called after the unlock even if the
            // logger's hook is replaced meanwhile.
            hook = GetLineHook();
            signalled = LineWritten.GetSlotCount() > 0;
        }
        catch (const std::exception&)
        {
            // The rest of this message is dropped; the logger goes on.
            lines.clear();
        }
        ctx.Reset();
        // Also reached when the message was dropped by an exception, with the lock and the busy
        // count still held.
        RotateIfDue();
    }
    if (hook || signalled)
        NotifyObservers(lines, hook, signalled);
}

void YLog::NotifyObservers(const std::vector<std::string>& lines, const LineHook& hook,
                           bool signalled)
{
    const YLog* const outer = t_observing;
    // From here on FlushInternal drops what this thread logs through the same logger; other
    // threads are not affected, as the variable is per thread.
    t_observing = this;
    const ObservingScope scope(outer);
    // Whatever an observer throws stays with it: the line is written, and
    // the other observers and lines still have their turn. Only the unwinding
    // of a cancelled thread goes on.
    for (const std::string& line : lines)
    {
        if (hook)
        {
            try
            {
                hook(YString(line));
            }
            catch (const abi::__forced_unwind&)
            {
                throw;
            }
            catch (...)
            {
            }
        }
        if (signalled)
        {
            try
            {
                LineWritten(YString(line));
            }
            catch (const abi::__forced_unwind&)
            {
                throw;
            }
            catch (...)
            {
            }
        }
    }
}

bool YLog::WriteStamped(const std::string& text)
{
    // The length to cut the file back to when only part of the text gets written.
    const unsigned long long before = m_file->GetOffset();
    try
    {
        m_file->Write(static_cast<unsigned long>(text.size()), text.data());
        // After a success the next failure is reported again, so a run of failures gives one
        // message and not one for each lost line.
        m_writeReported = false;
        return true;
    }
    catch (const std::exception& e)
    {
        // No part of a line stays behind: the next line starts where this
        // one would have.
        try
        {
            m_file->SetLength(before);
            m_file->SetOffset(before);
        }
        catch (const std::exception&)
        {
        }
        if (!m_writeReported)
        {
            m_writeReported = true;
            // Goes to stderr because the log itself is what failed.
            std::fprintf(stderr, "Writing the log %s failed; lines are being lost: %s\n",
                         m_param.path.AsUnixPath().c_str(), e.what());
        }
        return false;
    }
}

const std::string& YLog::Stamp()
{
    const long long now = Time::YUtc::Now().GetSeconds();
    // Formatting is done once per second at most while localTime stays the same: 500 lines within
    // one second share one text.
    if (now != m_stampSecond || m_param.localTime != m_stampLocal)
    {
        m_stamp = Time::GetDateTimeString(Time::YUtc(now), true, m_param.localTime);
        m_stampSecond = now;
        m_stampLocal = m_param.localTime;
    }
    // Refers to a member that the next call may rewrite, so the caller must hold the mutex while
    // using it.
    return m_stamp;
}
} // namespace Log
} // namespace Zyn

namespace Zyn
{
namespace Log
{
YLog* GetGlobalFileLogger()
{
    // Null without a global logger as well as with one of another kind, since dynamic_cast turns
    // null into null.
    return dynamic_cast<YLog*>(GetGlobalLogger());
}

void Open(const File::YPath& path, YLog::Param param)
{
    YLog* const logger = GetGlobalFileLogger();
    if (logger == nullptr)
    {
        throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, kLogCritical,
                                    ZYNERR_NOT_INITIALIZED, __LINE__, kFile, "Open",
                                    "The global logger is no file logger");
    }
    boost::shared_ptr<Profile::YProfile> profile;
    try
    {
        profile = Profile::OpenSystem();
    }
    catch (const Exception::YError&)
    {
        // The log opens with its defaults all the same, so that the caller
        // can put the failure on record.
        param.SetPath(path);
        param.writeHeader = true;
        // If this open fails too, its error reaches the caller in place of the profile's.
        logger->Open(std::move(param));
        throw;
    }
    param.SetPath(path);
    // A value that cannot be read falls back to the default, with a line
    // that names the key once the log is open.
    bool badConsoleOutput = false;
    try
    {
        // Read before the open, because the echo setting travels in param and should already cover
        // the header.
        param.consoleEcho = profile->Get<bool>(kSection, "consoleOutput", false);
    }
    catch (const Exception::YError&)
    {
        param.consoleEcho = false;
        badConsoleOutput = true;
    }
    param.writeHeader = true;
    logger->Open(std::move(param));
    if (badConsoleOutput)
        ZYN_LOG(kLogCritical, GetLogPrefix("Critical"),
                "Invalid value of consoleOutput in [" << kSection << "]; the default is used");
    // After the header, which is written under CRITICAL alone.
    YRegistrar& registrar = GetGlobalRegistrar();
    try
    {
        // Applied even when the logger was open already and its Open changed nothing.
        const YString names = profile->Get<YString>(kSection, "debugOutput", YString());
        registrar.SetEnabledMessages(names.SectionVector(',', true, true));
    }
    catch (const Exception::YError&)
    {
        // The fallback is in force before the line that reports it is logged.
        registrar.SetEnabledMessages({});
        ZYN_LOG(kLogCritical, GetLogPrefix("Critical"),
                "Invalid value of debugOutput in [" << kSection << "]; the default is used");
    }
}
} // namespace Log
} // namespace Zyn
