/*
 * Supplies desktop-level file operations on Linux, mostly by handing them to plain file
 * operations: a move goes to Move and a birth time comes from StatWithBirthTime. An alias lookup
 * ends in an error for each path, which GetAliasInfo turns into a false result.
 */
#include "Zyn/File/DesktopFileServices.h"

#include <sys/stat.h>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/File/CompoundOperations.h"
#include "Zyn/File/FileError.h"
#include "Zyn/File/Unix/Linux/FileServices.h"

namespace Zyn
{
namespace File
{
namespace
{
const char* const s_file = "libzyn/Zyn/File/Unix/Linux/DesktopFileServices";

[[noreturn]] void RaiseAliasError(unsigned int code, unsigned int line)
{
    Detail::RaiseCode(code, Detail::kLogZynExc, Detail::ErrorSite{s_file, "GetAliasTarget", line});
}
} // namespace

YPath GetAliasTarget(const YPath& path)
{
    // The item is looked up as the desktop would: through every link.
    struct stat status;
    // A missing item and a directory share one error code; another item that exists gets
    // ZYNERR_NOT_SUPPORTED below.
    if (::stat(path.AsUnixPath().c_str(), &status) != 0 || S_ISDIR(status.st_mode))
        RaiseAliasError(ZYNERR_FILE_OPEN, __LINE__);
    RaiseAliasError(ZYNERR_NOT_SUPPORTED, __LINE__);
}

bool GetAliasInfo(const YPath& path, YPath& target, YPath& resolved, bool* resolvedOk)
{
    YPath found{YString()};
    try
    {
        found = GetAliasTarget(path);
    }
    catch (const Exception::YError&)
    {
        // The output arguments are untouched here, so callers must test the result before using
        // them.
        return false;
    }
    target = found;
    Detail::ResolveOrKeep(found, found, resolved, resolvedOk);
    return true;
}

bool IsPackage(const YPath& /*path*/)
{
    return false;
}

void ShellMove(const YPath& source, YPath& destination, bool unique, bool removeOnFailure)
{
    Move(source, destination, unique, removeOnFailure);
}

long long GetBirthTime(const YPath& path)
{
    struct stat status;
    long long birth = 0;
    // The call returns its error, so errno is not consulted. It does not follow a final symbolic
    // link: the time is the link's own.
    const int error = Linux::StatWithBirthTime(path.AsUnixPath().c_str(), status, birth);
    if (error != 0)
        Detail::RaiseErrno(error, Detail::kLogZynExc,
                           Detail::ErrorSite{s_file, "GetBirthTime", __LINE__},
                           "Failed to stat " + path.AsUnixPath());
    return birth;
}
} // namespace File
} // namespace Zyn
