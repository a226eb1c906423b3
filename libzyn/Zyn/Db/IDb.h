#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include <boost/shared_ptr.hpp>

#include "Zyn/Db/TransactionType.h"
#include "Zyn/Db/YConnectionBase.h"
#include "Zyn/Db/YInstanceBase.h"
#include "Zyn/Db/YTransactionBase.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/String/YString.h"
#include "Zyn/Thread/Thread.h"

namespace Zyn
{
namespace Db
{

class YQueryBase;

namespace Detail
{
// The value an inner unit of work throws to hand a retry to the outermost.
const unsigned int s_retryHandOver = ZYNERR_RETRY;

// Counts a retry handed out from an inner unit and makes the error that
// restarts the outermost unit.
Exception::YError MakeHandedOverRetry();

// One attempt of a unit of work: a transaction of type, the work, the
// commit. A retry handed out by an inner unit becomes RETRY here when this
// unit is the outermost.
template <typename F>
auto PerformAttempt(F& work, YConnectionBase& connection, TransactionType type) -> decltype(work())
{
    boost::shared_ptr<YTransactionBase> transaction = connection.AllocateTransaction(type);
    try
    {
        if constexpr (std::is_void<decltype(work())>::value)
        {
            work();
            transaction->Commit();
        }
        else
        {
            auto result = work();
            transaction->Commit();
            return result;
        }
    }
    catch (unsigned int code)
    {
        if (code == s_retryHandOver && connection.GetTransactionCount() == 1)
            throw MakeHandedOverRetry();
        throw;
    }
}
} // namespace Detail

// What application code holds to work with one database: its backing
// instance, queries on the calling thread's connection, and units of work
// that run in a transaction and are retried while the database asks for it.
// Always inherited virtually.
class IDb
{
public:
    virtual ~IDb() = default;

    // A new query for sql, prepared; the caller owns it and destroys it
    // before this object.
    virtual std::unique_ptr<YQueryBase> AllocateQuery(const Zyn::YString& sql) const = 0;
    // A new query for sql, prepared and stepped once.
    virtual std::unique_ptr<YQueryBase> ExecQuery(const Zyn::YString& sql) const = 0;
    // YError 22 "Backing instance not set" without one.
    virtual boost::shared_ptr<YInstanceBase> GetBackingInstance() const = 0;
    virtual YConnectionBase* GetCurrentConnection() const = 0;
    virtual void Initialize(boost::shared_ptr<YInstanceBase> instance) = 0;
    virtual void Initialize() = 0;
    virtual void Deinitialize() = 0;
    virtual Zyn::YString GetTableName() const = 0;

    // Runs work as one unit of work on the calling thread's connection inside
    // a transaction of type, commits and returns work's result. While the
    // database answers RETRY the whole unit runs again (DEFERRED becomes
    // EXCLUSIVE after the first attempt); a unit nested in another on the
    // same thread hands a retry to the outermost instead. A thread asked to
    // stop ends with OPERATOR_CANCEL (68) at its next failed attempt; any
    // other error passes on with the transaction rolled back. The outermost
    // unit holds the instance lock for reading throughout.
    template <typename F>
    auto Perform(F&& work, TransactionType type) const -> decltype(work())
    {
        // Declared first, so the instance outlives the lock and the lease.
        const boost::shared_ptr<YInstanceBase> instance = GetBackingInstance();
        Thread::YReadWriteMutex::YLock readLock;
        // A thread that already holds a lease must not queue for the read
        // side again: a writer waiting in between would wait for it forever.
        if (!instance->HasCurrentConnection())
            readLock = instance->GetLock().ReadLock();
        YInstanceBase::ConnectionScope scope = instance->GetConnection();
        YConnectionBase& connection = *scope.GetConnection();

        for (unsigned int attempt = 1;; ++attempt)
        {
            const TransactionType attemptType = (attempt > 1) ? EXCLUSIVE : type;
            try
            {
                return Detail::PerformAttempt(work, connection, attemptType);
            }
            catch (const Exception::YError& error)
            {
                Thread::TerminateCheck();
                if (error.GetCcode() != ZYNERR_RETRY)
                    throw;
                if (connection.GetTransactionCount() != 0)
                    throw Detail::s_retryHandOver;
                if (attempt > 1)
                    Thread::Poll();
            }
        }
    }
};

} // namespace Db
} // namespace Zyn
