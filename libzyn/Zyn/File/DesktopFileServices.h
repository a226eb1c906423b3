#pragma once

#include "Zyn/File/YPath.h"

namespace Zyn
{
namespace File
{
// Desktop file services. This system keeps no alias files and no packages:
// every path is answered as the plain file or directory it is.

// The item an alias file refers to. A path that cannot be examined, or that
// names a directory, raises ZYNERR_FILE_OPEN (27); any other item is not an
// alias and raises ZYNERR_NOT_SUPPORTED (86).
YPath GetAliasTarget(const YPath& path);

// Whether the path is an alias whose target could be found; target, resolved
// and *resolvedOk are only written when it is. Never raises.
bool GetAliasInfo(const YPath& path, YPath& target, YPath& resolved, bool* resolvedOk);

// Whether the directory is a package shown as one item. Always false here.
// Never raises.
bool IsPackage(const YPath& path);

// Move (CompoundOperations.h) under its desktop name, with the same
// arguments and the same write-back of a unique destination.
void ShellMove(const YPath& source, YPath& destination, bool unique, bool removeOnFailure);

// The path's own creation time (a final symbolic link is not followed) in
// whole seconds since 1970-01-01 UTC; 0 where the file system keeps none.
// Raises what Stat raises for a path that cannot be examined.
long long GetBirthTime(const YPath& path);

// The file-system path that the path's text spells as a URL: a "file" URL
// with an empty or "localhost" host, or a URL reference without scheme, gives
// its percent-decoded path (query and fragment dropped). Any other text, a
// malformed escape, an escaped zero byte, or a result of 8192 bytes or more
// gives an empty path. Raises ZYNERR_UNEXPECTED_OS_ERROR (111) only for a text
// of 4 GiB or more.
YPath GetFileSystemRepresentation(const YPath& path);
} // namespace File
} // namespace Zyn
