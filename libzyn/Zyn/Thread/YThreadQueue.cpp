/*
 * Shares ownership of its threads until Clear lets them go. A thread that has ended stays in the
 * list but no longer counts towards the limit, because CountActive asks each thread for its state.
 */
#include "Zyn/Thread/YThreadQueue.h"

#include <chrono>
#include <thread>

namespace Zyn
{
namespace Thread
{
YThreadQueue::YThreadQueue()
    : m_maxActive(0xFFFFFFFFu)
{
}

YThreadQueue::~YThreadQueue()
{
    Clear();
}

void YThreadQueue::AddAndStart(const boost::shared_ptr<YThread>& thread)
{
    YMutex::YLock lock = m_mutex.Lock();
    m_threads.push_back(thread);
    // The limit starts at 0xFFFFFFFF, far above any practical count, so the loop normally ends at
    // its first check.
    while (CountActive() >= m_maxActive)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    thread->Start();
}

void YThreadQueue::StopAll()
{
    YMutex::YLock lock = m_mutex.Lock();
    for (const boost::shared_ptr<YThread>& thread : m_threads)
        thread->Stop(false);
}

unsigned int YThreadQueue::CountActive() const
{
    YMutex::YLock lock = m_mutex.Lock();
    unsigned int active = 0;
    for (const boost::shared_ptr<YThread>& thread : m_threads)
        if (thread->IsActive())
            ++active;
    return active;
}

void YThreadQueue::Clear()
{
    std::vector<boost::shared_ptr<YThread>> threads;
    {
        YMutex::YLock lock = m_mutex.Lock();
        threads.swap(m_threads);
    }
    // Joined outside the queue's mutex, from the back.
    while (!threads.empty())
        threads.pop_back();
}
} // namespace Thread
} // namespace Zyn
