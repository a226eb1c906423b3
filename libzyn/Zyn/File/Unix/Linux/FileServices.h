#pragma once

#include <sys/stat.h>

namespace Zyn
{
namespace File
{
namespace Linux
{

// The Linux forms of the file services the file layer needs. Each returns 0
// on success or an errno value; none raises.

// An exclusive lock on the open file that lasts until the descriptor is
// closed, without waiting: EWOULDBLOCK when another open file holds it.
int TakeExclusiveLock(int descriptor);
// Asks the system to drop the file's cached data.
int DropCachedData(int descriptor);
// The size in bytes of an open block device.
int GetBlockDeviceSize(int descriptor, unsigned long long& size);
// The birth time in whole seconds of the path itself (0 where the file
// system keeps none), with its lstat record in status from the same call.
int StatWithBirthTime(const char* path, struct stat& status, long long& birthSeconds);
// Whether names on the path's file system compare with case: vfat and
// exfat do not, nor an ext4 case-folded directory. Unknown gives false.
bool IsCaseSensitive(const char* path);

} // namespace Linux
} // namespace File
} // namespace Zyn
