/*
 * Keeps the text of a compiled statement and lends the statement to one user at a time through an
 * atomic flag.
 */
#include "Zyn/Db/YStatementBase.h"

#include <utility>

namespace Zyn
{
namespace Db
{

YStatementBase::YStatementBase(YConnectionBase* connection, Zyn::YString sql)
    : Util::YChildOf<YConnectionBase>(connection)
    , m_sql(std::move(sql))
    , m_inUse(false)
{
}

YStatementBase::~YStatementBase() = default;

bool YStatementBase::TryAcquire()
{
    // The exchange returns the old value, so of several threads trying at once exactly one sees
    // false and wins.
    return !m_inUse.exchange(true, std::memory_order_acq_rel);
}

void YStatementBase::Release()
{
    // Reset before the flag is cleared, so the next user cannot acquire a statement that is still
    // being reset.
    ResetInternal();
    m_inUse.store(false, std::memory_order_release);
}

} // namespace Db
} // namespace Zyn
