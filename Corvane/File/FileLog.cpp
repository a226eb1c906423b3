/*
 * Builds the fatal error that stands for a cancelled job and logs its summary at the critical
 * level, then returns it so that the throw stays with the caller.
 */
#include "Corvane/File/FileLog.h"

#include "Zyn/Log/Log.h"

namespace Corvane
{
namespace File
{
Backup::YFatalError MakeCancellationError(const Zyn::YString& prefix, const char* info,
                                          unsigned int line, const char* file, const char* function)
{
    Backup::YFatalError error(kLogCritical, kErrorJobCancelled,
                              Zyn::Exception::EXCEPTION_TYPE_CCODE, info, line, file, function);
    ZYN_LOG(kLogCritical, prefix, error.GetSummary());
    return error;
}
} // namespace File
} // namespace Corvane
