#pragma once

#include <memory>

#include "Zyn/File/YPath.h"
#include "Zyn/String/YString.h"
#include "Zyn/Util/YUnxHandle.h"
#include "zovIzizod/File/ExtendedAttributes.h"
#include "zovIzizod/File/FileStatus.h"
#include "zovIzizod/File/IFileIo.h"

namespace Backup
{
namespace File
{

class YDescriptorIo;
class YWalkDirectory;
struct YWalkEntry;

// One file opened for backup (reading) or restore (writing). Not the
// framework's Zyn::File::YFile. One thread at a time.
//
// Backup (OPEN_MODE_BACKUP): Open describes the entry itself with one statx
// (a final symbolic link is never followed) and raises when it cannot be
// examined. Only a regular file that is not on a kernel pseudo file system is
// ever opened for data, and only at the first Read, with
// O_RDONLY|O_NOFOLLOW|O_NONBLOCK|O_CLOEXEC (non-blocking cleared again once
// it is known to be the described regular file); a file replaced since Open
// raises ZYNERR_FILE_OPEN (27). Directories, links, FIFOs, sockets, devices
// and kernel state read as empty, so describing a FIFO never blocks.
//
// Restore (OPEN_MODE_RESTORE): the last component of the path must not be
// "", "." or ".." and the path holds no NUL byte (YError 58). Missing parent
// directories are created. A directory is made with mkdir 0700 (what else
// stands there is unlinked first; a directory restored over a directory is
// kept) and opened O_DIRECTORY|O_NOFOLLOW. A file is written into a new file
// of its directory that has no name yet (O_TMPFILE; where the file system
// makes none, a temporary name, see RestorePaths.h, made
// O_CREAT|O_EXCL|O_NOFOLLOW after the names a killed restore left there are
// swept), mode 0600 until SetModeFlags. Owner, mode, times and attributes
// are applied through the descriptor at once. Finish makes a hole of a
// trailing run of zeros the right size, applies mode and times again, and
// only then gives the file its name: linked at the path where nothing stands
// there, else linked under a temporary name and renamed over what stands at
// the path (an empty directory there is removed first; a non-empty one
// raises ZYNERR_FILE_EXISTS, 33). A file dropped without Finish, or whose
// Finish fails, leaves what stood at the path as it was and no name of its
// own. Written data is looked at in blocks of 4096 bytes: a run of blocks of
// zeros is skipped with lseek, so it becomes a hole. Finish syncs (unless
// told not to) and closes.
class YFile : public IFileIo
{
public:
    enum OPEN_MODE : unsigned int
    {
        OPEN_MODE_BACKUP = 1,
        OPEN_MODE_RESTORE = 2
    };
    enum OPTIONS : unsigned int
    {
        // Restore: replace what stands at the path. Without it an existing
        // entry raises ZYNERR_FILE_EXISTS (33).
        OPTION_REPLACE = 1,
        // Restore: the entry is a directory.
        OPTION_DIRECTORY = 8,
        // Backup: the entry is read as a backup reads (the only way it is
        // read here; accepted for the callers that state it).
        OPTION_BACKUP_SEMANTICS = 16
    };

    YFile();
    YFile(const YFile&) = delete;
    YFile& operator=(const YFile&) = delete;
    ~YFile() override;

    // The most bytes one read or write system call transfers (at least 1;
    // 4294967295 and more leave the system's own limit). Applies to opens
    // after it.
    void Initialize(unsigned long long transferLimit);
    // Opens path in mode with options (see the class comment). A second Open
    // of the same object raises ZYNERR_FILE_OPEN (27); an unknown mode
    // raises 58. Failures leave the object closed.
    void Open(unsigned int mode, const Zyn::File::YPath& path, unsigned int options);
    // Opens relative for restore below the directory that rootDescriptor
    // (opened by the caller at the restore root, and kept by it) names. Every
    // component of relative ("/"-separated; a leading "/" means the root)
    // must be a plain name (YJobPath::IsSafeFilesystemName; YError 58
    // otherwise). The directories are resolved without following any link
    // and without leaving the root (openat2 RESOLVE_BENEATH |
    // RESOLVE_NO_SYMLINKS, else one component at a time with
    // O_DIRECTORY|O_NOFOLLOW); missing ones are created (mkdirat 0700, then
    // opened the same way). A link standing for a directory raises the errno
    // error of the open (ELOOP, ENOTDIR or EXDEV). The last component is
    // handled as Open handles it. GetPath gives relative.
    void OpenBeneath(int rootDescriptor, const Zyn::File::YPath& relative, unsigned int options);
    // Opens a walk's entry for backup through its directory's descriptor
    // alone: the entry itself (O_PATH|O_NOFOLLOW) must still be the device
    // and inode the walk saw (ZYNERR_FILE_OPEN otherwise), and its status,
    // link text and extended attributes are read through that descriptor
    // at once. The data is opened at the first Read, again relative to the
    // directory and checked the same way. An entry carrying an error raises
    // it. GetPath gives the entry's path.
    void OpenAt(const YWalkEntry& entry);

