#include "Zyn/Log/YLogBase.h"

namespace Zyn
{
namespace Log
{
YLogBase::YLogBase(ContextFactory factory)
    : m_contexts(std::move(factory))
{
}

YLogBase::~YLogBase()
{
    // Other threads' contexts go when their threads end; the calling thread's
    // would otherwise outlive its logger.
    m_contexts.Deallocate();
}

YLogCtx* YLogBase::GetThreadSpecificContext()
{
    return m_contexts.GetThreadSpecificData(true, nullptr);
}

void YLogBase::ReleaseThreadSpecificContext()
{
    m_contexts.Deallocate();
}

void YLogBase::Retire() {}

void YLogBase::SetLineHook(LineHook hook)
{
    m_lineHook = std::move(hook);
}

const YLogBase::LineHook& YLogBase::GetLineHook() const
{
    return m_lineHook;
}

const Thread::YMutex& YLogBase::GetMutex() const
{
    return m_mutex;
}
} // namespace Log
} // namespace Zyn
