/*
 * Turns an engine result code into one of three outcomes: done, repeat after a short wait, or a
 * typed error. It does not loop itself, so the caller repeats the call and decides how long to go
 * on.
 */
#include "Zyn/Db/SQLite/ResultRule.h"

#include "Zyn/Db/DbError.h"
#include "Zyn/Db/SQLite/YSQLiteError.h"
#include "Zyn/Thread/Thread.h"

namespace Zyn
{
namespace Db
{
namespace SQLite
{

bool ApplyResultRule(int result, sqlite3* handle, const Zyn::YString& text,
                     const Zyn::YString& prefix, const char* file, unsigned int line,
                     const char* function)
{
    switch (result)
    {
    case SQLITE_OK:
        return true;
    case SQLITE_BUSY:
        Thread::Poll();
        return false;
    case SQLITE_LOCKED:
        throw MakeSQLiteError(LOG_CRITICAL, ZYNERR_RETRY, result, file, line, function, text);
    case SQLITE_CONSTRAINT:
        throw MakeSQLiteError(LOG_CRITICAL, ZYNERR_CONSTRAINT, result, file, line, function, text);
    // The default case leaves text unused and needs a handle that is still open for its message.
    default:
        throw MakeSQLiteError(LOG_CRITICAL, ZYNERR_SQLITE_FAILURE, result, file, line, function,
                              prefix + " " + sqlite3_errmsg(handle));
    }
}

} // namespace SQLite
} // namespace Db
} // namespace Zyn
