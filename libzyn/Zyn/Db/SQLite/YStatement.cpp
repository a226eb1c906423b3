#include "Zyn/Db/SQLite/YStatement.h"

#include "Zyn/Db/SQLite/YConnection.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/Thread/Thread.h"
#include "Zyn/ZynFoundation/boostapi.h"

namespace Zyn
{
namespace Db
{
namespace SQLite
{

namespace
{

const char* const s_file = "libzyn/Zyn/Db/SQLite/YStatement";
const unsigned int s_logCritical = 510;

Exception::YError MakeError(unsigned int code, unsigned int line, const char* function,
                            const Zyn::YString& text)
{
    return Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, s_logCritical, code, line, s_file,
                                 function, text);
}

} // namespace

YStatement::YStatement(YConnection* connection, Zyn::YString sql)
    : YStatementBase(connection, std::move(sql))
    , m_connection(connection)
    , m_statement(nullptr)
{
    sqlite3* handle = connection->GetBackingConnection();
    const Zyn::YString& text = GetSql();
    // The byte count includes the terminating NUL; only the first statement
    // of the text is compiled.
    const int length = Util::NumericCast<int>(text.size() + 1);
    for (;;)
    {
        const int result = sqlite3_prepare_v2(handle, text.c_str(), length, &m_statement, nullptr);
        switch (result)
        {
        case SQLITE_OK:
            return;
        case SQLITE_BUSY:
            Thread::Poll();
            continue;
        case SQLITE_LOCKED:
            throw MakeError(ZYNERR_RETRY, __LINE__, "YStatement", text);
        case SQLITE_CONSTRAINT:
            throw MakeError(ZYNERR_CONSTRAINT, __LINE__, "YStatement", text);
        default:
            throw MakeError(ZYNERR_SQLITE_FAILURE, __LINE__, "YStatement",
                            text + " " + sqlite3_errmsg(handle));
        }
    }
}

YStatement::~YStatement()
{
    if (m_statement != nullptr)
        (void)sqlite3_finalize(m_statement);
}

sqlite3_stmt* YStatement::GetBackingStatement() const
{
    if (m_statement == nullptr)
        throw MakeError(ZYNERR_INVALID_PARAM, __LINE__, "GetBackingStatement", "Statement not set");
    return m_statement;
}

sqlite3* YStatement::GetBackingConnection() const
{
    return m_connection->GetBackingConnection();
}

void YStatement::ResetInternal()
{
    if (m_statement == nullptr)
        return;
    (void)sqlite3_reset(m_statement);
    (void)sqlite3_clear_bindings(m_statement);
}

} // namespace SQLite
} // namespace Db
} // namespace Zyn
