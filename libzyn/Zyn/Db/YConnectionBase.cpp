#include "Zyn/Db/YConnectionBase.h"

#include <utility>

#include "Zyn/Db/DbError.h"
#include "Zyn/Db/YInstanceBase.h"
#include "Zyn/Db/YStatementBase.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/Stats/Stats.h"
#include "Zyn/Thread/YTaskBlockPool.h"

namespace Zyn
{
namespace Db
{

namespace
{

const char* const s_file = "libzyn/Zyn/Db/YConnectionBase";

// Hands the statement out to one user; the last copy of the returned
// reference gives it back. One lease is made for each query: its count block
// comes from the per-thread block lists rather than the heap.
boost::shared_ptr<YStatementBase> Lease(const boost::shared_ptr<YStatementBase>& statement)
{
    return boost::shared_ptr<YStatementBase>(
        statement.get(), [statement](YStatementBase*) { statement->Release(); },
        Thread::YTaskBlockAllocator<YStatementBase>());
}

} // namespace

YConnectionBase::YConnectionBase(YInstanceBase* instance)
    : Util::YChildOf<YInstanceBase>(instance)
    , m_markedForDeletion(false)
    , m_statements(instance->GetMaxCachedStatements(), instance->GetStatementPruneInterval())
{
    ++Stats::Get(Stats::db_connections);
}

YConnectionBase::~YConnectionBase()
{
    --Stats::Get(Stats::db_connections);
}

void YConnectionBase::Initialize()
{
    InitializeInternal();
}

void YConnectionBase::Deinitialize()
{
    m_statements.Clear();
    DeinitializeInternal();
}

void YConnectionBase::SetMaxCachedStatements(unsigned int n)
{
    m_statements.SetCapacity(n);
}

unsigned long long YConnectionBase::GetMaxCachedStatements() const
{
    return m_statements.GetCapacity();
}

unsigned int YConnectionBase::GetCachedStatementCount() const
{
    return m_statements.GetCount();
}

boost::shared_ptr<YStatementBase> YConnectionBase::PrepareStatement(const Zyn::YString& sql)
{
    bool found = false;
    boost::shared_ptr<YStatementBase> statement = m_statements.Acquire(sql, found);
    if (statement)
    {
        ++Stats::Get(Stats::db_statement_cache_hits);
        return Lease(statement);
    }
    // Compiled without the cache's mutex. A cached statement in use is left
    // to its user; this one is the caller's own.
    statement = PrepareStatementInternal(sql);
    statement->TryAcquire();
    if (!found)
        m_statements.Add(statement);
    return Lease(statement);
}

unsigned int YConnectionBase::GetTransactionCount() const
{
    return m_transactions.GetSize();
}

YTransactionBase* YConnectionBase::GetCurrentTransaction() const
{
    Thread::YMutex::YLock lock = m_transactions.GetMutex().Lock();
    if (m_transactions.IsEmpty())
        throw MakeDbError(LOG_DB, ZYNERR_NOT_FOUND, s_file, __LINE__, "GetCurrentTransaction",
                          "No transaction was found");
    return m_transactions.GetFront();
}

void YConnectionBase::PushTransaction(YTransactionBase* transaction)
{
    m_transactions.PushBack(transaction);
}

void YConnectionBase::PopTransaction()
{
    Thread::YMutex::YLock lock = m_transactions.GetMutex().Lock();
    if (!m_transactions.IsEmpty())
        m_transactions.PopBack();
}

} // namespace Db
} // namespace Zyn
