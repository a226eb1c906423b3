#pragma once

#include <atomic>

#include "Zyn/String/YString.h"
#include "Zyn/Util/YChildOf.h"

namespace Zyn
{
namespace Db
{

class YConnectionBase;

// A compiled statement of one connection, shared between the connection's
// statement cache and the one query that uses it at a time. The engine's
// statement derives from it and adds the compiled handle.
class YStatementBase : public Util::YChildOf<YConnectionBase>
{
public:
    YStatementBase(YConnectionBase* connection, Zyn::YString sql);
    virtual ~YStatementBase();

    YStatementBase(const YStatementBase&) = delete;
    YStatementBase& operator=(const YStatementBase&) = delete;

    // The text the statement was compiled from.
    const Zyn::YString& GetSql() const { return m_sql; }

    // Marks the statement as used by a query; false when it is in use already.
    bool TryAcquire();
    // Makes the statement ready for its next user (the engine resets it; the
    // query that used it sees to its bindings) and marks it unused. Never
    // throws.
    void Release();
    bool IsInUse() const { return m_inUse.load(std::memory_order_acquire); }

protected:
    // Resets the engine's statement; must not throw.
    virtual void ResetInternal() {}

private:
    Zyn::YString m_sql;
    std::atomic<bool> m_inUse;
};

} // namespace Db
} // namespace Zyn
