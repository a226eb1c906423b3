#pragma once

#include "Zyn/Exception/YError.h"
#include "Zyn/String/YString.h"

namespace Corvane
{
namespace Pieces
{
// Log types of the pieces' lines and errors.
constexpr unsigned int kLogZynExc = 15;
constexpr unsigned int kLogCritical = 510;
constexpr unsigned int kLogZefPieces = 0x2000024;

constexpr unsigned int kErrorInvalidParam = 58;  // ZYNERR_INVALID_PARAM
constexpr unsigned int kErrorBadParam = 212;     // BKPERR_INVALID_PARAM
constexpr unsigned int kErrorJobCancelled = 514; // BKPERR_JOB_CANCELLED

// A framework-code error of log type CRITICAL raised at line of function in
// file; logged by MakeYError. The caller throws it.
inline Zyn::Exception::YError MakePieceError(unsigned int code, const char* file, unsigned int line,
                                             const char* function, const Zyn::YString& text)
{
    return Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, kLogCritical, code,
                                      line, file, function, text);
}
} // namespace Pieces
} // namespace Corvane
