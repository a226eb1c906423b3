#include "Zyn/Db/SQLite/YInstance.h"

#include <utility>

#include <boost/make_shared.hpp>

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
    RegisterInstance(this);
}

YInstance::~YInstance()
{
    // Connections go before the comparators they were given.
    Shutdown();
}

void YInstance::InitializeConnection(boost::shared_ptr<YConnectionBase> connection)
{
    Thread::YMutex::YLock lock = GetPoolMutex().Lock();
    YConnection* sqlite = static_cast<YConnection*>(connection.get());
    for (const FunctionInfo& info : m_functions)
        sqlite->AddFunction(info.name, info.argumentCount, info.function, info.userData);
    for (const CollationInfo& info : m_collations)
        sqlite->AddCollation(info.name, info.comparator.get());
}

void YInstance::RegisterFunction(const Zyn::YString& name, unsigned int argumentCount,
                                 void (*function)(sqlite3_context*, int, sqlite3_value**),
                                 void* userData)
{
    Thread::YReadWriteMutex::YLock instanceLock = GetLock().WriteLock();
    Thread::YMutex::YLock poolLock = GetPoolMutex().Lock();
    ResetConnections();
    static_cast<YConnection*>(GetPrototype().get())
        ->AddFunction(name, argumentCount, function, userData);
    m_functions.push_back(FunctionInfo{name, argumentCount, function, userData});
}

void YInstance::RegisterCollation(const Zyn::YString& name,
                                  boost::shared_ptr<Zyn::String::IComparator> comparator)
{
    Thread::YReadWriteMutex::YLock instanceLock = GetLock().WriteLock();
    Thread::YMutex::YLock poolLock = GetPoolMutex().Lock();
    ResetConnections();
    static_cast<YConnection*>(GetPrototype().get())->AddCollation(name, comparator.get());
    m_collations.push_back(CollationInfo{name, std::move(comparator)});
}

} // namespace SQLite
} // namespace Db
} // namespace Zyn
