#pragma once

#include "Zyn/Exception/YError.h"
#include "Zyn/String/YString.h"

namespace Zyn
{
namespace Db
{
namespace SQLite
{

// An error that the database layer raised on an SQLite result: CONSTRAINT
// (87), RETRY (88), DEADLOCK (89) or SQLITE_FAILURE (155), which also carries
// the engine's primary result code, so that a caller can tell the engine's
// verdicts apart (a damaged file from a full disk, say) without reading
// texts. It is thrown by value and caught as Exception::YError like every
// error; the code goes with the thrown object and with copies of this class,
// but a copy made as a plain Exception::YError (the error a task keeps for
// its joiner) drops it, and the error's JSON form never carries it.
class YSQLiteError : public Exception::YError
{
public:
    // error with the primary part (the low byte) of the engine result.
    YSQLiteError(const Exception::YError& error, int result);

    // Throws a copy of this class when the error is set.
    void ThrowIfSet() const override;

    int GetPrimaryResultCode() const { return m_primaryResult; }

private:
    int m_primaryResult;
};

// The layer's error of the given code for the engine result, made as
// MakeDbError makes its errors (logged under logType when that is enabled).
YSQLiteError MakeSQLiteError(unsigned int logType, unsigned int code, int result, const char* file,
                             unsigned int line, const char* function, const Zyn::YString& text);

// The SQLite primary result code behind error; SQLITE_OK (0) for an error that
// the engine did not give (or that reached the caller as a plain copy).
int GetPrimaryResultCode(const Exception::YError& error);

// True only when SQLite itself judged the file damaged (SQLITE_CORRUPT) or
// not a database at all (SQLITE_NOTADB); false for every other failure (I/O
// error, full disk, read-only file, missing permission, a lock held
// elsewhere) and for errors that did not come from the engine.
bool IsDamagedDatabaseError(const Exception::YError& error);

} // namespace SQLite
} // namespace Db
} // namespace Zyn
