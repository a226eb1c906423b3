#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include <boost/function.hpp>

#include "Zyn/Thread/YMutex.h"
#include "Zyn/Time/YDuration.h"

namespace Zyn
{
namespace Thread
{

// A wakeable event loop (epoll with an eventfd) that one thread runs at a
// time. Any thread may add or remove descriptors, post functions or wake it;
// callbacks and posted functions run on the thread inside Run. The event loop
// of a framework thread (YThread::GetRunLoop) is woken when the thread is told
// to terminate, and Run returns at once while that thread stays terminated.
class YEventLoop
{
public:
    // Called with the descriptor and the epoll events that fired.
    using Callback = boost::function<void(int, uint32_t)>;

    // Raises a YError (errno form) when the epoll instance or the eventfd
    // cannot be made.
    YEventLoop();
    ~YEventLoop();

    YEventLoop(const YEventLoop&) = delete;
    YEventLoop& operator=(const YEventLoop&) = delete;
    YEventLoop(YEventLoop&&) = delete;
    YEventLoop& operator=(YEventLoop&&) = delete;

    // Watches fd for events (EPOLLIN, EPOLLOUT ...); a descriptor already
    // watched gets the new events and callback. The loop does not own fd.
    void Add(int fd, uint32_t events, Callback callback);
    // Stops watching fd; false when it was not watched. A callback already
    // running on the loop's thread finishes.
    bool Remove(int fd);
    // Queues a function for the loop's thread and wakes it.
    void Post(boost::function<void()> function);
    // Makes a blocked Run look at its state again.
    void Wake();
    // Makes the current (or next) Run return after its current dispatch.
    void Stop();

    // Dispatches events until Stop, until the calling thread's framework
    // thread object is told to terminate, or until the time-out elapses (zero:
    // no limit). Returns true when it ended by Stop or termination, false on
    // the time-out. A YError of a callback passes through to the caller.
    bool Run(const Zyn::Time::YDuration& timeout = Zyn::Time::YDuration());
    // Dispatches what is ready now, without blocking; returns the number of
    // callbacks and posted functions run.
    unsigned int RunOnce();

private:
    unsigned int Dispatch(int waitMs);
    void DrainWakeups();

    int m_epoll;
    int m_wakeFd;
    std::atomic<bool> m_stop;
    // Guards m_handlers and m_posted.
    YMutex m_mutex;
    std::map<int, std::shared_ptr<Callback>> m_handlers;
    std::vector<boost::function<void()>> m_posted;
};

} // namespace Thread
} // namespace Zyn
