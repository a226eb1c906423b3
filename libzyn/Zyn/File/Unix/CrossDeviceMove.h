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
// times), syncs the copy, then removes from the source exactly what was
// copied. Never follows a link and never goes through a shell.
//
// An existing destination raises ZYNERR_FILE_EXISTS (33) and a source tree
// that holds a mount point ZYNERR_INVALID_PARAM (58), both before anything is
// copied. A failed copy removes what this call made (by device and inode,
// never another process's entries), keeps the source and raises the error
// with its cause. A source entry that appeared or changed during the copy
// (a new file, a file written to or renamed over) stays in the source, the
// destination complete, and ZYNERR_DIR_DELETE_NOT_EMPTY (25) names the first.
void MoveAcrossDevices(const YPath& source, const YPath& destination);

} // namespace Detail
} // namespace File
} // namespace Zyn
