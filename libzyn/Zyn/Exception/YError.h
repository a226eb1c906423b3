#pragma once

#include <exception>

#include <boost/system/system_error.hpp>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/ExceptionType.h"
#include "Zyn/Exception/YErrorBase.h"
#include "Zyn/String/YString.h"

namespace Zyn
{
namespace Exception
{
// The one exception type of the system: thrown by value, caught by reference.
class YError : public YErrorBase
{
public:
    // An empty, mutable error that is not set.
    YError();
    // An immutable error: code is the original code in the sense of type; the
    // framework code and description are mapped once here. Null file or
    // function pointers leave those fields empty.
    YError(unsigned int mask, unsigned int code, unsigned int type, unsigned int line,
           const char* file, const char* function);
    // As above, with an info text (null leaves it empty).
    YError(unsigned int mask, unsigned int code, unsigned int type, const char* info,
           unsigned int line, const char* file, const char* function);
    YError(const YError& other) = default;
    YError& operator=(const YError& other) = default;
    using YErrorBase::operator=;
    ~YError() override;

    void ThrowIfSet() const override;
    void MapError() const override;
    // OS status codes: mapped like errno values, described as "Unknown OSErr".
    void MapOsErr() const;
};

// Builds an immutable error with the given info text and, when a global logger
// exists and the log type mask is enabled, writes one line with its summary.
// mask is the error's log type (15 ZYN_EXC, 510 CRITICAL ...), code its original
// code in the sense of type. The caller throws the result.
YError MakeYError(ExceptionType type, unsigned int mask, unsigned int code, unsigned int line,
                  const char* file, const char* function, const YString& text);

// A foreign exception as code 111; the info is text, or e.what() when text is empty.
YError MakeYError(const std::exception& e, unsigned int mask, unsigned int line, const char* file,
                  const char* function, const YString& text);

// A system error. Errors of the system (errno) category are mapped through the
// errno table; errors of any other category become code 111 with their own
// message as info (unless text is given).
YError MakeYError(const boost::system::system_error& e, unsigned int mask, unsigned int line,
                  const char* file, const char* function, const YString& text);
} // namespace Exception
} // namespace Zyn
