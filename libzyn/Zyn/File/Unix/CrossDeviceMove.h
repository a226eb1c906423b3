#pragma once

#include "Zyn/File/YPath.h"

namespace Zyn
{
namespace File
{
namespace Detail
{

// Moves source to destination on another file system: copies it (a regular
// file, link, special file or a whole directory tree, with mode, owner and
// times), syncs the copy, then removes the source. Never follows a link and
// never goes through a shell. The destination must not exist; on a failure
// what was copied is removed, the source stays and the error (with its cause)
// is raised.
void MoveAcrossDevices(const YPath& source, const YPath& destination);

// Removes the entry name in the directory dirFd (AT_FDCWD for a path) and,
// for a directory, everything below it, working from open directory
// descriptors so that a directory swapped for a link is never followed.
// Returns 0 or the errno of the first failure.
int RemoveTreeAt(int dirFd, const char* name);

} // namespace Detail
} // namespace File
} // namespace Zyn
