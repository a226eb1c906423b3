#pragma once

#include "Zyn/Exception/YError.h"
#include "Zyn/String/YString.h"

namespace Corvane
{
namespace File
{
// Log types, codes and the source of the backup stream's lines and errors.
constexpr unsigned int kStreamLogZynExc = 15;
constexpr unsigned int kStreamLogCritical = 510;
constexpr unsigned int kStreamLogZefPieces = 0x2000024;
constexpr unsigned int kStreamLogZefStream = 0x2000025;

constexpr unsigned int kStreamErrorInvalidCommand = 1; // ZYNERR_INVALID_COMMAND
constexpr unsigned int kStreamErrorInvalidParam = 58;  // ZYNERR_INVALID_PARAM
constexpr unsigned int kStreamErrorBadParam = 212;     // BKPERR_INVALID_PARAM
constexpr unsigned int kStreamErrorJobCancelled = 514; // BKPERR_JOB_CANCELLED

constexpr const char kBackupStreamSource[] = "Corvane/File/YBackupStreamBase";

// A framework-code error of log type CRITICAL raised at line of function;
// logged by MakeYError. The caller throws it.
inline Zyn::Exception::YError MakeStreamError(unsigned int code, unsigned int line,
                                              const char* function, const Zyn::YString& text)
{
    return Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, kStreamLogCritical,
                                      code, line, kBackupStreamSource, function, text);
}
} // namespace File
} // namespace Corvane
