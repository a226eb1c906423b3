#pragma once

#include <sqlite3.h>

#include "Zyn/Db/YStatementBase.h"

namespace Zyn
{
namespace Db
{
namespace SQLite
{

class YConnection;

// One compiled SQLite statement: the first statement of its text, or none
// when the text holds only blanks or comments. Must be destroyed before its
// connection closes (closing waits for it).
class YStatement : public YStatementBase
{
public:
    // Compiles; waits and repeats while the database is busy. YError 88 / 87
    // with the SQL text, or 155 with the text and the engine's message.
    YStatement(YConnection* connection, Zyn::YString sql);
    ~YStatement() override;

    // The compiled handle; YError 58 "Statement not set" when there is none.
    sqlite3_stmt* GetBackingStatement() const;
    sqlite3* GetBackingConnection() const;
    YConnection* GetConnection() const { return m_connection; }

protected:
    void ResetInternal() override;

private:
    YConnection* m_connection;
    sqlite3_stmt* m_statement;
};

} // namespace SQLite
} // namespace Db
} // namespace Zyn
