/*
 * Waits on an epoll set and runs the callbacks of ready descriptors, followed by posted functions,
 * on the thread that calls Run or RunOnce. Other threads change the handler map and the posted
 * list under the mutex, and a write to the eventfd interrupts a blocked wait. Run repeats Dispatch
 * and looks at the stop flag, the owner's termination and the deadline before each pass. User code
 * is called without the mutex held, so it may call back into the loop.
 */
#include "Zyn/Thread/Unix/Linux/YEventLoop.h"

#include <cerrno>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/Thread/Thread.h"
#include "Zyn/Thread/YThread.h"
#include "Zyn/Time/YPrecise.h"

namespace Zyn
{
namespace Thread
{

namespace
{

const char* const s_file = "libzyn/Zyn/Thread/Unix/Linux/YEventLoop";

Zyn::Exception::YError MakeErrnoError(int error, unsigned int line, const char* function)
{
    return Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_ERRNO, 510,
                                      static_cast<unsigned int>(error), line, s_file, function,
                                      Zyn::YString());
}

// A thread without a framework object has nobody to terminate it, so its loop ends by Stop, the
// time-out or an exception.
bool OwnerTerminated()
{
    YThread* thread = Zyn::Thread::GetThread();
    return thread && thread->IsTerminated();
}

} // namespace

YEventLoop::YEventLoop()
    : m_epoll(-1)
    , m_wakeFd(-1)
    , m_stop(false)
{
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    if (m_epoll < 0)
    {
        throw MakeErrnoError(errno, __LINE__, "YEventLoop");
    }
    m_wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_wakeFd < 0)
    {
        // Saved before close, which may overwrite errno. The destructor does not run for a
        // constructor that throws, so the descriptors are closed by hand.
        const int error = errno;
        close(m_epoll);
        throw MakeErrnoError(error, __LINE__, "YEventLoop");
    }
    struct epoll_event event = {};
    event.events = EPOLLIN;
    event.data.fd = m_wakeFd;
    if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wakeFd, &event) != 0)
    {
        const int error = errno;
        close(m_wakeFd);
        close(m_epoll);
        throw MakeErrnoError(error, __LINE__, "YEventLoop");
    }
}

YEventLoop::~YEventLoop()
{
    close(m_wakeFd);
    close(m_epoll);
}

void YEventLoop::Add(int fd, uint32_t events, Callback callback)
{
    YMutex::YLock lock = m_mutex.Lock();
    struct epoll_event event = {};
    event.events = events;
    event.data.fd = fd;
    // epoll refuses to add a descriptor twice, so a watched one is modified instead.
    const bool watched = m_handlers.count(fd) != 0;
    if (epoll_ctl(m_epoll, watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event) != 0)
    {
        throw MakeErrnoError(errno, __LINE__, "Add");
    }
    // Stored after epoll accepted the descriptor, so a failure leaves the old handler in place. An
    // event that fires in between waits for the mutex in Dispatch and then finds the new handler.
    m_handlers[fd] = std::make_shared<Callback>(std::move(callback));
}

bool YEventLoop::Remove(int fd)
{
    YMutex::YLock lock = m_mutex.Lock();
    auto it = m_handlers.find(fd);
    if (it == m_handlers.end())
    {
        return false;
    }
    m_handlers.erase(it);
    // The descriptor may already be closed, which removed it from the set.
    (void)epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
    return true;
}

void YEventLoop::Post(boost::function<void()> function)
{
    {
        YMutex::YLock lock = m_mutex.Lock();
        m_posted.push_back(std::move(function));
    }
    // Outside the lock, so the woken loop does not run straight into a mutex still held here. The
    // function is already queued when the wake-up arrives.
    Wake();
}

void YEventLoop::Wake()
{
    const uint64_t one = 1;
    // A full counter already means a pending wake-up.
    (void)!write(m_wakeFd, &one, sizeof(one));
}

void YEventLoop::Stop()
{
    // Set before the wake-up; the other way round the loop could wake, see no stop and block
    // again.
    m_stop.store(true);
    Wake();
}

bool YEventLoop::Run(const Zyn::Time::YDuration& timeout)
{
    const bool limited = timeout.AsNanoseconds() != 0;
    const Zyn::Time::YPrecise deadline = Zyn::Time::YPrecise::Now() + timeout;
    for (;;)
    {
        // The exchange consumes the request, so one Stop ends one Run. Termination is only read
        // and keeps ending later runs.
        if (m_stop.exchange(false) || OwnerTerminated())
        {
            return true;
        }
        int waitMs = -1;
        if (limited)
        {
            const Zyn::Time::YPrecise now = Zyn::Time::YPrecise::Now();
            if (now >= deadline)
            {
                return false;
            }
            // Rounded up so the loop never spins on a sub-millisecond rest.
            const unsigned long long rest = (deadline - now).AsNanoseconds();
            // A rest of 1 ns becomes 1 ms and 1,500,000 ns becomes 2 ms.
            const unsigned long long ms = (rest + 999999ULL) / 1000000ULL;
            // The cap keeps the value within an int. A longer wait is made of several passes, each
            // measuring the rest anew.
            waitMs = ms > 1000000ULL ? 1000000 : static_cast<int>(ms);
        }
        Dispatch(waitMs);
    }
}

unsigned int YEventLoop::RunOnce()
{
    // Does not look at the stop flag, so a pending Stop is left for the next Run.
    return Dispatch(0);
}

unsigned int YEventLoop::Dispatch(int waitMs)
{
    struct epoll_event events[32];
    const int count = epoll_wait(m_epoll, events, 32, waitMs);
    if (count < 0)
    {
        if (errno == EINTR)
        {
            // A signal interrupted the wait. Posted functions stay queued and their wake-up is
            // still unread, so the next wait returns for them.
            return 0;
        }
        throw MakeErrnoError(errno, __LINE__, "Run");
    }
    unsigned int dispatched = 0;
    for (int i = 0; i < count; ++i)
    {
        const int fd = events[i].data.fd;
        if (fd == m_wakeFd)
        {
            DrainWakeups();
            continue;
        }
        // The shared pointer keeps the callback alive while it runs, even if it removes or
        // replaces its own handler.
        std::shared_ptr<Callback> callback;
        {
            YMutex::YLock lock = m_mutex.Lock();
            auto it = m_handlers.find(fd);
            if (it == m_handlers.end())
            {
                // Removed after the event was reported.
                continue;
            }
            callback = it->second;
        }
        (*callback)(fd, events[i].events);
        ++dispatched;
    }
    std::vector<boost::function<void()>> posted;
    {
        YMutex::YLock lock = m_mutex.Lock();
        // Taken as a batch: a function posted by one of these goes into the emptied list and waits
        // for the next pass, so a function that reposts itself cannot keep this loop from ending.
        posted.swap(m_posted);
    }
    for (size_t i = 0; i < posted.size(); ++i)
    {
        try
        {
            posted[i]();
        }
        catch (...)
        {
            // Keep the functions not yet run for the next pass.
            YMutex::YLock lock = m_mutex.Lock();
            // Put at the front to keep the posting order. If the second of four throws, the third
            // and fourth go back ahead of newer ones; the one that threw is not repeated.
            m_posted.insert(m_posted.begin(), posted.begin() + static_cast<long>(i) + 1,
                            posted.end());
            throw;
        }
        ++dispatched;
    }
    return dispatched;
}

void YEventLoop::DrainWakeups()
{
    // One read resets the counter to zero, so several wake-ups before it cost a single pass.
    uint64_t value = 0;
    (void)!read(m_wakeFd, &value, sizeof(value));
}

} // namespace Thread
} // namespace Zyn
