#pragma once

#include "Zyn/Db/YTransactionBase.h"

namespace Zyn
{
namespace Db
{
namespace SQLite
{

class YConnection;

// An SQLite transaction, begun by its constructor: "BEGIN EXCLUSIVE
// TRANSACTION;" for EXCLUSIVE, "BEGIN DEFERRED TRANSACTION;" otherwise, each
// text compiled once per connection. An
// active outermost transaction destroyed without a commit rolls back. A
// failed outermost COMMIT that leaves the engine inside a transaction is
// rolled back at once, so the connection never goes back to the pool with an
// open transaction and its locks.
class YTransaction : public YTransactionBase
{
public:
    // When the begin fails, the error propagates and no object results.
    YTransaction(YConnectionBase* connection, TransactionType type);
    // Aborts (a failed roll-back is dropped), then deregisters.
    ~YTransaction() override;

protected:
    void CommitInternal() override;
    void BeginInternal() override;
    void AbortInternal() override;

private:
    // The connection the transaction runs on.
    YConnection& Connection() const;
};

} // namespace SQLite
} // namespace Db
} // namespace Zyn
