#include "Zyn/Db/SQLite/YStatement.h"

#include "Zyn/Db/DbError.h"
#include "Zyn/Db/SQLite/ResultRule.h"
#include "Zyn/Db/SQLite/YConnection.h"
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
    while (!ApplyResultRule(sqlite3_prepare_v2(handle, text.c_str(), length, &m_statement, nullptr),
                            handle, text, text, s_file, __LINE__, "YStatement"))
    {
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
        throw MakeDbError(LOG_CRITICAL, ZYNERR_INVALID_PARAM, s_file, __LINE__,
                          "GetBackingStatement", "Statement not set");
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
    // The bindings stay: the next query's binds reuse their memory, and the
    // parameters it leaves out it sets to NULL itself (YQuery drops large
    // ones before it gives the statement back).
    (void)sqlite3_reset(m_statement);
}

} // namespace SQLite
} // namespace Db
} // namespace Zyn
