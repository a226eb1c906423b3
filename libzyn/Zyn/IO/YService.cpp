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
// While closed transports are only waiting for their last completions the
// closer looks again soon; otherwise once a minute.
const unsigned long long s_drainRetryMs = 20;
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
    , m_closerTimer("Io closer", boost::bind(&YService::CloserThread, this), Time::YDuration(),
                    false, nullptr)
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

void YService::Initialize(unsigned int threads)
{
    ZYN_LOG(6, Log::GetLogPrefix(*this),
            "Initializing I/O service with " << DisplayCount << threads << " threads");
    Deinitialize();
    IgnoreBrokenPipe();
    {
        Thread::YMutex::YLock lock = m_mutex.Lock();
        m_ioService.reset(new boost::asio::io_context());
        m_ioService->restart();
        m_work.reset(new WorkGuard(m_ioService->get_executor()));
    }
    m_closerTimer.Start();
    for (unsigned int i = 0; i < threads; ++i)
    {
        boost::shared_ptr<Thread::YThread> thread = boost::make_shared<Thread::YThread>(
            "I/O Service", boost::bind(&YService::ServiceThread, this, m_ioService.get()));
        m_threads.AddAndStart(thread);
    }
}

void YService::ServiceThread(boost::asio::io_context* io)
{
    ZYN_LOG(6, Log::GetLogPrefix(*this), "Service thread running");
    for (;;)
    {
        try
        {
            io->run();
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
    m_closingIos.push_back(io);
    m_closerTimer.Trigger(Time::YDuration(), false);
}

void YService::CloserThread()
{
    m_closerTimer.SetWaitInterval(Time::YDuration());
    ZYN_LOG(6, Log::GetLogPrefix(*this), "Io closer active ");
    unsigned long long removed = 0;
    unsigned long long skipped = 0;
    bool allClosed = true;
    {
        Thread::YMutex::YLock lock = m_mutex.Lock();
        for (auto it = m_closingIos.begin(); it != m_closingIos.end();)
        {
            const boost::shared_ptr<YIoBase>& io = *it;
            if (!io->m_closed.load() && m_ioService)
            {
                allClosed = false;
                boost::asio::post(*m_ioService, [this, io]() {
                    boost::asio::dispatch(io->GetStrand(),
                                          boost::bind(&YService::CloserDispatchHandler, this, io));
                });
            }
            if (io.use_count() == 1)
            {
                it = m_closingIos.erase(it);
                ++removed;
            }
            else
            {
                ++skipped;
                ++it;
            }
        }
    }
    ZYN_LOG(6, Log::GetLogPrefix(*this),
            "Io closer inactive, closed " << DisplayCount << removed << " ios ");
    if (skipped != 0)
    {
        ZYN_LOG(6, Log::GetLogPrefix(*this),
                "Io re-triggering due to skipped count " << DisplayCount << skipped);
        if (allClosed)
            m_closerTimer.Trigger(Time::YDuration(Time::PRECISION_MILLISECOND, s_drainRetryMs),
                                  false);
        else
            m_closerTimer.SetWaitInterval(Time::YDuration(Time::PRECISION_MINUTE, 1));
    }
}

void YService::CloserDispatchHandler(boost::shared_ptr<YIoBase> io)
{
    io->Close();
    io->m_closed.exchange(true);
    // The transport's aborted operations drain now; look again soon.
    m_closerTimer.Trigger(Time::YDuration(Time::PRECISION_MILLISECOND, s_drainRetryMs), false);
}

unsigned int YService::GetOpenIoCount() const
{
    Thread::YMutex::YLock lock = m_mutex.Lock();
    return static_cast<unsigned int>(m_ios.size());
}

unsigned int YService::GetClosingIoCount() const
{
    Thread::YMutex::YLock lock = m_mutex.Lock();
    return static_cast<unsigned int>(m_closingIos.size());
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
    m_closerTimer.Stop(true);
    Thread::YMutex::YLock lock = m_mutex.Lock();
    Util::YScope deinitializing([this]() { m_deinitializing.exchange(true); },
                                [this]() { m_deinitializing.exchange(false); });
    ZYN_LOG(6, Log::GetLogPrefix(*this), "Deinitializing");

    {
        // Dropped before the io_context goes: no transport may outlive it.
        const std::set<boost::shared_ptr<YIoBase>> ios(m_ios);
        for (const boost::shared_ptr<YIoBase>& io : ios)
            RequestIoClosure(io);
    }
    CloserThread();

    m_work.reset();
    m_threads.StopAll();
    WaitForThreads(lock);
    m_ioService->stop();
    WaitForThreads(lock);
    m_closingIos.clear();

    // The threads may need the service lock to finish their last handler.
    lock.Rewind();
    m_threads.Clear();
    lock.FastForward();

    m_ioService.reset();
}
} // namespace IO
} // namespace Zyn
