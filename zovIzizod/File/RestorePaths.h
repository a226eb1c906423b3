#pragma once

#include <vector>

#include "Zyn/String/YString.h"
#include "Zyn/Util/YUnxHandle.h"

namespace Backup
{
namespace File
{

// Where a restore may write, decided through directory descriptors: a path
// is resolved one name at a time, never by its text.

// The names of a "/"-separated path (a leading "/" and nothing else may be
// empty); each must be YJobPath::IsSafeFilesystemName, else YError 58
// naming the path.
std::vector<Zyn::YString> SplitRestoreNames(const Zyn::YString& path);

// Opens the directory that names give below "/" (creating missing ones with
// mode 0700 when create is set; ENOENT otherwise). A symbolic link on the way is followed only when nobody but
// root could have placed it: the link is owned by root and lies in a
// directory owned by root that group and others cannot write. Its target is
// resolved by the same rule (an absolute one from "/", ".." one level up,
// at most 40 links). Any other link, or a file where a directory is due,
// raises the errno error (ELOOP, ENOTDIR) with a text naming the entry.
Zyn::Util::YUnxHandle OpenRestoreDirectoryFromRoot(const std::vector<Zyn::YString>& names,
                                                   const Zyn::YString& shown, bool create = true);

// Opens the directory that names give below root (creating missing ones
// with mode 0700), following no link at all and never leaving root; a link
// or a file on the way raises the errno error with a text naming the entry.
Zyn::Util::YUnxHandle OpenRestoreDirectoryBeneath(int root, const std::vector<Zyn::YString>& names,
                                                  const Zyn::YString& shown, bool create = true);

// Removes what stands at name in directory so that an entry can be made
// there: a file, link, special file or empty directory. A non-empty
// directory raises ZYNERR_FILE_EXISTS (33) naming shown and is kept.
void ClearRestoreEntry(int directory, const Zyn::YString& name, const Zyn::YString& shown);

// Descriptor-relative forms of the link helpers. CreateSymbolicLinkAt
// clears the entry first (ClearRestoreEntry) and stores target as its
// bytes, never resolved. Owner and times apply to the link itself
// (AT_SYMLINK_NOFOLLOW). Each raises the errno error naming shown.
void CreateSymbolicLinkAt(int directory, const Zyn::YString& name, const Zyn::YString& target,
                          const Zyn::YString& shown);
void SetSymbolicLinkOwnerAt(int directory, const Zyn::YString& name, unsigned int userId,
                            unsigned int groupId, const Zyn::YString& shown);
void SetSymbolicLinkTimeAt(int directory, const Zyn::YString& name, long long accessTime,
                           long long modificationTime, const Zyn::YString& shown);

} // namespace File
} // namespace Backup
