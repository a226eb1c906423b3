/*
 * Binds a thread's text builder to its logger: a flush passes the whole context to the owner,
 * which must reset it.
 */
#include "Zyn/Log/YLogCtx.h"

#include "Zyn/Log/YLogBase.h"

namespace Zyn
{
namespace Log
{
YLogCtx::YLogCtx(YLogBase* owner)
    : YStream(YString())
    , m_owner(owner)
    , m_buildingLine(false)
{
}

YLogCtx::~YLogCtx() = default;

void YLogCtx::FlushInternal()
{
    if (m_owner != nullptr)
        m_owner->FlushInternal(*this);
}

YLogBase* YLogCtx::GetOwner() const
{
    return m_owner;
}
} // namespace Log
} // namespace Zyn
