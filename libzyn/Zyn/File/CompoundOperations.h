#pragma once

#include <vector>

#include "Zyn/File/YPath.h"
#include "Zyn/Memory/YHeap.h"
#include "Zyn/String/YString.h"
#include "Zyn/Time/YDuration.h"

namespace Zyn
{
namespace File
{
// Operations on whole files and directory trees, built from the primitives.
// None keeps state; any thread. They are sequences of system calls, so
// another process may change the tree between two steps. A path "exists"
// when its own status can be read (a dangling link exists).

// I/O counters of a disk or partition, as the block statistics file gives
// them.
struct BlockDeviceStats
{
    unsigned long long readIos = 0;
    unsigned long long readMerges = 0;
    unsigned long long readSectors = 0;
    Zyn::Time::YDuration readTime;
    unsigned long long writeIos = 0;
    unsigned long long writeMerges = 0;
    unsigned long long writeSectors = 0;
    Zyn::Time::YDuration writeTime;
    unsigned long long inFlight = 0;
    Zyn::Time::YDuration ioTime;
    Zyn::Time::YDuration queueTime;
};

// A path's whole status as one record. A path that was not found has exists
// false, every other field 0 and errorCode ZYNERR_NOT_FOUND (66).
struct PathInfo
{
    bool exists = false;
    unsigned long long modificationTime = 0; // seconds
    unsigned long long changeTime = 0;       // seconds of the last status change
    unsigned long long accessTime = 0;       // seconds
    unsigned long long creationTime = 0;     // seconds; 0 where none is kept
    unsigned long long size = 0;             // 0 for directories and links
    unsigned long long inode = 0;
    unsigned long long volumeId = 0; // the full device number
    unsigned int attributes = 0;
    unsigned int errorCode = 0;
};

// A variant of the path that does not exist yet: the path itself when it is
// free, else "stem (n).ext" (keepExtension) or "name (n)" for the first free
// n from 1. Reserves nothing.
YPath GetUniquePath(const YPath& path, bool keepExtension);

// Whether the path exists and, for a symbolic link, whether the target text
// it stores exists (one level; a relative text against the working
// directory). An error reading the link passes to the caller.
bool DoesLinkedFileExist(const YPath& path);

// For a symbolic link whose target can be read: the stored target text, the
// path with every link resolved (the target text, with *resolvedOk false,
// when that fails) and true. Anything else gives false and leaves the
// outputs alone. attributes, when given, is used instead of reading them.
// Never raises.
bool GetSymbolicLinkInfo(const YPath& path, YPath& target, YPath& resolved, bool* resolvedOk,
                         const unsigned int* attributes);

// Whether the directory lists no entry. A missing or unreadable directory
// and a symbolic link count as empty. Never raises.
bool IsDirectoryEmpty(const YPath& path);

// Copies the source's bytes to the destination (created or truncated; a
// link is followed as opening follows it) in pieces of at most 1 MiB, then
// gives the destination the source's permission bits and access and
// modification times. Set-id bits are kept only when the copy has the
// source's owner and group. A read or write failure raises; the partial
// destination then stays.
void CopyFile(const YPath& source, const YPath& destination);

// The whole file. GetContents raises ZYNERR_FILE_READ (28) unless it reads
// every byte of the length it found; GetContentsEx returns what one read
// delivered. flags are open flags added to OPEN_READ.
Zyn::Memory::YHeap<unsigned char> GetContents(const YPath& path, unsigned int flags = 0);
Zyn::Memory::YHeap<unsigned char> GetContentsEx(const YPath& path, unsigned int flags = 0);

// size bytes at offset. The plain form raises ZYNERR_FILE_READ (28) on a
// short read (size 0 reads nothing); the Ex form returns what was there.
Zyn::Memory::YHeap<unsigned char> GetContentsAtOffset(const YPath& path, unsigned long long offset,
                                                      unsigned long size, unsigned int flags = 0);
Zyn::Memory::YHeap<unsigned char> GetContentsAtOffsetEx(const YPath& path,
                                                        unsigned long long offset,
                                                        unsigned long size, unsigned int flags = 0);

// Replaces the file's content (created or truncated; flags are added to
// OPEN_WRITE, OPEN_CREATE and OPEN_TRUNCATE), then applies attributes with
// SetAttributes when they are not 0. A text of 4 GiB or more raises
// ZYNERR_UNEXPECTED_OS_ERROR (111) after the file was truncated.
void PutContents(const YPath& path, const Zyn::YString& text, unsigned int attributes = 0,
                 unsigned int flags = 0);
void PutContents(const YPath& path, unsigned int size, const void* data,
                 unsigned int attributes = 0, unsigned int flags = 0);
void PutContents(const YPath& path, const Zyn::Memory::YHeap<unsigned char>& data,
                 unsigned int attributes = 0, unsigned int flags = 0);

// Renames source to destination (GetUniquePath(destination, true) first when
// unique, written back into destination). A failed rename leaves nothing of
// its own at the destination (see Rename) and removes nothing else: its error
// passes to the caller. removeOnFailure has no further effect.
void Move(const YPath& source, YPath& destination, bool unique, bool removeOnFailure);

// Removes the directory when it exists, after giving it owner write
// permission: with recursive everything in it (DeleteRecursive), else it
// must be empty (ZYNERR_DIR_DELETE_NOT_EMPTY, 25, otherwise). The directory
// is opened without following a link, its mode changed on the descriptor and
// it is removed from its parent's descriptor: a link swapped in is never
// followed.
void DeleteDirectory(const YPath& path, bool recursive);

// Undoes CreatePath(path, includeLast, made): removes the directories made,
// deepest (last) first, each only while it is empty (one that holds what
// others put there stays, and so do its parents), and empties the list.
// Never raises.
void RemoveMadeDirectories(std::vector<YPath>& made);

// Removes the path and everything below it. A symbolic link is removed
// itself and never followed, also when a directory is swapped for one during
// the walk; a file is removed as a file. The walk works from open directory
// descriptors, each relative to its parent's (any depth is reached, with a
// bounded number of descriptors open), and gives read-only directories owner
// write permission on the descriptor, never through a link. A mount point at
// or below the path
// raises ZYNERR_INVALID_PARAM (58, "Cannot remove unix mount point: " +
// path); an entry that cannot be removed raises its mapped errno; a
// directory that survives raises (ZYNERR_DIR_DELETE_NOT_EMPTY, 25, when it
// still holds entries). What was removed before stays removed.
void DeleteRecursive(const YPath& path);

// The total size of the entries below path that are not directories
// (links are not followed). With recursive the whole tree.
unsigned long long GetDirSize(const YPath& path, bool recursive);

// The path's status as one record; never raises. With caseExact the last
// component must also appear with exactly its bytes in a listing of the
// parent directory.
PathInfo GetFileInfo(const YPath& path, bool caseExact);

// The I/O counters of a disk or partition device path (/dev/sda reads
// /sys/block/sda/stat, /dev/sda2 /sys/block/sda/sda2/stat). Fields that are
// not numbers stay 0; an empty file raises ZYNERR_INVALID_PARAM (58).
BlockDeviceStats GetBlockDeviceStats(const YPath& path);

namespace Detail
{
// resolved = GetResolvedPath(path) and *resolvedOk (when given) true; when
// that fails, resolved = fallback and *resolvedOk false. Never raises.
void ResolveOrKeep(const YPath& path, const YPath& fallback, YPath& resolved, bool* resolvedOk);
} // namespace Detail
} // namespace File
} // namespace Zyn
