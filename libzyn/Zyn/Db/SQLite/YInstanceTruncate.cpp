#include "Zyn/Db/SQLite/YInstance.h"

#include "Zyn/Exception/YError.h"

namespace Zyn
{
namespace Db
{
namespace SQLite
{

void YInstance::Truncate()
{
    // Completed once the file operations (delete, rename with its fallback)
    // are in the library.
    throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 510, ZYNERR_NOT_SUPPORTED,
                                __LINE__, "libzyn/Zyn/Db/SQLite/YInstanceTruncate", "Truncate",
                                "Truncating needs the file layer, which this build lacks");
}

} // namespace SQLite
} // namespace Db
} // namespace Zyn
