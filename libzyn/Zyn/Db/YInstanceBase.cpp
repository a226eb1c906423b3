/*
 * Lends pooled database connections to threads and takes them back. GetConnection picks a
 * connection and wraps it in a ConnectionScope, which records it in the calling thread's context;
 * further scopes on that thread only raise the depth, and the scope that brings it back to zero
 * calls PutConnection. A connection moves between the idle list and the leased set under the pool
 * lock. Retiring one that is leased only marks it, and the mark is acted on when it is returned or
 * next picked.
 */
#include "Zyn/Db/YInstanceBase.h"

#include <utility>

#include "Zyn/Db/DbError.h"
#include "Zyn/Db/InstanceRegistry.h"
#include "Zyn/Db/YConnectionBase.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/Debug/Debug.h"

namespace Zyn
{
namespace Db
{

namespace
{

const char* const s_file = "libzyn/Zyn/Db/YInstanceBase";
// The ULL operand comes first so that the whole product, 300,000,000,000, is computed in 64 bits;
// it would not fit in 32.
const unsigned long long s_defaultPruneNs = 5ULL * 60 * 1000 * 1000 * 1000;
const unsigned long long s_defaultBusyLimitNs = 60ULL * 1000 * 1000 * 1000;

} // namespace

// The lock on the weak pointer gives null when no shared_ptr owns the instance; the scope then
// does not keep it alive.
YInstanceBase::ConnectionScope::ConnectionScope(YInstanceBase* instance,
                                                boost::shared_ptr<YConnectionBase> connection)
    : Util::YChildOf<YInstanceBase>(instance)
    , m_connection(std::move(connection))
    , m_instance(instance->weak_from_this().lock())
{
    ThreadContext* context = instance->GetThreadContext();
    if (context->depth != 0)
    {
        ++context->depth;
        return;
    }
    context->connection = m_connection;
    context->depth = 1;
}

// With two nested scopes the depth goes from 2 to 1 and nothing is returned, then from 1 to 0 and
// the connection goes back. m_instance is released only after this body, so an instance it owns
// outlives the return.
YInstanceBase::ConnectionScope::~ConnectionScope()
{
    if (!m_connection)
        return;
    try
    {
        ThreadContext* context = GetParent()->GetThreadContext();
        if (context->depth != 0 && --context->depth == 0)
        {
            // The thread's own reference goes first; otherwise it would keep a retired connection
            // open after PutConnection lets go of it.
            context->connection.reset();
            GetParent()->PutConnection(std::move(m_connection));
        }
    }
    catch (const std::exception&)
    {
        // The connection is not returned; it closes when its last holder goes.
    }
    m_connection.reset();
}

// Both containers are built on m_mutex, so m_mutex has to be declared before them in the class.
YInstanceBase::YInstanceBase()
    : m_threadContext()
    , m_maxCachedConnections(10)
    , m_maxCachedStatements(100)
    , m_statementPruneNs(s_defaultPruneNs)
    , m_busyLimitNs(s_defaultBusyLimitNs)
    , m_mutex()
    , m_lock()
    , m_freeConnections(m_mutex)
    , m_usedConnections(m_mutex)
    , m_shutDown(false)
{
    m_freeConnections.Initialize();
}

YInstanceBase::YInstanceBase(boost::shared_ptr<YConnectionBase> prototype)
    : YInstanceBase()
{
    SetPrototype(std::move(prototype));
    RegisterInstance(this);
}

YInstanceBase::~YInstanceBase()
{
    Shutdown();
}

void YInstanceBase::Shutdown()
{
    if (m_shutDown)
        return;
    m_shutDown = true;
    // Leaving the registry comes first, so the instance is no longer listed there while its pool
    // is being emptied.
    DeRegisterInstance(this);
    {
        Thread::YReadWriteMutex::YLock lock = m_lock.WriteLock();
        ResetConnections();
    }
    m_prototype.reset();
}

void YInstanceBase::SetPrototype(boost::shared_ptr<YConnectionBase> prototype)
{
    m_prototype = std::move(prototype);
}

// Callers use the result without a null check, so a thread's first call must already yield a
// context, with depth 0.
YInstanceBase::ThreadContext* YInstanceBase::GetThreadContext() const
{
    return m_threadContext.GetThreadSpecificData(true);
}

// A nested lease returns before the pool lock is taken. Each return constructs the scope directly
// in the caller's storage, as a scope can be neither copied nor moved.
YInstanceBase::ConnectionScope YInstanceBase::GetConnection()
{
    ThreadContext* context = GetThreadContext();
    if (context->depth != 0)
        return ConnectionScope(this, context->connection);

    Thread::YMutex::YLock lock = m_mutex.Lock();
    for (;;)
    {
        if (m_freeConnections.IsEmpty())
        {
            boost::shared_ptr<YConnectionBase> connection = m_prototype->Duplicate();
            InitializeConnection(connection);
            m_connectionCreated(connection.get());
            // Added only after preparation and the signal have succeeded, so an exception from
            // either leaves no entry in the leased set.
            m_usedConnections.Add(connection);
            return ConnectionScope(this, std::move(connection));
        }
        // Returns push at the front and this takes from the back: if A comes back before B, A is
        // lent first.
        boost::shared_ptr<YConnectionBase> connection = m_freeConnections.PopBack();
        if (!connection->IsMarkedForDeletion())
        {
            m_usedConnections.Add(connection);
            return ConnectionScope(this, std::move(connection));
        }
        // A retired connection closes here as its last reference goes.
    }
}

void YInstanceBase::PutConnection(boost::shared_ptr<YConnectionBase>&& connection)
{
    Thread::YMutex::YLock lock = m_mutex.Lock();
    // Declared after the lock and so destroyed before it is released: a marked connection with no
    // other holder closes under the pool lock.
    boost::shared_ptr<YConnectionBase> returned(std::move(connection));
    if (!returned->IsMarkedForDeletion())
        m_freeConnections.PushFront(returned);
    m_usedConnections.Remove(returned);
}

void YInstanceBase::ResetConnections()
{
    // One lock spans both steps. Without it a connection could be returned after the idle list was
    // cleared and before the marking, and stay in the pool unmarked.
    Thread::YMutex::YLock lock = m_mutex.Lock();
    m_freeConnections.Clear();
    m_usedConnections.ForEach([](const boost::shared_ptr<YConnectionBase>& connection) {
        connection->MarkForDeletion();
    });
}

void YInstanceBase::SetMaxCachedConnections(unsigned int n)
{
    m_maxCachedConnections = n;
    Thread::YMutex::YLock lock = m_mutex.Lock();
    m_freeConnections.Clear();
}

void YInstanceBase::SetMaxCachedStatements(unsigned int n)
{
    // Held over both passes, so a connection returned in between cannot slip past them.
    Thread::YMutex::YLock lock = m_mutex.Lock();
    auto apply = [n](const boost::shared_ptr<YConnectionBase>& connection) {
        connection->SetMaxCachedStatements(n);
    };
    m_freeConnections.ForEach(apply);
    m_usedConnections.ForEach(apply);
}

unsigned int YInstanceBase::GetFreeConnectionCount() const
{
    return m_freeConnections.GetSize();
}

unsigned int YInstanceBase::GetUsedConnectionCount() const
{
    return m_usedConnections.GetSize();
}

void YInstanceBase::SetStatementPruneInterval(const Time::YDuration& interval)
{
    m_statementPruneNs = interval.AsNanoseconds();
}

Time::YDuration YInstanceBase::GetStatementPruneInterval() const
{
    return Time::YDuration(m_statementPruneNs.load());
}

void YInstanceBase::SetBusyTimeLimit(const Time::YDuration& limit)
{
    m_busyLimitNs = limit.AsNanoseconds();
}

Time::YDuration YInstanceBase::GetBusyTimeLimit() const
{
    // Relaxed order is enough because the limit is a lone value that publishes no other data.
    return Time::YDuration(m_busyLimitNs.load(std::memory_order_relaxed));
}

YConnectionBase* YInstanceBase::GetCurrentConnection() const
{
    ThreadContext* context = GetThreadContext();
    if (context->depth == 0)
    {
        Debug::EnterDebugger();
        throw MakeDbError(LOG_CRITICAL, ZYNERR_NOT_FOUND, s_file, __LINE__, "GetCurrentConnection",
                          "No connection created to db, call perform");
    }
    // The context's reference keeps this pointer valid until the thread's outermost scope ends.
    return context->connection.get();
}

bool YInstanceBase::HasCurrentConnection() const
{
    return GetThreadContext()->depth != 0;
}

void YInstanceBase::InitializeConnection(boost::shared_ptr<YConnectionBase> /*connection*/) {}

} // namespace Db
} // namespace Zyn
