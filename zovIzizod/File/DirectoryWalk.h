#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Zyn/Exception/YError.h"
#include "Zyn/File/YPath.h"
#include "Zyn/String/YString.h"
#include "Zyn/Util/YUnxHandle.h"
#include "zovIzizod/File/FileStatus.h"

namespace Backup
{
namespace File
{

class YWalkDirectory;

// One entry of a descriptor walk: the directory it was listed in (kept open
// while the entry is), its name there and what one statx of that name saw.
// Whatever is done with the entry afterwards goes through the directory's
// descriptor and is checked against this device and inode, never by the
// entry's path, which only names it in logs and records.
struct YWalkEntry
{
    std::shared_ptr<const YWalkDirectory> directory;
    Zyn::YString name;
    Zyn::File::YPath path{Zyn::YString()};
    // Valid unless error is set.
    FileStatus status;
    // Framework attribute bits (Zyn/File/Attributes.h); 0 with an error.
    unsigned int attributes = 0;
    // Whether the entry lies on a kernel pseudo file system (see
    // IsOnKernelFileSystem): on its directory's device the directory's
    // answer, taken once when the directory was opened.
    bool onKernelFileSystem = false;
    // Set when the entry could not be examined (it vanished, ...).
    Zyn::Exception::YError error;
    // False for an entry handed out by NextListed and not examined yet: then
    // status.kind is the kind the listing gave (regular file or symbolic
    // link), onKernelFileSystem the directory's answer, and the rest of the
    // status, the attributes and error are empty.
    bool examined = true;

    bool IsErrorSet() const { return error.IsErrorSet(); }
    bool IsDirectory() const;
    // IsSpecialStatus and IsFollowableDirectoryStatus of the entry, from
    // what the walk saw (false with an error).
    bool IsSpecial() const;
    bool IsFollowableDirectory() const;
};

// One open directory of a walk, its names read whole when it is opened. The
// top of a walk is opened by its path as given (links on the way to it are
// followed; a link at its last name is not listed through, as the top's own
// record describes the link); every directory below is opened relative to
// its parent's
// descriptor with O_NOFOLLOW and must be the directory the parent's listing
// saw (same device and inode), so a directory swapped for a link or for
// another directory meanwhile is never entered. One thread at a time; the
// descriptor itself may be shared by the entries it hands out.
class YWalkDirectory : public std::enable_shared_from_this<YWalkDirectory>
{
public:
    YWalkDirectory(const YWalkDirectory&) = delete;
    YWalkDirectory& operator=(const YWalkDirectory&) = delete;
    ~YWalkDirectory();

    // The top of a walk; null when path is a symbolic link. A path that is
    // no directory raises ENOTDIR; other failures raise the errno error
    // naming path.
    static std::shared_ptr<YWalkDirectory> OpenTop(const Zyn::File::YPath& path);
    // The top of a walk from an open directory descriptor, which is taken
    // over.
    static std::shared_ptr<YWalkDirectory> FromDescriptor(Zyn::Util::YUnxHandle directory,
                                                          const Zyn::File::YPath& path);
    // The directory entry names in its listing (entry.directory). An entry
    // that is no longer that directory raises ZYNERR_FILE_OPEN (27) (a link
    // or file now: the errno error of the open, ELOOP or ENOTDIR).
    static std::shared_ptr<YWalkDirectory> OpenChild(const YWalkEntry& entry);

    int GetDescriptor() const { return m_handle.GetDescriptor(); }
    const Zyn::File::YPath& GetPath() const { return m_path; }
    const FileStatus& GetStatus() const { return m_status; }
    // Whether the directory lies on a kernel pseudo file system.
    bool IsOnKernelFileSystem() const { return m_onKernelFileSystem; }
    // The stable identity of the file system an entry with status lies on
    // (GetFileSystemIdentity): for an entry on this directory's own mount
    // (same mount id and device) the directory's answer, taken once when
    // first asked, so that the mount table is consulted once per directory,
    // not once per hard-linked file; for a mount point below it, asked anew.
    // Safe from any thread.
    Zyn::YString GetFileSystemIdentity(const FileStatus& status,
                                       const Zyn::File::YPath& path) const;

    // The next entry of the listing into entry; false at the end. An entry
    // that cannot be examined carries the error.
    bool Next(YWalkEntry& entry);
    // The same, except that an entry the listing names as a regular file or
    // a symbolic link is left unexamined (see YWalkEntry::examined), for
    // Examine later, on any thread.
    bool NextListed(YWalkEntry& entry);
    // Examines an entry of this directory's listing: one statx of its name
    // relative to the descriptor. Safe from any thread.
    void Examine(YWalkEntry& entry) const;

private:
    YWalkDirectory(Zyn::Util::YUnxHandle handle, const Zyn::File::YPath& path);
    // Completes an opened directory whose status is set: its file system's
    // kind and its names.
    static std::shared_ptr<YWalkDirectory> Listed(std::shared_ptr<YWalkDirectory> opened);

    Zyn::Util::YUnxHandle m_handle;
    Zyn::File::YPath m_path;
    FileStatus m_status;
    bool m_onKernelFileSystem = false;
    mutable std::once_flag m_identityOnce;
    mutable Zyn::YString m_identity;
    std::vector<std::string> m_names;
    // The listing's d_type of each name.
    std::vector<unsigned char> m_types;
    std::size_t m_next = 0;
};

// Opens name in directory for reading through descriptor only: no link is
// followed, a FIFO never blocks, and the result must be device and inode
// (else ZYNERR_FILE_OPEN naming path). flags are added to O_NOFOLLOW |
// O_CLOEXEC; O_PATH gives a descriptor that reads nothing. With status, the
// opened descriptor's status (the one the check used) is stored there.
Zyn::Util::YUnxHandle OpenEntryAt(int directory, const Zyn::YString& name, int flags,
                                  unsigned long long device, unsigned long long inode,
                                  const Zyn::File::YPath& path, FileStatus* status = nullptr);

} // namespace File
} // namespace Backup
