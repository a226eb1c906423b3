#include "Zyn/Exception/YError.h"

#include <boost/system/error_code.hpp>

#include "Zyn/Log/GlobalLogger.h"
#include "Zyn/Log/LogPrefix.h"
#include "Zyn/Log/YLogCtx.h"
#include "Zyn/String/YStream.h"

namespace Zyn
{
namespace Exception
{
namespace
{
// errno-valued categories: the system one and the portable (generic) one.
bool IsErrnoCategory(const boost::system::error_category& category)
{
    return category == boost::system::system_category() ||
           category == boost::system::generic_category();
}
// Writes the error's summary as one line under its log type.
void LogError(const YError& error, unsigned int mask)
{
    if (!Log::IsLogEnabled(mask))
        return;
    try
    {
        Log::YLogCtx* ctx = Log::GetGlobalLogger()->GetThreadSpecificContext();
        if (ctx == nullptr)
            return;
        *ctx << Log::GetLogTypePrefix(mask).c_str() << error << EndLine;
    }
    catch (const std::exception&)
    {
        // The error being raised matters more than its log line.
    }
}
} // namespace

YError MakeYError(ExceptionType type, unsigned int mask, unsigned int code, unsigned int line,
                  const char* file, const char* function, const YString& text)
{
    YError error(mask, code, type, line, file, function);
    if (!text.empty())
        error.SetInfo(text);
    LogError(error, mask);
    return error;
}

YError MakeYError(const std::exception& e, unsigned int mask, unsigned int line, const char* file,
                  const char* function, const YString& text)
{
    return MakeYError(EXCEPTION_TYPE_CCODE, mask, ZYNERR_UNEXPECTED_OS_ERROR, line, file, function,
                      text.empty() ? YString(e.what()) : text);
}

YError MakeYError(const boost::system::system_error& e, unsigned int mask, unsigned int line,
                  const char* file, const char* function, const YString& text)
{
    // Values of other categories (end of stream, TLS ...) are not errno values:
    // mapping them through the errno table would give unrelated codes.
    if (!IsErrnoCategory(e.code().category()))
        return MakeYError(static_cast<const std::exception&>(e), mask, line, file, function, text);

    YError error =
        MakeYError(EXCEPTION_TYPE_SYSTEM_ERROR, mask, static_cast<unsigned int>(e.code().value()),
                   line, file, function, text);
    if (error.GetDescription().empty())
    {
        error.SetImmutable(false);
        error.SetDescription(YString(e.what()));
        error.SetImmutable(true);
    }
    return error;
}
} // namespace Exception
} // namespace Zyn
