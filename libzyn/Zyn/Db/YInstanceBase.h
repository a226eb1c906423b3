#pragma once

#include <atomic>
#include <list>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "Zyn/Container/YSequenceContainer.h"
#include "Zyn/Container/YSet.h"
#include "Zyn/Signal/YSignal.h"
#include "Zyn/Thread/Unix/YThreadData.h"
#include "Zyn/Thread/YMutex.h"
#include "Zyn/Thread/YReadWriteMutex.h"
#include "Zyn/Time/YDuration.h"
#include "Zyn/Util/YChildOf.h"

namespace Zyn
{
namespace Db
{

class YConnectionBase;
class YTransactionBase;

// One database and the pool of connections to it. Every pooled connection is
// a duplicate of a prototype connection that the instance keeps open. A
// thread leases a connection for the length of a scope; leases of one thread
// on one instance nest and share one connection, which goes back to the pool
// when the outermost lease ends. A connection is leased to one thread at a
// time.
//
// Locks: the pool lock (recursive) guards the idle and the leased
// connections; the instance lock is written by operations that change what a
// connection is and read by every unit of work. Where both are held the
// instance lock is taken first.
//
// An instance owned by a boost::shared_ptr is kept alive by every lease on it.
class YInstanceBase : public boost::enable_shared_from_this<YInstanceBase>
{
public:
    // A thread's lease on this instance.
    struct ThreadContext
    {
        boost::shared_ptr<YConnectionBase> connection;
        unsigned int depth = 0;
    };

    // One level of the calling thread's lease: made by GetConnection, ended
    // by its destructor on the same thread. Not copied, not moved.
    class ConnectionScope : public Util::YChildOf<YInstanceBase>
    {
    public:
        ConnectionScope(YInstanceBase* instance, boost::shared_ptr<YConnectionBase> connection);
        // Ends this level; the outermost level gives the connection back.
        // Never throws.
        ~ConnectionScope();

        ConnectionScope(const ConnectionScope&) = delete;
        ConnectionScope& operator=(const ConnectionScope&) = delete;

        const boost::shared_ptr<YConnectionBase>& GetConnection() const { return m_connection; }

    private:
        boost::shared_ptr<YConnectionBase> m_connection;
        boost::shared_ptr<YInstanceBase> m_instance;
    };

    // Takes over the prototype and registers the instance.
    explicit YInstanceBase(boost::shared_ptr<YConnectionBase> prototype);
    // Deregisters, then under the instance lock drops the idle connections
    // and marks the leased ones. No lease may outlive the instance.
    virtual ~YInstanceBase();

    YInstanceBase(const YInstanceBase&) = delete;
    YInstanceBase& operator=(const YInstanceBase&) = delete;

    // A lease on a connection for the calling thread: the thread's current
    // connection one level deeper, else an idle one (the longest idle first),
    // else a new duplicate of the prototype. Never waits for a connection.
    // Errors making or preparing a new connection propagate; nothing is
    // pooled then.
    ConnectionScope GetConnection();
    // Gives a leased connection back; called when a thread's outermost lease
    // ends.
    void PutConnection(boost::shared_ptr<YConnectionBase>&& connection);
    // Drops the idle connections and marks the leased ones, so that none of
    // today's connections is handed out again.
    void ResetConnections();

    // Stores n and drops the idle connections.
    void SetMaxCachedConnections(unsigned int n);
    // Applies n to the statement cache of every idle and leased connection;
    // connections made later still get GetMaxCachedStatements().
    void SetMaxCachedStatements(unsigned int n);
    unsigned int GetMaxCachedStatements() const { return m_maxCachedStatements; }
    unsigned int GetFreeConnectionCount() const;
    unsigned int GetUsedConnectionCount() const;

    // How often a connection's statement cache drops its least recently used
    // statement (5 minutes unless changed); for connections made from now on.
    void SetStatementPruneInterval(const Time::YDuration& interval);
    Time::YDuration GetStatementPruneInterval() const;
    // How long a connection waits for a lock held elsewhere before its
    // statement fails with DEADLOCK (one minute unless changed).
    void SetBusyTimeLimit(const Time::YDuration& limit);
    Time::YDuration GetBusyTimeLimit() const;

    // The connection of the calling thread's lease; YError 66 "No connection
    // created to db, call perform" without one. Not owned by the caller.
    YConnectionBase* GetCurrentConnection() const;
    // Whether the calling thread holds a lease on this instance.
    bool HasCurrentConnection() const;

    // The instance lock.
    const Thread::YReadWriteMutex& GetLock() const { return m_lock; }

    // Emitted once for each connection the pool creates, on the leasing
    // thread with the pool lock held, before the connection is used.
    Signal::YSignal<void(YConnectionBase*)> m_connectionCreated;
    // Emitted after an engine commit of any connection of this instance.
    Signal::YSignal<void(YTransactionBase*)> m_transactionCommitted;

    // Empties the database.
    virtual void Truncate() = 0;

protected:
    // For engines whose prototype needs the finished base: SetPrototype and
    // RegisterInstance(this) follow in the engine's constructor.
    YInstanceBase();
    void SetPrototype(boost::shared_ptr<YConnectionBase> prototype);
    // The destructor's work, for an engine that must run it before its own
    // members go; running it again does nothing.
    void Shutdown();

    // Prepares a new duplicate before its first use, under the pool lock.
    virtual void InitializeConnection(boost::shared_ptr<YConnectionBase> connection);

    ThreadContext* GetThreadContext() const;

    const boost::shared_ptr<YConnectionBase>& GetPrototype() const { return m_prototype; }
    const Thread::YMutex& GetPoolMutex() const { return m_mutex; }

private:
    mutable Thread::YThreadData<ThreadContext> m_threadContext;
    std::atomic<unsigned int> m_maxCachedConnections;
    unsigned int m_maxCachedStatements;
    std::atomic<unsigned long long> m_statementPruneNs;
    std::atomic<unsigned long long> m_busyLimitNs;
    Thread::YMutex m_mutex;
    Thread::YReadWriteMutex m_lock;
    Container::YSequenceContainer<boost::shared_ptr<YConnectionBase>,
                                  std::list<boost::shared_ptr<YConnectionBase>>>
        m_freeConnections;
    Container::YSet<boost::shared_ptr<YConnectionBase>> m_usedConnections;
    boost::shared_ptr<YConnectionBase> m_prototype;
    bool m_shutDown;
};

} // namespace Db
} // namespace Zyn
