#pragma once

#include <atomic>
#include <list>

#include <boost/shared_ptr.hpp>

#include "Zyn/Container/YSequenceContainer.h"
#include "Zyn/Db/TransactionType.h"
#include "Zyn/Db/YStatementCache.h"
#include "Zyn/String/YString.h"
#include "Zyn/Util/YChildOf.h"

namespace Zyn
{
namespace Db
{

class YInstanceBase;
class YStatementBase;
class YTransactionBase;

// One open link to a database, leased by its instance to one thread at a
// time. Keeps a least-recently-used cache of compiled statements found by
// their exact SQL text (YStatementCache), the stack of transactions open on it and a one-way
// mark that tells the pool to discard it. The engine fills the hooks.
class YConnectionBase : public Util::YChildOf<YInstanceBase>
{
public:
    // The statement cache takes the instance's capacity and prune interval of
    // this moment. The connection is not open yet: the engine opens it.
    explicit YConnectionBase(YInstanceBase* instance);
    // Stops the pruner (waiting for a running prune) and frees the cache.
    virtual ~YConnectionBase();

    YConnectionBase(const YConnectionBase&) = delete;
    YConnectionBase& operator=(const YConnectionBase&) = delete;

    // A new transaction of the engine on this connection, already begun.
    virtual boost::shared_ptr<YTransactionBase> AllocateTransaction(TransactionType type) = 0;
    // A new, open connection of the same instance to the same database.
    virtual boost::shared_ptr<YConnectionBase> Duplicate() const = 0;
    // Runs SQL text that returns no rows.
    virtual void Exec(const Zyn::YString& sql) = 0;
    // The statement for sql, compiled on this connection, for one user: the
    // cached one when it is unused, otherwise a new one (cached when the text
    // was not). Hand it back by dropping the returned reference; the
    // statement is then reset, its bindings cleared and it is free again.
    virtual boost::shared_ptr<YStatementBase> PrepareStatement(const Zyn::YString& sql);
    virtual unsigned long long GetLastInsertedRowId() const = 0;

    // Opens the engine connection; errors propagate.
    void Initialize();
    // Empties the statement cache, then closes the engine connection. Errors
    // of the close propagate; the cache is empty all the same.
    void Deinitialize();

    // Sets the cache's capacity to n and evicts the least recently used
    // statements until at most n - 1 remain.
    void SetMaxCachedStatements(unsigned int n);
    unsigned long long GetMaxCachedStatements() const;
    unsigned int GetCachedStatementCount() const;

    // The number of transaction objects alive on this connection.
    unsigned int GetTransactionCount() const;
    // The outermost transaction; YError 66 "No transaction was found" when
    // there is none.
    YTransactionBase* GetCurrentTransaction() const;

    void MarkForDeletion() { m_markedForDeletion.store(true, std::memory_order_release); }
    bool IsMarkedForDeletion() const { return m_markedForDeletion.load(std::memory_order_acquire); }

    // The transaction stack, kept by the transactions themselves.
    void PushTransaction(YTransactionBase* transaction);
    void PopTransaction();

protected:
    virtual void InitializeInternal() = 0;
    virtual void DeinitializeInternal() = 0;
    // Compiles a new statement, bypassing the cache.
    virtual boost::shared_ptr<YStatementBase> PrepareStatementInternal(const Zyn::YString& sql) = 0;

private:
    std::atomic<bool> m_markedForDeletion;
    YStatementCache m_statements;
    Container::YSequenceContainer<YTransactionBase*, std::list<YTransactionBase*>> m_transactions;
};

} // namespace Db
} // namespace Zyn
