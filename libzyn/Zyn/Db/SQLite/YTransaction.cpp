#include "Zyn/Db/SQLite/YTransaction.h"

#include <sqlite3.h>

#include "Zyn/Db/SQLite/YConnection.h"
#include "Zyn/Db/YInstanceBase.h"
#include "Zyn/Exception/YError.h"

namespace Zyn
{
namespace Db
{
namespace SQLite
{

YTransaction::YTransaction(YConnectionBase* connection, TransactionType type)
    : YTransactionBase(connection, type)
{
    Begin();
}

YTransaction::~YTransaction()
{
    try
    {
        Abort();
    }
    catch (const Exception::YError&)
    {
    }
}

void YTransaction::BeginInternal()
{
    GetParent()->Exec(GetType() == EXCLUSIVE ? "BEGIN EXCLUSIVE TRANSACTION;"
                                             : "BEGIN DEFERRED TRANSACTION;");
}

void YTransaction::CommitInternal()
{
    try
    {
        GetParent()->Exec("COMMIT TRANSACTION;");
    }
    catch (const Exception::YError&)
    {
        // A deferred constraint or a busy database can leave the engine's
        // transaction open after a failed COMMIT.
        sqlite3* handle = static_cast<YConnection*>(GetParent())->GetBackingConnection();
        if (sqlite3_get_autocommit(handle) == 0)
        {
            try
            {
                GetParent()->Exec("ROLLBACK;");
            }
            catch (const Exception::YError&)
            {
            }
        }
        throw;
    }
    GetParent()->GetParent()->m_transactionCommitted(this);
}

void YTransaction::AbortInternal()
{
    GetParent()->Exec("ROLLBACK;");
}

} // namespace SQLite
} // namespace Db
} // namespace Zyn
