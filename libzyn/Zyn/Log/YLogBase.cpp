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

namespace
{
// The logger whose thread store this thread is asking for a context, or null.
thread_local const YLogBase* t_asking = nullptr;

// Sets t_asking for one request and gives it its outer value back.
class AskingScope
{
public:
    explicit AskingScope(const YLogBase* logger)
        : m_outer(t_asking)
    {
        t_asking = logger;
    }
    ~AskingScope() { t_asking = m_outer; }
    AskingScope(const AskingScope&) = delete;
    AskingScope& operator=(const AskingScope&) = delete;

private:
    const YLogBase* m_outer;
};
} // namespace

YLogCtx* YLogBase::GetThreadSpecificContext()
{
    // Making the store can fail and raise, and raising logs: that message
    // must not wait for the store this thread is making.
    if (t_asking == this)
        return nullptr;
    const AskingScope asking(this);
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
