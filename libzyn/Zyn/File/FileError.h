#pragma once

#include "Zyn/Exception/YError.h"
#include "Zyn/String/YString.h"

namespace Zyn
{
namespace File
{
namespace Detail
{

// Where a file-layer error was raised: the source (as the log shows it), the
// operation and the line.
struct ErrorSite
{
    const char* file;
    const char* function;
    unsigned int line;
};

// An errno error (type 3; the framework code is MapErrno(err, 111)) of log
// type mask with an optional info text. Logged by MakeYError.
Zyn::Exception::YError MakeErrnoError(int err, unsigned int mask, const ErrorSite& site,
                                      const Zyn::YString& text = Zyn::YString());
// A framework error (type 0) of the given code.
Zyn::Exception::YError MakeCodeError(unsigned int code, unsigned int mask, const ErrorSite& site,
                                     const Zyn::YString& text = Zyn::YString());

[[noreturn]] void RaiseErrno(int err, unsigned int mask, const ErrorSite& site,
                             const Zyn::YString& text = Zyn::YString());
[[noreturn]] void RaiseCode(unsigned int code, unsigned int mask, const ErrorSite& site,
                            const Zyn::YString& text = Zyn::YString());

// Log types of the file layer.
constexpr unsigned int kLogZynExc = 15;
constexpr unsigned int kLogFile = 16;
constexpr unsigned int kLogCritical = 510;

} // namespace Detail
} // namespace File
} // namespace Zyn
