#pragma once

#include <vector>

#include "Zyn/File/YPath.h"

namespace Zyn
{
namespace File
{

// Steps that change the file-system tree. No state; any thread. Each tests
// and acts in separate system calls, so a concurrent change can make the
// action fail or succeed as the system decides.

// Removes the path (a symbolic link itself, never its target); a missing
// path succeeds quietly. A directory fails with the mapped errno.
void DeleteFile(const YPath& path);
// Creates one directory (0755 less the creation mask); an existing directory
// is accepted, anything else there raises ZYNERR_FILE_EXISTS (33).
void MakeDir(const YPath& path);
// Creates every missing directory of the path; includeLast makes the path
// itself a directory too. An existing non-directory raises 33.
void CreatePath(const YPath& path, bool includeLast);
// As CreatePath, one mkdir per missing directory, and appends to made the
// directories this call created itself, outermost first: a mkdir that finds
// EEXIST met another's directory (a link to a directory counts), which is
// never recorded. Directories made before a failure stay in made, so that
// the caller can remove them.
void CreatePath(const YPath& path, bool includeLast, std::vector<YPath>& made);
// Renames source to destination; an existing destination raises
// ZYNERR_FILE_EXISTS (33) and nothing moves, also when another process creates
// it during the call (the destination is never replaced). Across file systems
// the source is copied (data, mode, owner, times; a tree for a directory),
// synced and then removed as copied: a failure of the copy removes what it
// made and keeps the source, an entry that appeared or changed in the source
// meanwhile stays there and raises ZYNERR_DIR_DELETE_NOT_EMPTY (25), a source
// tree with a mount point in it raises ZYNERR_INVALID_PARAM (58) first.
void Rename(const YPath& source, const YPath& destination);
// Creates a symbolic link at link storing target's text unchanged; the flag
// has no effect here.
void CreateSymbolicLink(const YPath& link, const YPath& target, bool directory = false);
// The text stored in a symbolic link, read at its full length; a path that is
// not a link gives the path itself.
YPath GetSymbolicLinkTarget(const YPath& path);
// The canonical absolute form of an existing path: a leading "~" expanded to
// the home directory, every link, "." and ".." resolved. Raises "Failed to
// resolve path " + the expanded text.
YPath GetResolvedPath(const YPath& path);
// There is no Trash on this platform: raises ZYNERR_FILE_DELETE (77).
void MoveToTrash(const YPath& path);

} // namespace File
} // namespace Zyn
