/*
 * Keeps the SQL functions and collations of one database file the same on its connections. A
 * registration goes to the prototype first and then into a list, and InitializeConnection replays
 * the lists on a connection it is given. Registrations take the instance lock before the pool
 * lock, the order Truncate uses too.
 */
#include "Zyn/Db/SQLite/YInstance.h"

#include <utility>

#include <boost/make_shared.hpp>

#include "Zyn/Db/DbError.h"
#include "Zyn/Db/InstanceRegistry.h"
#include "Zyn/Db/SQLite/YConnection.h"
#include "Zyn/String/IComparator.h"

namespace Zyn
{
namespace Db
{
namespace SQLite
{

YInstance::YInstance(Zyn::File::YPath path)
    : YInstanceBase()
    , m_path(std::move(path))
{
    OpenPrototype();
}

YInstance::YInstance(Zyn::File::YPath path, const Time::YDuration& busyTimeLimit)
    : YInstanceBase()
    , m_path(std::move(path))
{
    SetBusyTimeLimit(busyTimeLimit);
    OpenPrototype();
}

void YInstance::OpenPrototype()
{
    // The prototype reads the finished base (cache sizes, busy limit).
    SetPrototype(boost::make_shared<YConnection>(this, m_path));
    // Comes last, so an instance whose prototype failed to open is not registered.
    RegisterInstance(this);
}

YInstance::~YInstance()
{
    // Connections go before the comparators they were given.
    Shutdown();
}

void YInstance::InitializeConnection(boost::shared_ptr<YConnectionBase> connection)
{
    // The pool lock keeps a registration from changing the lists while they are walked.
    Thread::YMutex::YLock lock = GetPoolMutex().Lock();
    YConnection* sqlite = static_cast<YConnection*>(connection.get());
    // Replayed in order of registration: where a name and argument count occur twice, the later
    // function replaces the earlier, as it did on the prototype.
    for (const FunctionInfo& info : m_functions)
        sqlite->AddFunction(info.name, info.argumentCount, info.function, info.userData);
    for (const CollationInfo& info : m_collations)
        sqlite->AddCollation(info.name, info.comparator.get());
}

void YInstance::RefuseWhileLeased(const char* function, unsigned int line) const
{
    // The registration waits for every unit of work to end, the caller's own
    // included.
    if (HasCurrentConnection())
        throw MakeDbError(
            LOG_CRITICAL, ZYNERR_INVALID_PARAM, "libzyn/Zyn/Db/SQLite/YInstance", line, function,
            YString("Cannot register while holding a connection of ") + m_path.AsUnixPath());
}

void YInstance::RegisterFunction(const Zyn::YString& name, unsigned int argumentCount,
                                 void (*function)(sqlite3_context*, int, sqlite3_value**),
                                 void* userData)
{
    // Must precede the locks: the write lock below would wait for the caller's own unit of work.
    RefuseWhileLeased("RegisterFunction", __LINE__);
    Thread::YReadWriteMutex::YLock instanceLock = GetLock().WriteLock();
    Thread::YMutex::YLock poolLock = GetPoolMutex().Lock();
    // Connections made earlier lack the function, so they are retired before it becomes available.
    ResetConnections();
    static_cast<YConnection*>(GetPrototype().get())
        ->AddFunction(name, argumentCount, function, userData);
    // Reached only if the prototype accepted the function, so a refused one is not replayed on
    // later connections.
    m_functions.push_back(FunctionInfo{name, argumentCount, function, userData});
}

void YInstance::RegisterCollation(const Zyn::YString& name,
                                  boost::shared_ptr<Zyn::String::IComparator> comparator)
{
    RefuseWhileLeased("RegisterCollation", __LINE__);
    Thread::YReadWriteMutex::YLock instanceLock = GetLock().WriteLock();
    Thread::YMutex::YLock poolLock = GetPoolMutex().Lock();
    ResetConnections();
    // SQLite gets only the raw pointer. The list entry below holds the owning reference, and get()
    // must run before the move empties it.
    static_cast<YConnection*>(GetPrototype().get())->AddCollation(name, comparator.get());
    m_collations.push_back(CollationInfo{name, std::move(comparator)});
}

} // namespace SQLite
} // namespace Db
} // namespace Zyn
