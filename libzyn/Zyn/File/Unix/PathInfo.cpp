/*
 * Gathers what the system reports about one path into a PathInfo. GetFileInfo can first compare
 * the spelling with the parent's listing, then fills the record from a single stat call. Failures
 * come back as the record built by NotFound, and a YError raised on the way is turned into that
 * same answer, so callers look at errorCode and exists instead of catching.
 */
#include <sys/stat.h>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/File/Attributes.h"
#include "Zyn/File/CompoundOperations.h"
#include "Zyn/File/Enumerate.h"
#include "Zyn/File/Unix/Linux/FileServices.h"
#include "Zyn/Match/Descriptor.h"

namespace Zyn
{
namespace File
{
namespace
{
PathInfo NotFound()
{
    PathInfo info;
    info.errorCode = ZYNERR_NOT_FOUND;
    return info;
}

// Whether the parent's listing holds the path's last component with exactly
// its bytes.
bool IsListedExactly(const YPath& path)
{
    // A file system that ignores case finds README under the name readme, so a successful stat
    // can't settle the spelling; comparing the listed names can.
    const YString name = YPath::GetFileFromPath(path.AsUnixPath(), "/");
    const Match::Descriptor everything(Match::MATCH_NONE, YString(), true);
    for (const DirEntry& entry : QueryFiles(path.GetParent(), everything, false))
    {
        if (YPath::GetFileFromPath(entry.path.AsUnixPath(), "/") == name)
            return true;
    }
    return false;
}
} // namespace

PathInfo GetFileInfo(const YPath& path, bool caseExact)
{
    try
    {
        if (caseExact && !IsListedExactly(path))
            return NotFound();
        struct stat status;
        long long birth = 0;
        if (Linux::StatWithBirthTime(path.AsUnixPath().c_str(), status, birth) != 0)
            return NotFound();

        PathInfo info;
        info.exists = true;
        info.modificationTime = static_cast<unsigned long long>(status.st_mtim.tv_sec);
        info.changeTime = static_cast<unsigned long long>(status.st_ctim.tv_sec);
        info.accessTime = static_cast<unsigned long long>(status.st_atim.tv_sec);
        info.creationTime = static_cast<unsigned long long>(birth);
        // info.size is handed over here because no other line in this function sets it.
        info.attributes = NormalizeAttributes(path, status, info.size);
        info.inode = static_cast<unsigned long long>(status.st_ino);
        info.volumeId = static_cast<unsigned long long>(status.st_dev);
        return info;
    }
    catch (const Exception::YError&)
    {
        return NotFound();
    }
}
} // namespace File
} // namespace Zyn
