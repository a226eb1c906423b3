#include "Zyn/Thread/YCondition.h"

#include "Zyn/Thread/YConditionInternal.h"

namespace Zyn
{
namespace Thread
{

YCondition::YCondition()
    : m_internal(std::make_shared<YConditionInternal>())
{
}

YCondition::~YCondition() = default;

bool YCondition::Wait(YMutex::YLock& lock, const Time::YDuration& timeout) const
{
    return m_internal->Wait(lock, timeout);
}

void YCondition::Signal() const
{
    m_internal->Signal();
}

void YCondition::Broadcast() const
{
    m_internal->Broadcast();
}

} // namespace Thread
} // namespace Zyn