    const Zyn::File::YPath& GetPath() const { return m_path; }
    // The framework attribute bits of the entry, read afresh.
    unsigned int GetAttributes();
    // Backup: the text of a symbolic link ("" for anything else) and the
    // extended attributes of the entry itself; taken at OpenAt, read by the
    // path after Open.
    Zyn::YString ReadLinkTarget() const;
    ExtendedAttributeMap ReadAttributes() const;
    // The size the entry had when it was opened (0 for a directory or link).
    unsigned long long GetSize() const;
    // The description taken at Open.
    const FileStatus& GetStatus() const { return m_status; }
    // True when the entry is described only, never read (see IsSpecialFile).
    bool IsSpecial() const { return m_special; }
    bool IsOpen() const { return m_opened; }
    // The walk directory of a file opened from a walk entry, else null.
    const YWalkDirectory* GetWalkDirectory() const { return m_walkDirectory.get(); }

    // Restore only (YError 26 otherwise): owner and group by fchown, the
    // permission bits (07777) by fchmod, access and modification times in
    // nanoseconds since 1970 by futimens, one attribute by fsetxattr (size
    // below 0 raises 58). Each raises the errno error of the system call.
    void SetUID(unsigned int userId);
    void SetGID(unsigned int groupId);
    // Owner and group in one fchown.
    void SetOwner(unsigned int userId, unsigned int groupId);
    void SetModeFlags(unsigned int mode);
    void SetTime(long long accessTime, long long modificationTime);
    void AddExtendedAttribute(const Zyn::YString& name, const void* data, int size);

    unsigned int Read(void* buffer, unsigned int size) override;
    void Write(const void* data, unsigned int size) override;
    // Restore: mode and times again, fsync, close. Backup: closes.
    void Finish() override;
    // Restore: whether Finish syncs the file (the default) or only closes it
    // (its error still raised), for a restore that syncs each file system
    // once at its end. Applies to opens after it and to the open file.
    void SetSyncOnFinish(bool sync);
    // Restore: whether a file written under a temporary name first sweeps
    // what killed restores left in its directory (the default), or the
    // caller sweeps each directory it writes in once. Applies to opens after
    // it.
    void SetSweepTemporaryNames(bool sweep) { m_sweepTemporaryNames = sweep; }
    // Restore: files are written under temporary names even where the file
    // system makes unnamed files (for tests of the named form).
    static void SetTemporaryNamesOnly(bool only);

private:
    void OpenForBackup();
    void OpenForRestore(unsigned int options);
    // Restore of the entry name in the open directory (see the class
    // comment); sets the status and the descriptor.
    void RestoreLeaf(Zyn::Util::YUnxHandle directory, const Zyn::YString& name,
                     unsigned int options);
    void OpenDataForBackup();
    YDescriptorIo& RestoreIo(const char* function);
    // Restore of a file: gives the finished file its name (see the class
    // comment).
    void PutInPlace();
    // Removes the temporary name of a file not put in place.
    void DropTemporaryName() noexcept;

    Zyn::File::YPath m_path;
    unsigned int m_mode;
    bool m_opened;
    bool m_finished;
    bool m_special;
    FileStatus m_status;
    unsigned long long m_transferLimit;
    std::unique_ptr<YDescriptorIo> m_io;
    // What restore applied, applied again by Finish.
    bool m_modeSet;
    unsigned int m_modeFlags;
    bool m_timeSet;
    long long m_accessTime;
    long long m_modificationTime;
    bool m_syncOnFinish = true;
    bool m_sweepTemporaryNames = true;
    // Backup of a walk's entry: its directory and name there, and what was
    // read through the entry's descriptor at OpenAt.
    std::shared_ptr<const YWalkDirectory> m_walkDirectory;
    Zyn::YString m_walkName;
    Zyn::YString m_linkTarget;
    ExtendedAttributeMap m_entryAttributes;
    // Restore of a file: the directory, the name the file takes at Finish,
    // the temporary name it has meanwhile ("" for a file without a name),
    // and whether the data ends in a hole.
    Zyn::Util::YUnxHandle m_restoreDirectory;
    Zyn::YString m_restoreName;
    Zyn::YString m_temporaryName;
    unsigned int m_restoreOptions = 0;
    bool m_holeAtEnd = false;
    static bool s_temporaryNamesOnly;
};

} // namespace File
} // namespace Backup
