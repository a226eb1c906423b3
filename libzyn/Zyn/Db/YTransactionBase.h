#pragma once

#include "Zyn/Db/TransactionType.h"
#include "Zyn/Util/YChildOf.h"

namespace Zyn
{
namespace Db
{

class YConnectionBase;

// One transaction object on a connection. Transaction objects nest: each
// records itself on the connection's transaction stack for its whole life,
// and only the outermost (alone on the stack) begins, commits or rolls back
// in the engine. Used by the thread that holds the connection's lease;
// transactions of a connection end in the reverse order of their creation.
class YTransactionBase : public Util::YChildOf<YConnectionBase>
{
public:
    enum State : unsigned int
    {
        STATE_NEW = 0,
        STATE_ACTIVE = 1,
        STATE_COMMITTED = 2,
        STATE_FAILED = 3,
        STATE_ABORTED = 4
    };

    // Registers the transaction on the connection's stack; begins nothing.
    YTransactionBase(YConnectionBase* connection, TransactionType type);
    // Deregisters; does not abort.
    virtual ~YTransactionBase();

    YTransactionBase(const YTransactionBase&) = delete;
    YTransactionBase& operator=(const YTransactionBase&) = delete;

    // From new to active; the outermost begins the engine's transaction. A
    // wrong state raises YError 58 "Invalid transaction state"; an engine
    // error marks the transaction failed and passes on.
    void Begin();
    // From active to committed; the outermost commits in the engine. Errors
    // as for Begin.
    void Commit();
    // From active to aborted (the outermost rolls back in the engine); does
    // nothing in any other state. An engine error passes on and leaves the
    // transaction active.
    void Abort();

    TransactionType GetType() const { return m_type; }
    State GetState() const { return m_state; }

protected:
    virtual void CommitInternal() = 0;
    virtual void BeginInternal() = 0;
    virtual void AbortInternal() = 0;

private:
    void Register();
    void DeRegister();
    bool IsOutermost() const;
    // From state from to state to, running the engine step when outermost;
    // an engine error marks the transaction failed.
    void Advance(State from, void (YTransactionBase::*engineStep)(), State to, unsigned int line,
                 const char* function);

    TransactionType m_type;
    State m_state;
};

} // namespace Db
} // namespace Zyn
