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
    m_pruner.Start();
}

void YCacheBase::StopPruner()
{
    try
    {
        m_pruner.Stop(true);
    }
    catch (const Exception::YError&)
    {
    }
}

} // namespace Container
} // namespace Zyn
