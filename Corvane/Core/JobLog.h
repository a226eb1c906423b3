#pragma once

#include "Zyn/Exception/YError.h"
#include "Zyn/String/YString.h"

// Log types and error codes of the jobs, the object lock manager and the
// warnings, and the helper that builds their errors.

namespace Corvane
{
namespace Jobs
{
constexpr unsigned int kLogZynExc = 15;
constexpr unsigned int kLogCritical = 510;
constexpr unsigned int kLogSelections = 0x200000b;
constexpr unsigned int kLogObject = 0x200001e;
constexpr unsigned int kLogJob = 0x2000023;

constexpr unsigned int kErrorInvalidParam = 58;        // ZYNERR_INVALID_PARAM
constexpr unsigned int kErrorRequiredJsonMissing = 59; // ZYNERR_REQUIRED_JSON_OBJECT_NOT_FOUND
constexpr unsigned int kErrorNotFound = 66;            // ZYNERR_NOT_FOUND
constexpr unsigned int kErrorNotSupported = 86;        // ZYNERR_NOT_SUPPORTED
constexpr unsigned int kErrorInvalidCommand = 182;     // BKPERR_INVALID_COMMAND
constexpr unsigned int kErrorBadParam = 212;           // BKPERR_INVALID_PARAM
constexpr unsigned int kErrorObjectReserved = 311;     // BKPERR_OBJECT_RESERVED
constexpr unsigned int kErrorInvalidJobId = 513;       // BKPERR_INVALID_JOB_ID
constexpr unsigned int kErrorJobCancelled = 514;       // BKPERR_JOB_CANCELLED
constexpr unsigned int kErrorShuttingDown = 515;       // BKPERR_AGENT_SHUTTING_DOWN
constexpr unsigned int kErrorRestoreTreeUnreachable =
    534; // BKPERR_EXCHANGE_RESTORE_VSS_UNREACHABLE

// A framework-code error of log type CRITICAL raised at line of function in
// file; logged by MakeYError. The caller throws it.
inline Zyn::Exception::YError MakeJobError(unsigned int code, const char* file, unsigned int line,
                                           const char* function, const Zyn::YString& text)
{
    return Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, kLogCritical, code,
                                      line, file, function, text);
}

// The fatal error (Backup::YFatalError) of a framework code: built with text
// at line of function in file, its message mask CRITICAL, logged under
// logPrefix and thrown.
[[noreturn]] void ThrowFatalJobError(unsigned int code, const char* file, unsigned int line,
                                     const char* function, const Zyn::YString& text,
                                     const Zyn::YString& logPrefix);
} // namespace Jobs
} // namespace Corvane
