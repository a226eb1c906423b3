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

// Makes room for an entry about to take name in directory by a rename: an
// empty directory standing there is removed (a file, link or special file is
// left for the rename to replace). A non-empty directory raises
// ZYNERR_FILE_EXISTS (33) naming shown and is kept.
void PrepareRestoreReplace(int directory, const Zyn::YString& name, const Zyn::YString& shown);
// Raises as PrepareRestoreReplace does when a non-empty directory stands at
// name, and changes nothing.
void CheckRestoreReplace(int directory, const Zyn::YString& name, const Zyn::YString& shown);

// Temporary names of entries being restored: a dot, this prefix, the
// restoring process's id, "-" and random hexadecimal digits. Only the names
// with that form are ever swept.
extern const char kRestoreTemporaryPrefix[];
// A fresh temporary name for this process.
Zyn::YString MakeRestoreTemporaryName();
// Removes the temporary names in directory that a restoring process left
// behind when it ended without cleaning up (its process is gone): regular
// files and symbolic links only. Errors are ignored.
void SweepRestoreTemporaryNames(int directory);

// Restores a symbolic link: made with target (stored as its bytes, never
// resolved) under a temporary name in directory, opened O_PATH|O_NOFOLLOW
// and checked to be a link, its owner and times set through that descriptor
// alone, then renamed over name (what stood there stays until then; a
// non-empty directory raises 33). Errors raise the errno error naming shown
// and leave nothing behind.
void RestoreSymbolicLinkAt(int directory, const Zyn::YString& name, const Zyn::YString& target,
                           unsigned int userId, unsigned int groupId, long long time,
                           const Zyn::YString& shown);

} // namespace File
} // namespace Backup
