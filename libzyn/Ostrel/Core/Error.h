#pragma once

#include "Zyn/Exception/YError.h"
#include "Zyn/String/YString.h"

namespace Zyn
{
namespace Install
{
namespace Detail
{

// Log types the installer raises its errors under.
constexpr unsigned int kLogZynExc = 15;
constexpr unsigned int kLogCritical = 510;
// The system's installer exceptions (INS_EXC).
constexpr unsigned int kLogInsExc = 0x200000a;

// Raises a framework error (type 0) of code, logged under mask, with text as
// its info. file names the library source as the log shows it.
[[noreturn]] void RaiseCode(unsigned int code, unsigned int mask, unsigned int line,
                            const char* file, const char* function, const Zyn::YString& text);

// Raises an errno error (type 3; the framework code is mapped from err).
[[noreturn]] void RaiseErrno(int err, unsigned int mask, unsigned int line, const char* file,
                             const char* function, const Zyn::YString& text);

} // namespace Detail
} // namespace Install
} // namespace Zyn
