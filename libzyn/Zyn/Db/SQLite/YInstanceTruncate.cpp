#include "Zyn/Db/SQLite/YInstance.h"

#include "Zyn/Db/DbError.h"
#include "Zyn/Db/SQLite/DatabaseFiles.h"
#include "Zyn/Db/SQLite/YConnection.h"
#include "Zyn/Thread/Thread.h"
#include "Zyn/Util/YScope.h"

namespace Zyn
{
namespace Db
{
namespace SQLite
{

void YInstance::Truncate()
{
    if (HasCurrentConnection())
        throw MakeDbError(LOG_CRITICAL, ZYNERR_INVALID_PARAM,
                          "libzyn/Zyn/Db/SQLite/YInstanceTruncate", __LINE__, "Truncate",
                          "Cannot truncate while holding a connection");

    // No unit of work runs from here on.
    Thread::YReadWriteMutex::YLock instanceLock = GetLock().WriteLock();
    // Every connection must be closed before the files go: leases held outside
    // units of work are waited for.
    Thread::YMutex::YLock poolLock;
    for (;;)
    {
        poolLock = GetPoolMutex().Lock();
        ResetConnections();
        if (GetUsedConnectionCount() == 0)
            break;
        poolLock.Release();
        Thread::Poll();
    }

    YConnectionBase* prototype = GetPrototype().get();
    prototype->Deinitialize();
    Util::YScope reopen([prototype]() { prototype->Initialize(); });
    RemoveDatabaseFiles(m_path);
    // A failure to reopen after a successful removal reaches the caller.
    reopen.Release();
}

} // namespace SQLite
} // namespace Db
} // namespace Zyn
