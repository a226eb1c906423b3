#pragma once

#include "Zyn/Exception/YError.h"
#include "Zyn/String/YString.h"
#include "zovIzizod/Core/YFatalError.h"

namespace Corvane
{
namespace File
{
// Log types of the passes' and the file actions' lines and errors.
constexpr unsigned int kLogZynExc = 15;
constexpr unsigned int kLogCritical = 510;
constexpr unsigned int kLogSelections = 0x200000b;
constexpr unsigned int kLogFileMgr = 0x200002d;

// System error codes the passes raise or report.
constexpr unsigned int kErrorJobCancelled = 514; // BKPERR_JOB_CANCELLED
constexpr unsigned int kErrorSelectedItemNoLongerExists =
    526; // BKPERR_SELECTED_ITEM_NO_LONGER_EXISTS
constexpr unsigned int kErrorSelectedAsDirExistsAsFile =
    527; // BKPERR_SELECTED_AS_DIR_EXISTS_AS_FILE

// The fatal error of a cancelled job (514, CRITICAL) with info, raised at
// line of function in file; its summary is logged after prefix when CRITICAL
// is enabled. The caller throws it.
Backup::YFatalError MakeCancellationError(const Zyn::YString& prefix, const char* info,
                                          unsigned int line, const char* file,
                                          const char* function);
} // namespace File
} // namespace Corvane
