#pragma once

#include "zovIzizod/File/ExtendedAttributes.h"
#include "zovIzizod/File/FileStatus.h"
#include "zovIzizod/File/YMetadataBase.h"

namespace Backup
{
namespace File
{

// Metadata of one entry of a Linux file system. Its JSON object (member
// names fixed here; numbers are unsigned long long JSON numbers):
//   "metadata_type"       "unix"
//   "job_paths"           array of YJobPath texts, index 0 the restore path
//   "file_type"           "regular", "directory", "symlink", "fifo",
//                         "socket", "character_device" or "block_device"
//   "mode"                st_mode (type and permission bits)
//   "uid", "gid"          owner and group ids
//   "size"                st_size (the link text's length for a link)
//   "modification_time"   nanoseconds since 1970 (two's complement before it)
//   "birth_time"          nanoseconds since 1970 from statx, 0 where the file
//                         system keeps none (never set on restore)
//   "inode", "link_count", "file_system"
//                         only for an entry other than a directory with more
//                         than one link: st_ino, st_nlink and the file
//                         system's stable identity (GetFileSystemIdentity),
//                         which let a restore give hard links back as links.
//                         The device number is never written: it changes
//                         across reboots and remounts, and the hash with it.
//   "device_number"       st_rdev of a device, 0 otherwise
//   "symlink_target"      the link's text, exact bytes (links only)
//   "extended_attributes" object: attribute name -> value in Base64
// Access and status-change times are left out: reading or backing up an
// entry changes them.
class YUnixFileMetadata : public YMetadataBase
{
public:
    // From a description taken now (see YMetadataBase::ConstructFromFile).
    // The file system's identity of a hard-linked entry is asked of
    // directory, the walk directory that lists it, when one is given.
    YUnixFileMetadata(const Zyn::File::YPath& path, const FileStatus& status,
                      const Zyn::YString& linkTarget, ExtendedAttributeMap attributes,
                      const YJobPath& jobPath, const YWalkDirectory* directory = nullptr);
    // From a JSON object of the form above; a member of the wrong type or a
    // bad Base64 value raises.
    YUnixFileMetadata(const Zyn::JSON::YObject& json, std::vector<YJobPath> jobPaths);

    // The link's text; empty unless the entry is a symbolic link.
    const Zyn::YString& GetSymbolicLinkTarget() const { return m_linkTarget; }
    unsigned int GetUserId() const { return m_status.userId; }
    unsigned int GetGroupId() const { return m_status.groupId; }
    unsigned int GetModeFlags() const { return m_status.mode; }
    // Nanoseconds since 1970, as YFile::SetTime takes them.
    long long GetLastWriteTime() const { return m_status.modificationTime; }
    long long GetBirthTime() const { return m_status.birthTime; }
    const ExtendedAttributeMap& GetExtendedAttributeMap() const { return m_attributes; }
    // True when the entry is restored as a directory.
    bool IsDirectoryForRestore() const { return m_status.kind == FILE_KIND_DIRECTORY; }
    // The status described (read back from JSON: no device, and inode and
    // link count only with a hard-link identity).
    const FileStatus& GetStatus() const { return m_status; }
    // Equal for the names of one file within a backup: the file system
    // identity, "/" and the inode; empty for a directory or an entry with
    // one link. A restore groups names by it.
    Zyn::YString GetHardLinkIdentity() const;

private:
    static Zyn::JSON::YObject BuildJSON(const FileStatus& status, const Zyn::YString& linkTarget,
                                        const ExtendedAttributeMap& attributes,
                                        const Zyn::YString& fileSystem);
    static bool HasHardLinks(const FileStatus& status);

    FileStatus m_status;
    Zyn::YString m_linkTarget;
    ExtendedAttributeMap m_attributes;
    Zyn::YString m_fileSystem;
};

} // namespace File
} // namespace Backup
