#include "Zyn/Db/SQLite/Memory.h"

#include <sqlite3.h>

namespace Zyn
{
namespace Db
{
namespace SQLite
{

long long MemoryHighWater(bool reset)
{
    return sqlite3_memory_highwater(reset ? 1 : 0);
}

long long MemoryUsed()
{
    return sqlite3_memory_used();
}

} // namespace SQLite
} // namespace Db
} // namespace Zyn
