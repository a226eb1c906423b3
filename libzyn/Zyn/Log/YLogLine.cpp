#include "Zyn/Log/YLogLine.h"

#include "Zyn/Log/YLogBase.h"

namespace Zyn
{
namespace Log
{
YLogLine::YLogLine(YLogBase& logger)
    : m_ctx(logger.GetThreadSpecificContext())
    , m_ended(false)
{
    // No context of the thread's own (the logger cannot make it now), or one
    // busy with another statement: a private one.
    if (m_ctx == nullptr || m_ctx->IsBuildingLine())
    {
        m_private = std::make_unique<YLogCtx>(&logger);
        // The nested line is written like any other line of the logger.
        if (m_ctx != nullptr)
            m_private->QuoteStrings = m_ctx->QuoteStrings;
        m_ctx = m_private.get();
    }
    m_ctx->SetBuildingLine(true);
}

YLogLine::~YLogLine()
{
    if (!m_ended)
    {
        m_ctx->Reset();
        while (m_ctx->ModifierCount() > 0)
            m_ctx->ModifierPop();
    }
    m_ctx->SetBuildingLine(false);
}

void YLogLine::End()
{
    *m_ctx << EndLine;
    m_ended = true;
}
} // namespace Log
} // namespace Zyn
