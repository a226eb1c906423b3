/*
 * Runs a cache's background eviction: a timer, started on demand, calls Pruner, which evicts one
 * entry per run under the cache mutex.
 */
#include "Zyn/Container/YCacheBase.h"

#include <boost/bind/bind.hpp>

#include "Zyn/Exception/YError.h"

namespace Zyn
{
namespace Container
{

YCacheBase::YCacheBase(const Time::YDuration& pruneInterval, Thread::YTaskManager* taskManager)
    : m_pruner("Cache pruner thread", boost::bind(&YCacheBase::Pruner, this), pruneInterval, true,
               taskManager)
    , m_prunerStarted(false)
{
}

YCacheBase::~YCacheBase()
{
    StopPruner();
}

void YCacheBase::Pruner()
{
    Thread::YMutex::YLock lock = m_mutex.Lock();
    if (!PruneOldest())
        m_pruner.SetWaitInterval(Time::YDuration::Zero());
}

void YCacheBase::StartPruner()
{
    Thread::YMutex::YLock lock = m_mutex.Lock();
    if (m_prunerStarted)
        return;
    m_pruner.Start();
    // Set only after Start returns, so if Start throws, the next call tries again.
    m_prunerStarted = true;
}

void YCacheBase::StopPruner()
{
    try
    {
        // m_mutex is not taken here: a running Pruner needs it, so waiting while holding it could
        // deadlock.
        m_pruner.Stop(true);
    }
    catch (const Exception::YError&)
    {
    }
}

} // namespace Container
} // namespace Zyn
