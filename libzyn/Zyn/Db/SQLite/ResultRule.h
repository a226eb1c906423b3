#pragma once

#include <sqlite3.h>

#include "Zyn/String/YString.h"

namespace Zyn
{
namespace Db
{
namespace SQLite
{

// The rule for engine calls that wait while another connection holds the
// database: SQLITE_OK gives true; SQLITE_BUSY polls (10 ms) and gives false, to
// repeat the call; SQLITE_LOCKED raises RETRY (88) and SQLITE_CONSTRAINT raises
// CONSTRAINT (87), both with text; anything else raises SQLITE_FAILURE (155)
// with prefix, a blank and the engine's message of handle. All under log type
// CRITICAL, located at line of function in file, as YSQLiteError with result.
bool ApplyResultRule(int result, sqlite3* handle, const Zyn::YString& text,
                     const Zyn::YString& prefix, const char* file, unsigned int line,
                     const char* function);

} // namespace SQLite
} // namespace Db
} // namespace Zyn
