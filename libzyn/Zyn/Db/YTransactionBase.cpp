#include "Zyn/Db/YTransactionBase.h"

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
const unsigned int s_logCritical = 510;

Exception::YError InvalidState(unsigned int line, const char* function)
{
    return Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, s_logCritical,
                                 ZYNERR_INVALID_PARAM, line, s_file, function,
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
    GetParent()->PopTransaction();
}

bool YTransactionBase::IsOutermost() const
{
    return GetParent()->GetTransactionCount() == 1;
}

void YTransactionBase::Begin()
{
    if (m_state != STATE_NEW)
        throw InvalidState(__LINE__, "Begin");
    try
    {
        if (IsOutermost())
            BeginInternal();
    }
    catch (const Exception::YError&)
    {
        m_state = STATE_FAILED;
        throw;
    }
    m_state = STATE_ACTIVE;
}

void YTransactionBase::Commit()
{
    if (m_state != STATE_ACTIVE)
        throw InvalidState(__LINE__, "Commit");
    try
    {
        if (IsOutermost())
            CommitInternal();
    }
    catch (const Exception::YError&)
    {
        m_state = STATE_FAILED;
        throw;
    }
    m_state = STATE_COMMITTED;
}

void YTransactionBase::Abort()
{
    if (m_state != STATE_ACTIVE)
        return;
    if (IsOutermost())
        AbortInternal();
    m_state = STATE_ABORTED;
}

} // namespace Db
} // namespace Zyn
