#include "Zyn/Thread/YCondition.h"

#include "Zyn/Thread/YConditionInternal.h"
#include "Zyn/Thread/YMutexInternal.h"
#include "Zyn/Thread/YTaskBlockPool.h"

namespace Zyn
{
namespace Thread
{

namespace
{

// A condition and its own mutex, made and freed together: every task has
// both, and one allocation instead of two is worth having on that path.
struct YConditionBlock
{
    YConditionInternal condition;
    YMutexInternal mutex;
};

} // namespace

YCondition::YCondition()
    : m_ownMutex(YMutex::Null())
{
    // Every task makes one on the submitting thread and its worker frees it.
    const std::shared_ptr<YConditionBlock> block =
        std::allocate_shared<YConditionBlock>(YTaskBlockAllocator<YConditionBlock>());
    m_ownMutex = YMutex(std::shared_ptr<YMutexInternal>(block, &block->mutex));
    m_internal = std::shared_ptr<YConditionInternal>(block, &block->condition);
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
