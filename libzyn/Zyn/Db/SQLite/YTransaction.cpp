/*
 * Maps the steps of a transaction onto the connection's BEGIN, COMMIT and ROLLBACK statements.
 * Construction begins it and destruction aborts it, while a failed COMMIT is cleaned up on the
 * spot before its error goes on to the caller.
 */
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
    // Virtual calls reach this class's overrides only once the base is constructed.
    Begin();
}

YTransaction::~YTransaction()
{
    try
    {
        // No error may leave a destructor, since that would end the process.
        Abort();
    }
    catch (const Exception::YError&)
    {
    }
}

void YTransaction::BeginInternal()
{
    Connection().ExecTransactionStatement(GetType() == EXCLUSIVE ? YConnection::BEGIN_EXCLUSIVE
                                                                 : YConnection::BEGIN_DEFERRED);
}

void YTransaction::CommitInternal()
{
    try
    {
        Connection().ExecTransactionStatement(YConnection::COMMIT);
    }
    catch (const Exception::YError&)
    {
        // A deferred constraint or a busy database can leave the engine's
        // transaction open after a failed COMMIT.
        if (sqlite3_get_autocommit(Connection().GetBackingConnection()) == 0)
        {
            // A failing ROLLBACK must not replace the COMMIT error that is rethrown below.
            try
            {
                Connection().ExecTransactionStatement(YConnection::ROLLBACK);
            }
            catch (const Exception::YError&)
            {
            }
        }
        throw;
    }
    // Reached only when COMMIT succeeded, because the handler above always rethrows.
    GetParent()->GetParent()->m_transactionCommitted(this);
}

void YTransaction::AbortInternal()
{
    Connection().ExecTransactionStatement(YConnection::ROLLBACK);
}

YConnection& YTransaction::Connection() const
{
    return *static_cast<YConnection*>(GetParent());
}

} // namespace SQLite
} // namespace Db
} // namespace Zyn
