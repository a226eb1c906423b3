#pragma once

#include <memory>

#include "Zyn/Log/YLogCtx.h"

namespace Zyn
{
namespace Log
{
class YLogBase;

// One log statement being built. It composes in the calling thread's context
// of logger, or, when that context already holds a statement being built (a
// value written by the statement logs a line of its own, as raising a YError
// does), in a private context, so that neither line garbles the other. A line
// that is not ended (a value raised on the way) is dropped whole: the context
// is left empty, without pending modifiers.
class YLogLine
{
public:
    explicit YLogLine(YLogBase& logger);
    ~YLogLine();

    YLogLine(const YLogLine&) = delete;
    YLogLine& operator=(const YLogLine&) = delete;

    YLogCtx& GetContext() { return *m_ctx; }
    // Ends the line: it is written.
    void End();

private:
    YLogCtx* m_ctx;
    std::unique_ptr<YLogCtx> m_private;
    bool m_ended;
};
} // namespace Log
} // namespace Zyn
