/*
 * Answers whether a directory stands at a path from one status lookup, turning an empty path or a
 * raised YError into false.
 */
#include "zovIzizod/File/Directory.h"

#include "Zyn/Exception/YError.h"
#include "zovIzizod/File/FileStatus.h"

namespace Backup
{
namespace File
{

bool DoesDirExist(const Zyn::File::YPath& path)
{
    if (path.IsEmpty())
        return false;
    try
    {
        return GetFileStatus(path).kind == FILE_KIND_DIRECTORY;
    }
    catch (const Zyn::Exception::YError&)
    {
        return false;
    }
}

} // namespace File
} // namespace Backup
