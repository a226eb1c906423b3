#pragma once

#include <vector>

#include <boost/shared_ptr.hpp>

#include "Zyn/Thread/YMutex.h"
#include "Zyn/Thread/YThread.h"

namespace Zyn
{
namespace Thread
{
// An owned list of started threads. Every operation takes the queue's own
// mutex.
class YThreadQueue
{
public:
    YThreadQueue();
    // As Clear().
    ~YThreadQueue();

    YThreadQueue(const YThreadQueue&) = delete;
    YThreadQueue& operator=(const YThreadQueue&) = delete;

    // Appends the thread, waits (1 ms steps) while the active threads reach
    // the limit, then starts it.
    void AddAndStart(const boost::shared_ptr<YThread>& thread);
    // Sets every thread's terminate flag; joins nothing.
    void StopAll();
    unsigned int CountActive() const;
    // Drops every thread from the back; a thread whose last reference goes
    // stops and joins itself. Call it without locks that the threads need.
    void Clear();

private:
    std::vector<boost::shared_ptr<YThread>> m_threads;
    unsigned int m_maxActive;
    YMutex m_mutex;
};
} // namespace Thread
} // namespace Zyn
