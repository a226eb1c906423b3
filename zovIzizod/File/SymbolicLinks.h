#pragma once

#include "Zyn/File/YPath.h"
#include "Zyn/String/YString.h"

namespace Backup
{
namespace File
{

// The text stored in the symbolic link at path, exact bytes at full length.
// Raises the errno error "Cannot read symbolic link " + path (EINVAL when
// path is no link).
Zyn::YString ReadSymbolicLink(const Zyn::File::YPath& path);
// The same for the link name holds in an open directory (an empty name with
// a link's own O_PATH descriptor reads that link); path names it in errors.
Zyn::YString ReadSymbolicLinkAt(int directory, const Zyn::YString& name,
                                const Zyn::File::YPath& path);

// Owner and group of the symbolic link itself (lchown), for a restored link.
void SetSymbolicLinkOwner(const Zyn::File::YPath& path, unsigned int userId, unsigned int groupId);
// Access and modification times (nanoseconds since 1970) of the link itself
// (utimensat with AT_SYMLINK_NOFOLLOW).
void SetSymbolicLinkTime(const Zyn::File::YPath& path, long long accessTime,
                         long long modificationTime);

} // namespace File
} // namespace Backup
