#include "Zyn/Exception/YError.h"

#include <boost/system/error_code.hpp>

#include "Zyn/Log/Log.h"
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
// Writes the error's summary as one line under its log type. Raised while
// another log statement of this thread is being built, it goes out as a line
// of its own.
void LogError(const YError& error, unsigned int mask)
{
    ZYN_LOG(mask, Log::GetLogTypePrefix(mask), error);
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
    // The caller's text says what was being done, the error's own text what
    // went wrong ("End of file"): the info keeps both.
    if (!IsErrnoCategory(e.code().category()))
        return MakeYError(static_cast<const std::exception&>(e), mask, line, file, function,
                          text.empty() ? YString() : YString(text + ": " + e.what()));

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
