/*
 * Runs a transaction object through its states and lets only the outermost one reach the engine.
 * The constructor pushes the object on the connection's stack and the destructor pops it, so the
 * stack's depth tells who is outermost. Begin and Commit share Advance; Abort stands apart because
 * it tolerates a wrong state.
 */
#include "Zyn/Db/YTransactionBase.h"

#include "Zyn/Db/DbError.h"
#include "Zyn/Db/YConnectionBase.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/Stats/Stats.h"

namespace Zyn
{
namespace Db
{

namespace
{

const char* const s_file = "libzyn/Zyn/Db/YTransactionBase";

Exception::YError InvalidState(unsigned int line, const char* function)
{
    return MakeDbError(LOG_CRITICAL, ZYNERR_INVALID_PARAM, s_file, line, function,
                       "Invalid transaction state");
}

} // namespace

YTransactionBase::YTransactionBase(YConnectionBase* connection, TransactionType type)
    : Util::YChildOf<YConnectionBase>(connection)
    , m_type(type)
    , m_state(STATE_NEW)
{
    ++Stats::Get(Stats::db_transactions);
    try
    {
        Register();
    }
    catch (...)
    {
        // The destructor does not run for an object whose constructor throws, so the count is
        // taken back here.
        --Stats::Get(Stats::db_transactions);
        throw;
    }
}

YTransactionBase::~YTransactionBase()
{
    try
    {
        DeRegister();
    }
    catch (const Exception::YError&)
    {
    }
    --Stats::Get(Stats::db_transactions);
}

void YTransactionBase::Register()
{
    GetParent()->PushTransaction(this);
}

void YTransactionBase::DeRegister()
{
    // Pops without saying which transaction, hence the rule that transactions end in the reverse
    // order of their creation.
    GetParent()->PopTransaction();
}

bool YTransactionBase::IsOutermost() const
{
    // The object counts itself, so 1 means alone. Inner transactions must be gone before the outer
    // commits: with one alive the count is 2 and the engine step is skipped.
    return GetParent()->GetTransactionCount() == 1;
}

void YTransactionBase::Begin()
{
    Advance(STATE_NEW, &YTransactionBase::BeginInternal, STATE_ACTIVE, __LINE__, "Begin");
}

void YTransactionBase::Commit()
{
    Advance(STATE_ACTIVE, &YTransactionBase::CommitInternal, STATE_COMMITTED, __LINE__, "Commit");
}

void YTransactionBase::Advance(State from, void (YTransactionBase::*engineStep)(), State to,
                               unsigned int line, const char* function)
{
    if (m_state != from)
        throw InvalidState(line, function);
    try
    {
        // A nested transaction skips the engine and only changes its own state; its work stands or
        // falls with the outermost one.
        if (IsOutermost())
            (this->*engineStep)();
    }
    catch (const Exception::YError&)
    {
        m_state = STATE_FAILED;
        throw;
    }
    m_state = to;
}

void YTransactionBase::Abort()
{
    if (m_state != STATE_ACTIVE)
        return;
    // A nested abort undoes nothing in the engine. Its work remains until the outermost
    // transaction ends.
    if (IsOutermost())
        AbortInternal();
    m_state = STATE_ABORTED;
}

} // namespace Db
} // namespace Zyn
