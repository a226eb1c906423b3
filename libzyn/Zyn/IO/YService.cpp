#include "Zyn/IO/YService.h"

#include <chrono>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/bind/bind.hpp>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/TranslateYError.h"
#include "Zyn/IO/Unix/BrokenPipe.h"
#include "Zyn/IO/Unix/YUnixDomainIo.h"
#include "Zyn/IO/YTcpIo.h"
#include "Zyn/IO/YUdpIo.h"
#include "Zyn/Log/Log.h"
#include "Zyn/Thread/CpuRelax.h"
#include "Zyn/Time/YPrecise.h"
#include "Zyn/Util/YScope.h"

namespace Zyn
{
namespace IO
{
namespace
{
const char* const s_file = "libzyn/Zyn/IO/YService";

// How long Deinitialize waits for the service threads, before and after
// stopping the io_context.
const unsigned long long s_threadWaitMs = 5000;
// The closer's sweep looks at the transports handed back this often.
const std::chrono::minutes s_sweepInterval(1);

// How long a service thread whose work comes in close succession looks for
// the next before it sleeps in the kernel.
const std::chrono::microseconds s_watch(50);

// Runs the context's handlers until it is stopped or has no work left, as
// run() does. A thread whose last sleep ended soon after it began (a worker
// posted the reply to a request this thread handed it, or the peer sent its
// next request) first watches the context for a moment: work that comes
// meanwhile costs no wake-up, which on a loaded or virtual machine costs
// more than the work itself. Only a context that one thread runs is watched,
// so that idle threads do not contend for a shared one's lock.
void RunWatching(boost::asio::io_context& io, bool watch)
{
    typedef std::chrono::steady_clock Clock;
    bool watching = watch;
    for (;;)
    {
        if (io.stopped())
            return;
        if (io.poll() != 0)
            continue;
        if (watching)
        {
            const Clock::time_point start = Clock::now();
            bool found = false;
            while (!found && Clock::now() - start < s_watch && !io.stopped())
            {
                for (int i = 0; i < 16; ++i)
                    Thread::CpuRelax();
                found = io.poll() != 0;
            }
            if (found)
                continue;
        }
        const Clock::time_point sleep = Clock::now();
        if (io.run_one() == 0)
            return;
        watching = watch && Clock::now() - sleep < s_watch;
    }
}
} // namespace

const char* GetIoKindName(unsigned int kind)
{
    switch (kind)
    {
    case IoInfo::UDP:
        return "UDP";
    case IoInfo::TCP:
        return "TCP";
    case IoInfo::DOMAIN:
        return "domain";
    case IoInfo::DESCRIPTOR:
        return "descriptor";
    case IoInfo::ICMP:
        return "icmp";
    default:
        return "unknown";
    }
}

YService::YService()
    : m_deinitializing(false)
    , m_sweepArmed(false)
    , m_ioService(nullptr)
    , m_nextContext(0)
    , m_consumerWaiters(0)
{
}

YService::~YService()
{
    try
    {
        Deinitialize();
    }
    catch (const Exception::YError&)
    {
    }
}

void YService::Initialize(unsigned int threads, bool contextPerThread)
{
    ZYN_LOG(6, Log::GetLogPrefix(*this),
            "Initializing I/O service with " << DisplayCount << threads << " threads");
    Deinitialize();
    IgnoreBrokenPipe();
    {
        Thread::YMutex::YLock lock = m_mutex.Lock();
        // An io_context of its own is run by one thread only: the hint
        // spares it the hand-offs between threads (its locks stay, for the
        // posts of other threads).
        const unsigned int contexts = contextPerThread && threads > 1 ? threads : 1;
        for (unsigned int i = 0; i < contexts; ++i)
        {
            m_contexts.emplace_back(contexts > 1 ? new boost::asio::io_context(1)
                                                 : new boost::asio::io_context());
            m_work.emplace_back(new WorkGuard(m_contexts.back()->get_executor()));
        }
        m_ioService = m_contexts.front().get();
        m_nextContext = 0;
        m_sweepArmed = false;
    }
    const bool watch = m_contexts.size() == threads;
    for (unsigned int i = 0; i < threads; ++i)
    {
        boost::shared_ptr<Thread::YThread> thread = boost::make_shared<Thread::YThread>(
            "I/O Service", boost::bind(&YService::ServiceThread, this,
                                       m_contexts[i % m_contexts.size()].get(), watch));
        m_threads.AddAndStart(thread);
    }
}

void YService::ServiceThread(boost::asio::io_context* io, bool watch)
{
    ZYN_LOG(6, Log::GetLogPrefix(*this), "Service thread running");
    for (;;)
    {
        try
        {
            RunWatching(*io, watch);
            return;
        }
        catch (const Exception::YError& e)
        {
            ZYN_LOG(6, Log::GetLogPrefix(*this), "Error running " << e);
        }
        catch (const std::exception& e)
        {
            ZYN_LOG(6, Log::GetLogPrefix(*this), "Error running " << e.what());
        }
    }
}

boost::asio::io_context& YService::GetIOService()
{
    Thread::YMutex::YLock lock = m_mutex.Lock();
    if (!m_ioService || m_deinitializing.load())
        throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 15, ZYNERR_NOT_INITIALIZED,
                                    __LINE__, s_file, "GetIOService", YString());
    return *m_ioService;
}

boost::asio::io_context& YService::GetTransportContext()
{
    Thread::YMutex::YLock lock = m_mutex.Lock();
    if (!m_ioService || m_deinitializing.load())
        throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 15, ZYNERR_NOT_INITIALIZED,
                                    __LINE__, s_file, "GetTransportContext", YString());
    return *m_contexts[m_nextContext++ % m_contexts.size()];
}

