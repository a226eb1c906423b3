/*
 * Pairs a database-layer error with the engine's primary result code and finds that code again by
 * a dynamic cast on the caught error, which the damage check builds on.
 */
#include "Zyn/Db/SQLite/YSQLiteError.h"

#include <sqlite3.h>

#include "Zyn/Db/DbError.h"

namespace Zyn
{
namespace Db
{
namespace SQLite
{

// SQLITE_CONSTRAINT_UNIQUE, 2067 or 0x813, is kept as 19, SQLITE_CONSTRAINT.
YSQLiteError::YSQLiteError(const Exception::YError& error, int result)
    : Exception::YError(error)
    , m_primaryResult(result & 0xff)
{
}

void YSQLiteError::ThrowIfSet() const
{
    // A throw copies the static type, so the base version would lose the result code.
    if (IsErrorSet())
        throw *this;
}

YSQLiteError MakeSQLiteError(unsigned int logType, unsigned int code, int result, const char* file,
                             unsigned int line, const char* function, const Zyn::YString& text)
{
    return YSQLiteError(MakeDbError(logType, code, file, line, function, text), result);
}

int GetPrimaryResultCode(const Exception::YError& error)
{
    const YSQLiteError* engineError = dynamic_cast<const YSQLiteError*>(&error);
    return engineError != nullptr ? engineError->GetPrimaryResultCode() : SQLITE_OK;
}

bool IsDamagedDatabaseError(const Exception::YError& error)
{
    const int result = GetPrimaryResultCode(error);
    return result == SQLITE_CORRUPT || result == SQLITE_NOTADB;
}

} // namespace SQLite
} // namespace Db
} // namespace Zyn
