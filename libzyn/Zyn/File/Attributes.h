#pragma once

#include <sys/stat.h>

#include "Zyn/File/YPath.h"
#include "Zyn/Time/YUtc.h"
#include "Zyn/Util/YUnxHandle.h"

namespace Zyn
{
namespace File
{

// Framework attribute bits describing a path.
constexpr unsigned int ATTRIBUTE_READ_ONLY = 0x001;     // owner-write bit clear
constexpr unsigned int ATTRIBUTE_HIDDEN = 0x002;        // never set on this platform
constexpr unsigned int ATTRIBUTE_SYMBOLIC_LINK = 0x008; // the path is a link
constexpr unsigned int ATTRIBUTE_DIRECTORY = 0x010;     // a directory (never a link to one)
constexpr unsigned int ATTRIBUTE_ARCHIVE = 0x020;       // SetAttributes: touch the mtime
constexpr unsigned int ATTRIBUTE_MOUNT_POINT = 0x200;   // other device than its parent
constexpr unsigned int ATTRIBUTE_HARD_LINKED = 0x400;   // not a directory, two or more links
constexpr unsigned int ATTRIBUTE_SPECIAL = 0x800;       // device, FIFO, socket
// A path that cannot be examined.
constexpr unsigned int INVALID_ATTRIBUTES = 0xFFFFFFFF;

// The attributes of the path whose lstat record is given, and its size (0
// for directories and symbolic links) in size. The mount-point test reads the
// status of the path without its last component. Never raises.
unsigned int NormalizeAttributes(const YPath& path, const struct stat& status,
                                 unsigned long long& size);
// As above with the parent's device number already known (directory
// enumeration reads it once per directory). Never raises.
unsigned int NormalizeAttributes(const struct stat& status, unsigned long long parentDevice,
                                 unsigned long long& size);
// Stat(path) then NormalizeAttributes. Raises "Failed to stat " + path.
unsigned int GetAttributes(const YPath& path);
// INVALID_ATTRIBUTES when the path cannot be examined; never raises.
unsigned int GetAttributesNoException(const YPath& path);
// Applies ATTRIBUTE_READ_ONLY (clears or sets the owner-write bit) and
// ATTRIBUTE_ARCHIVE (modification time set to now); other bits are ignored.
// A symbolic link is left alone: chmod would act on its target.
void SetAttributes(const YPath& path, unsigned int attributes);
// st_mode of the path itself (type and permission bits).
unsigned int GetModeFlags(const YPath& path);
// Writes permission bits from a mode word as GetModeFlags gives it; a mode of
// a symbolic link does nothing. Raises "Failed to set mode flags on file: ".
void SetModeFlags(const YPath& path, unsigned int mode);
// Whether names on the path's file system compare with case: false on
// vfat/exfat and in ext4 case-folded directories; false when unknown.
bool IsPathCaseSensitive(const YPath& path);
// st_nlink > 1, for any file type.
bool IsHardLink(const YPath& path);
// A copy of the path: names are never case-changed here.
YPath NormalizePathCase(const YPath& path);

// Whether the path itself can be examined (a dangling link exists). Never raises.
bool DoesFileExist(const YPath& path);
// Kind tests on the path itself; they raise what GetAttributes raises, so
// they are not existence tests. A link to a directory is a link and a file.
bool IsSymbolicLink(const YPath& path);
bool IsDir(const YPath& path);
bool IsFile(const YPath& path);
bool IsMountPoint(const YPath& path);

// Times in whole seconds since 1970 (fractions dropped when read, 0 when
// written).
Zyn::Time::YUtc GetATime(const YPath& path);
Zyn::Time::YUtc GetMTime(const YPath& path);
// The birth time, or the status-change time where the file system keeps none.
Zyn::Time::YUtc GetCTime(const YPath& path);
// Access, creation (as GetCTime) and modification time from one status read,
// through the pointers that are not null.
void GetTimes(const YPath& path, Zyn::Time::YUtc* aTime, Zyn::Time::YUtc* cTime,
              Zyn::Time::YUtc* mTime);
// Set one time and keep the other. The path's final symbolic link is
// followed. A failure raises ZYNERR_FILE_STAT (109).
void SetATime(const YPath& path, const Zyn::Time::YUtc& time);
void SetMTime(const YPath& path, const Zyn::Time::YUtc& time);
// Reads the status (a missing path raises) and changes nothing: neither the
// creation nor the status-change time can be set.
void SetCTime(const YPath& path, const Zyn::Time::YUtc& time);

// The open file's access, status-change and modification times.
void GetTimes(const Zyn::Util::YUnxHandle& handle, Zyn::Time::YUtc* aTime, Zyn::Time::YUtc* cTime,
              Zyn::Time::YUtc* mTime);
// As the path forms; the time kept is taken from the open file's status and
// the times are written to the path.
void SetATime(const Zyn::Util::YUnxHandle& handle, const YPath& path, const Zyn::Time::YUtc& time);
void SetMTime(const Zyn::Util::YUnxHandle& handle, const YPath& path, const Zyn::Time::YUtc& time);
void SetCTime(const Zyn::Util::YUnxHandle& handle, const YPath& path, const Zyn::Time::YUtc& time);

} // namespace File
} // namespace Zyn