boost::shared_ptr<YIo> YService::MakeIo(const IoInfo& info)
{
    switch (info.m_kind)
    {
    case IoInfo::UDP:
        return MakeIo<YUdpIo>();
    case IoInfo::TCP:
        return MakeIo<YTcpIo>();
    case IoInfo::DOMAIN:
        return MakeIo<YUnixDomainIo>(false);
    default:
    {
        YString text("Attempting to make an io from an invalid type ");
        text.append(GetIoKindName(info.m_kind));
        throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 510, ZYNERR_INVALID_PARAM,
                                    __LINE__, s_file, "MakeIo", text);
    }
    }
}

void YService::RequestIoClosure(boost::shared_ptr<YIoBase> io)
{
    ZYN_LOG(6, Log::GetLogPrefix(*this), "Close requested for io");
    Thread::YMutex::YLock lock = m_mutex.Lock();
    auto found = m_ios.find(io);
    if (found == m_ios.end())
    {
        ZYN_LOG(6, Log::GetLogPrefix(*this), "Io already closed");
        return;
    }
    ZYN_LOG(6, Log::GetLogPrefix(*this), "Removing io from io array");
    m_ios.erase(found);
    // Entries of transports that are gone make room first.
    m_closingIos.remove_if(
        [](const boost::weak_ptr<YIoBase>& closing) { return closing.expired(); });
    m_closingIos.push_back(io);
    PostClose(io);
    if (!m_sweepArmed)
        ArmSweep();
}

void YService::PostClose(const boost::shared_ptr<YIoBase>& io)
{
    if (!m_ioService)
        return;
    // The closing handler holds the transport until Close has run; after
    // that only outside references keep it, and the last of them lets it go.
    boost::asio::post(io->GetStrand(), boost::bind(&YService::CloserDispatchHandler, this, io));
}

void YService::ArmSweep()
{
    if (!m_ioService || m_deinitializing.load())
        return;
    // Made on first use: an idle service opens no descriptor of its own.
    if (!m_sweepTimer)
        m_sweepTimer.reset(new boost::asio::steady_timer(*m_ioService));
    m_sweepArmed = true;
    m_sweepTimer->expires_after(s_sweepInterval);
    m_sweepTimer->async_wait([this](const boost::system::error_code& error) {
        if (error)
            return;
        CloserThread();
        Thread::YMutex::YLock lock = m_mutex.Lock();
        m_sweepArmed = false;
        // The sweep runs again while transports handed back are held.
        if (!m_closingIos.empty())
            ArmSweep();
    });
}

