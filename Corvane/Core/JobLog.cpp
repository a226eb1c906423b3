/*
 * Builds a fatal error, logs it and throws it, in that order, so the log holds it even if a caller
 * swallows the exception.
 */
#include "Corvane/Core/JobLog.h"

#include "Zyn/Log/Log.h"
#include "zovIzizod/Core/YFatalError.h"

namespace Corvane
{
namespace Jobs
{
void ThrowFatalJobError(unsigned int code, const char* file, unsigned int line,
                        const char* function, const Zyn::YString& text,
                        const Zyn::YString& logPrefix)
{
    Backup::YFatalError error(kLogCritical, code, Zyn::Exception::EXCEPTION_TYPE_CCODE,
                              text.c_str(), line, file, function);
    error.SetMessageMask(kLogCritical);
    ZYN_LOG(kLogCritical, logPrefix, error.GetSummary());
    // The throw is unconditional, as the declaration's noreturn demands.
    throw Backup::YFatalError(error);
}
} // namespace Jobs
} // namespace Corvane
