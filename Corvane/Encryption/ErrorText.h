#pragma once

#include "Zyn/Exception/YError.h"
#include "Zyn/String/YString.h"

namespace Corvane
{
namespace Encryption
{
// What a log line says about an error: the text a framework error was raised
// with (its code's description when it has none); for a system error (errno)
// the system's description and then the text ("No such file or directory:
// /etc/...").
inline Zyn::YString ErrorText(const Zyn::Exception::YError& error)
{
    if (error.GetInfo().empty())
        return error.GetDescription();
    if (error.GetType() == Zyn::Exception::EXCEPTION_TYPE_CCODE)
        return error.GetInfo();
    return error.GetDescription() + ": " + error.GetInfo();
}
} // namespace Encryption
} // namespace Corvane