void YService::CloserThread()
{
    ZYN_LOG(6, Log::GetLogPrefix(*this), "Io closer active ");
    unsigned long long removed = 0;
    unsigned long long held = 0;
    {
        Thread::YMutex::YLock lock = m_mutex.Lock();
        for (auto it = m_closingIos.begin(); it != m_closingIos.end();)
        {
            const boost::shared_ptr<YIoBase> io = it->lock();
            if (!io)
            {
                it = m_closingIos.erase(it);
                ++removed;
                continue;
            }
            if (!io->m_closed.load())
                PostClose(io);
            ++held;
            ++it;
        }
    }
    ZYN_LOG(6, Log::GetLogPrefix(*this),
            "Io closer inactive, let go of " << DisplayCount << removed << " ios, " << DisplayCount
                                             << held << " still held");
}

void YService::CloserDispatchHandler(boost::shared_ptr<YIoBase> io)
{
    if (io->m_closed.load())
        return;
    try
    {
        io->Close();
    }
    catch (const Exception::YError& e)
    {
        ZYN_LOG(6, Log::GetLogPrefix(*this), "Error closing io " << e);
    }
    io->StopTimeoutWatch();
    io->m_closed.exchange(true);
}

bool YService::CloseOnThisThread(const boost::shared_ptr<YIoBase>& io)
{
    {
        Thread::YMutex::YLock lock = m_mutex.Lock();
        if (m_contexts.size() < 2 || !io->GetIoContext().get_executor().running_in_this_thread())
            return false;
    }
    CloserDispatchHandler(io);
    return true;
}

unsigned int YService::GetOpenIoCount() const
{
    Thread::YMutex::YLock lock = m_mutex.Lock();
    return static_cast<unsigned int>(m_ios.size());
}

unsigned int YService::GetClosingIoCount() const
{
    Thread::YMutex::YLock lock = m_mutex.Lock();
    unsigned int count = 0;
    for (const boost::weak_ptr<YIoBase>& io : m_closingIos)
        if (!io.expired())
            ++count;
    return count;
}

void YService::WaitForThreads(Thread::YMutex::YLock& lock)
{
    const Time::YPrecise start = Time::YPrecise::Now();
    while (m_threads.CountActive() != 0 &&
           (Time::YPrecise::Now() - start).AsMilliseconds(false) < s_threadWaitMs)
    {
        lock.Rewind();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        lock.FastForward();
    }
}

void YService::Deinitialize()
{
    {
        Thread::YMutex::YLock lock = m_mutex.Lock();
        if (!m_ioService)
            return;
    }
    Thread::YMutex::YLock lock = m_mutex.Lock();
    Util::YScope deinitializing([this]() { m_deinitializing.exchange(true); },
                                [this]() { m_deinitializing.exchange(false); });
    ZYN_LOG(6, Log::GetLogPrefix(*this), "Deinitializing");
    if (m_sweepTimer)
    {
        boost::system::error_code ignored;
        m_sweepTimer->cancel(ignored);
    }

    {
        // Dropped before the io_context goes: no transport may outlive it.
        const std::set<boost::shared_ptr<YIoBase>> ios(m_ios);
        for (const boost::shared_ptr<YIoBase>& io : ios)
            RequestIoClosure(io);
    }
    CloserThread();

    m_work.clear();
    m_threads.StopAll();
    WaitForThreads(lock);
    for (const std::unique_ptr<boost::asio::io_context>& context : m_contexts)
        context->stop();
    WaitForThreads(lock);
    m_closingIos.clear();

    // The threads may need the service lock to finish their last handler.
    lock.Rewind();
    m_threads.Clear();
    lock.FastForward();

    m_sweepTimer.reset();
    m_ioService = nullptr;
    m_contexts.clear();
}
} // namespace IO
} // namespace Zyn
