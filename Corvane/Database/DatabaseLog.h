#pragma once

#include "Zyn/Exception/YError.h"
#include "Zyn/String/YString.h"

namespace Corvane
{
namespace Database
{
// Log types of the agent database's lines and errors.
constexpr unsigned int kLogCritical = 510;
constexpr unsigned int kLogFstore = 0x2000015;
constexpr unsigned int kLogFstoreDetail = 0x2000016;
constexpr unsigned int kLogFstorePerformance = 0x2000017;

// System error codes the agent database raises.
constexpr unsigned int kErrorOutOfDiskSpace = 275;     // BKPERR_OUT_OF_DISK_SPACE
constexpr unsigned int kErrorObjectReserved = 311;     // BKPERR_OBJECT_RESERVED
constexpr unsigned int kErrorDatabaseNotFlushed = 521; // BKPERR_DATABASE_NOT_FLUSHED

// The directory a moved database lives in, directly under its volume's path:
// the product name followed by " Database".
constexpr const char kMovedDirectoryName[] = "Tarvik Backup Agent Database";

// The source the database's errors name.
constexpr const char kSourceFile[] = "Corvane/Database/YDatabase";

// A framework-code error of the agent database (type 0, log type mask),
// raised at line of function; logged by MakeYError. The caller throws it.
inline Zyn::Exception::YError MakeDatabaseError(unsigned int code, unsigned int mask,
                                                unsigned int line, const char* function,
                                                const Zyn::YString& text)
{
    return Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, mask, code, line,
                                      kSourceFile, function, text);
}
} // namespace Database
} // namespace Corvane
