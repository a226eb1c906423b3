/*
 * Opens one entry of a file system, either to read it for a backup or to create it for a restore.
 * For a backup, Open or OpenAt records the status, and the first Read opens the data after
 * checking that it is still the same file. For a restore, Open or OpenBeneath finds the parent
 * directory and RestoreLeaf creates a directory or a file not yet under its final name. Write and
 * the setters then work on that descriptor, and Finish sets size, mode and times, puts the file in
 * place and closes it. Finish leaves m_opened set, so the object cannot be opened again.
 */
#include "zovIzizod/File/YFile.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/File/Attributes.h"
#include "Zyn/File/CompoundOperations.h"
#include "Zyn/File/Primitives.h"
#include "zovIzizod/Core/Error.h"
#include "zovIzizod/Core/YJobPath.h"
#include "zovIzizod/File/DirectoryWalk.h"
#include "zovIzizod/File/ExtendedAttributes.h"
#include "zovIzizod/File/RestorePaths.h"
#include "zovIzizod/File/SymbolicLinks.h"
#include "zovIzizod/File/Unix/TimeSpec.h"
#include "zovIzizod/File/Unix/YDescriptorIo.h"

namespace Backup
{
namespace File
{
namespace
{
const char* const kSource = "zovIzizod/File/Unix/YFile";

// Restored data is looked at in blocks of this size: a block of zeros
// becomes a hole.
constexpr unsigned int kHoleBlock = 4096;

// Compares the block with itself shifted by one byte: if the first byte is 0 and each byte equals
// the next, all are 0. The test for size 0 comes first, since size - 1 would wrap around. With
// size 1 memcmp compares nothing and the first byte decides.
bool IsZeroBlock(const unsigned char* bytes, unsigned int size)
{
    return size != 0 && bytes[0] == 0 && std::memcmp(bytes, bytes + 1, size - 1) == 0;
}

// openat2 of a relative path below directory: no component may be a link
// or leave directory. -1 with errno set; ENOSYS where the kernel lacks it.
int OpenResolvedBeneath(int directory, const Zyn::YString& relative, int flags)
{
    struct open_how how;
    // openat2 refuses a mode given without a creating flag, so the fields not set below must be
    // zero.
    std::memset(&how, 0, sizeof how);
    how.flags = static_cast<unsigned long long>(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long result;
    do
    {
        // EAGAIN means that the kernel could not rule out a rename or mount racing with the
        // lookup, so the call is repeated.
        result = ::syscall(SYS_openat2, directory, relative.c_str(), &how, sizeof how);
    } while (result < 0 && errno == EAGAIN);
    return static_cast<int>(result);
}

// Gives the file without a name open at descriptor the name in directory;
// never replaces what stands there (EEXIST). -1 with errno set otherwise.
int LinkUnnamed(int descriptor, int directory, const Zyn::YString& name)
{
    // ENOENT is the kernel's answer when the caller may not link a bare descriptor. After the
    // second attempt errno is that of the second call, so callers still see EEXIST when the name
    // is taken.
    int result = ::linkat(descriptor, "", directory, name.c_str(), AT_EMPTY_PATH);
    if (result != 0 && errno == ENOENT)
    {
        // Without the right to link a descriptor by itself, through its
        // entry in /proc.
        const std::string self = "/proc/self/fd/" + std::to_string(descriptor);
        // The entry in /proc is itself a symbolic link; without AT_SYMLINK_FOLLOW the call would
        // try to link that entry instead of the open file.
        result = ::linkat(AT_FDCWD, self.c_str(), directory, name.c_str(), AT_SYMLINK_FOLLOW);
    }
    return result;
}

} // namespace

// The first transfer limit is above what YDescriptorIo accepts, so SetTransferLimit there cuts it
// to 0x7ffff000 unless Initialize gives a smaller one.
YFile::YFile()
    : m_path(Zyn::YString())
    , m_mode(0)
    , m_opened(false)
    , m_finished(false)
    , m_special(false)
    , m_transferLimit(0xFFFFFFFFull)
    , m_modeSet(false)
    , m_modeFlags(0)
    , m_timeSet(false)
    , m_accessTime(0)
    , m_modificationTime(0)
{
}

// Clears up after a restore that did not reach the end of Finish. The body runs before the members
// are destroyed, so m_io is still there for DropTemporaryName to compare with. A file without a
// name needs no clearing: it goes when its descriptor closes.
YFile::~YFile()
{
    DropTemporaryName();
}

// Shared by all objects. RestoreLeaf reads it when it creates a file, so a change does not touch
// files already open.
bool YFile::s_temporaryNamesOnly = false;

void YFile::SetTemporaryNamesOnly(bool only)
{
    s_temporaryNamesOnly = only;
}

// Takes effect when the descriptor's YDescriptorIo is made, so it must be called before a restore
// is opened or before the first Read of a backup. A limit of 0 becomes 1.
void YFile::Initialize(unsigned long long transferLimit)
{
    m_transferLimit = transferLimit == 0 ? 1 : transferLimit;
}

void YFile::Open(unsigned int mode, const Zyn::File::YPath& path, unsigned int options)
{
    if (m_opened)
        Detail::RaiseCode(Zyn::ZYNERR_FILE_OPEN, Detail::kLogZynExc, __LINE__, kSource, "Open",
                          "File is open already: " + m_path.AsUnixPath());
    if (mode != OPEN_MODE_BACKUP && mode != OPEN_MODE_RESTORE)
        Detail::RaiseCode(Zyn::ZYNERR_INVALID_PARAM, Detail::kLogCritical, __LINE__, kSource,
                          "Open", "Unknown open mode " + std::to_string(mode));
    m_path = path;
    m_mode = mode;
    if (mode == OPEN_MODE_BACKUP)
        OpenForBackup();
    else
        OpenForRestore(options);
    // Set only after the open has succeeded: if it raises, Read, Write and Finish still refuse to
    // work.
    m_opened = true;
}

// Records only the status and opens no data; that waits for the first Read. Kinds other than file,
// directory and link are special, and Read returns 0 for them without opening them, so a pipe
// without a writer cannot hold up the backup.
void YFile::OpenForBackup()
{
    m_status = GetFileStatus(m_path);
    switch (m_status.kind)
    {
    case FILE_KIND_REGULAR:
    case FILE_KIND_DIRECTORY:
    case FILE_KIND_SYMBOLIC_LINK:
        // Even a regular file is special on a kernel file system, and its content is not read.
        m_special = IsOnKernelFileSystem(m_status, m_path);
        break;
    default:
        m_special = true;
        break;
    }
}

void YFile::OpenAt(const YWalkEntry& entry)
{
    if (m_opened)
        Detail::RaiseCode(Zyn::ZYNERR_FILE_OPEN, Detail::kLogZynExc, __LINE__, kSource, "Open",
                          "File is open already: " + m_path.AsUnixPath());
    // An error the walk stored in the entry is thrown here, before any member is changed.
    if (entry.IsErrorSet())
        throw entry.error;
    if (!entry.directory)
        Detail::RaiseCode(Zyn::ZYNERR_INVALID_PARAM, Detail::kLogCritical, __LINE__, kSource,
                          "Open", "No walk directory for " + entry.path.AsUnixPath());
    m_path = entry.path;
    m_mode = OPEN_MODE_BACKUP;
    // The entry is opened now and must be what the walk saw; its status and
    // everything read below come from this descriptor.
    const Zyn::Util::YUnxHandle handle =
        OpenEntryAt(entry.directory->GetDescriptor(), entry.name, O_PATH, entry.status.device,
                    entry.status.inode, m_path, &m_status);
    switch (m_status.kind)
    {
    case FILE_KIND_REGULAR:
    case FILE_KIND_DIRECTORY:
    case FILE_KIND_SYMBOLIC_LINK:
        // The same device and inode as the walk's entry: the walk's answer.
        m_special = entry.onKernelFileSystem;
        break;
    default:
        m_special = true;
        break;
    }
    // The empty name makes readlinkat read the link the descriptor is open on, so the name is not
    // looked up a second time.
    if (m_status.kind == FILE_KIND_SYMBOLIC_LINK)
        m_linkTarget = ReadSymbolicLinkAt(handle.GetDescriptor(), Zyn::YString(), m_path);
    m_entryAttributes = ReadExtendedAttributes(handle.GetDescriptor(), m_path);
    // From here on the stored target, attributes and status answer instead of the path. The
    // directory and name are kept because the descriptor above closes on return and could not read
    // data anyway; OpenDataForBackup opens the entry again through them.
    m_walkDirectory = entry.directory;
    m_walkName = entry.name;
    m_opened = true;
}

// Empty for anything but a symbolic link. After OpenAt it is the target read then; after Open the
// link is read by path at each call.
Zyn::YString YFile::ReadLinkTarget() const
{
    if (m_status.kind != FILE_KIND_SYMBOLIC_LINK)
        return Zyn::YString();
    if (m_walkDirectory)
        return m_linkTarget;
    return ReadSymbolicLink(m_path);
}

// After OpenAt these are the attributes read at that time; after Open they are read by path at
// each call and may be newer than m_status.
ExtendedAttributeMap YFile::ReadAttributes() const
{
    if (m_walkDirectory)
        return m_entryAttributes;
    return ReadExtendedAttributes(m_path);
}

// Called by the first Read, possibly long after the status was taken. Both ways of opening refuse
// to wait: if a pipe has taken the name meanwhile, O_NONBLOCK lets the open return, and the check
// of kind, device and inode below rejects it.
void YFile::OpenDataForBackup()
{
    Zyn::Util::YUnxHandle handle;
    FileStatus now;
    if (m_walkDirectory)
        handle = OpenEntryAt(m_walkDirectory->GetDescriptor(), m_walkName,
                             O_RDONLY | O_NONBLOCK | O_NOCTTY, m_status.device, m_status.inode,
                             m_path, &now);
    else
        handle = Zyn::Util::YUnxHandle(
            ::open(m_path.AsUnixPath().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC),
            true);
    if (!handle.IsValid())
        Detail::RaiseErrno(errno, Detail::kLogZynExc, __LINE__, kSource, "Read",
                           "Could not open file " + m_path.AsUnixPath());
    const int descriptor = handle.GetDescriptor();
    // OpenEntryAt has filled now already; the open by path has to ask its descriptor.
    if (!m_walkDirectory)
        now = GetFileStatus(descriptor, m_path);
    // A file renamed over the old one has the same path but another inode. Reading it would store
    // its data under the status of the old file.
    if (now.kind != FILE_KIND_REGULAR || now.device != m_status.device ||
        now.inode != m_status.inode)
        Detail::RaiseCode(Zyn::ZYNERR_FILE_OPEN, Detail::kLogZynExc, __LINE__, kSource, "Read",
                          "File was replaced since it was opened: " + m_path.AsUnixPath());
    // Non-blocking mode was wanted for the open alone, so it is cleared before the data is read.
    const int flags = ::fcntl(descriptor, F_GETFL);
    if (flags < 0 || ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0)
        Detail::RaiseErrno(errno, Detail::kLogZynExc, __LINE__, kSource, "Read",
                           "Could not open file " + m_path.AsUnixPath());
    m_io.reset(new YDescriptorIo(std::move(handle), m_path));
    m_io->SetTransferLimit(m_transferLimit);
}

// Restores to a path relative to rootDescriptor. For "a/b/c" the names are a, b and c: c becomes
// the leaf and "a/b" is opened as its directory. With a leaf alone there is nothing to resolve,
// and OpenRestoreDirectoryBeneath gets an empty list.
void YFile::OpenBeneath(int rootDescriptor, const Zyn::File::YPath& relative, unsigned int options)
{
    if (m_opened)
        Detail::RaiseCode(Zyn::ZYNERR_FILE_OPEN, Detail::kLogZynExc, __LINE__, kSource, "Open",
                          "File is open already: " + m_path.AsUnixPath());
    const Zyn::YString& text = relative.AsUnixPath();
    std::vector<Zyn::YString> names = SplitRestoreNames(text);
    if (names.empty())
        Detail::RaiseCode(Zyn::ZYNERR_INVALID_PARAM, Detail::kLogCritical, __LINE__, kSource,
                          "Open", "Not a path a file can be restored to: " + text);
    const Zyn::YString leaf = names.back();
    names.pop_back();
    m_path = relative;
    m_mode = OPEN_MODE_RESTORE;

    Zyn::Util::YUnxHandle directory;
    int opened = -1;
    if (!names.empty())
    {
        // One call when every directory exists and the kernel has openat2;
        // otherwise a walk that creates what is missing.
        Zyn::YString parents;
        for (const Zyn::YString& name : names)
            parents += (parents.empty() ? "" : "/") + name;
        opened = OpenResolvedBeneath(rootDescriptor, parents,
                                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // ENOENT (a directory is missing) and ENOSYS (no openat2) lead to the walk below. Other
        // errors are raised, such as ELOOP for a symbolic link among the parents.
        if (opened < 0 && errno != ENOENT && errno != ENOSYS)
            Detail::RaiseErrno(errno, Detail::kLogZynExc, __LINE__, kSource, "Open",
                               "Could not open the directory of " + text);
    }
    if (opened >= 0)
        directory = Zyn::Util::YUnxHandle(opened, true);
    else
        directory = OpenRestoreDirectoryBeneath(rootDescriptor, names, text);
    RestoreLeaf(std::move(directory), leaf, options);
    m_opened = true;
}

void YFile::OpenForRestore(unsigned int options)
{
    const Zyn::YString& text = m_path.AsUnixPath();
    const Zyn::YString name = Zyn::File::YPath::GetFileFromPath(text, "/");
    // The system calls take the name as a C string, so a zero byte inside it would cut it short
    // and restore the file under another name. The names "." and ".." stand for directories that
    // exist already.
    if (static_cast<const std::string&>(text).find('\0') != std::string::npos || name.empty() ||
        name == "." || name == "..")
        Detail::RaiseCode(Zyn::ZYNERR_INVALID_PARAM, Detail::kLogCritical, __LINE__, kSource,
                          "Open", "Not a path a file can be restored to: " + text);
    const std::size_t slash = text.rfind('/');
    // The parent of "a/b" is "a", that of "/b" is "/" and that of "b" is the current directory.
    const Zyn::YString parent = slash == Zyn::YString::npos
                                    ? Zyn::YString(".")
                                    : (slash == 0 ? Zyn::YString("/") : text.substr(0, slash));
    Zyn::File::CreatePath(Zyn::File::YPath(parent), true);

    Zyn::Util::YUnxHandle directory(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC),
                                    true);
    if (!directory.IsValid())
        Detail::RaiseErrno(errno, Detail::kLogZynExc, __LINE__, kSource, "Open",
                           "Could not open directory " + parent);
    RestoreLeaf(std::move(directory), name, options);
}

// Makes the object to restore in an open directory and takes over that directory's handle. Without
// OPTION_REPLACE anything standing at the name is an error. With it, a directory wanted where one
// stands is kept, another thing in the way of a directory is removed now, and what a file is to
// replace stays until PutInPlace.
void YFile::RestoreLeaf(Zyn::Util::YUnxHandle directoryHandle, const Zyn::YString& name,
                        unsigned int options)
{
    const int directory = directoryHandle.GetDescriptor();
    const Zyn::YString& text = m_path.AsUnixPath();
    const bool wantDirectory = (options & OPTION_DIRECTORY) != 0;
    bool keepDirectory = false;
    struct stat existing;
    // Links are not followed, so a link that points nowhere still counts as something standing at
    // the name.
    if (::fstatat(directory, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0)
    {
        if ((options & OPTION_REPLACE) == 0)
            Detail::RaiseCode(Zyn::ZYNERR_FILE_EXISTS, Detail::kLogZynExc, __LINE__, kSource,
                              "Open", "File exists: " + text);
        if (S_ISDIR(existing.st_mode) && wantDirectory)
            keepDirectory = true;
        else if (wantDirectory)
        {
            // With flags 0 unlinkat removes no directory. ENOENT means that the thing has gone by
            // itself, which is just as good.
            if (::unlinkat(directory, name.c_str(), 0) != 0 && errno != ENOENT)
                Detail::RaiseErrno(errno, Detail::kLogZynExc, __LINE__, kSource, "Open",
                                   "Could not remove what stands at " + text);
        }
        else if (S_ISDIR(existing.st_mode))
        {
            // A file takes the name of an empty directory only: checked now,
            // so that no data is written in vain, and again when it does.
            CheckRestoreReplace(directory, name, text);
        }
    }
    else if (errno != ENOENT)
        Detail::RaiseErrno(errno, Detail::kLogZynExc, __LINE__, kSource, "Open",
                           "Failed to stat " + text);

    int descriptor;
    if (wantDirectory)
    {
        if (!keepDirectory && ::mkdirat(directory, name.c_str(), 0700) != 0)
        {
            // Another stream of the restore may have made the directory
            // since the look above, as the parent of an entry beneath it: a
            // directory standing there now is kept, as it would have been a
            // moment later.
            const int error = errno;
            // The fstatat below may change errno; the error raised is the one mkdirat gave.
            struct stat now;
            if (error != EEXIST || (options & OPTION_REPLACE) == 0 ||
                ::fstatat(directory, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISDIR(now.st_mode))
                Detail::RaiseErrno(error, Detail::kLogZynExc, __LINE__, kSource, "Open",
                                   "Could not create directory " + text);
        }
        // A directory has its final name from the start. m_restoreDirectory therefore stays unset
        // for it, and Finish does not call PutInPlace.
        descriptor =
            ::openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    else
    {
        // The data goes into a new file without a name (or, where the file
        // system makes none, under a temporary name), which takes name only
        // when Finish finds it whole: what stood there stays until then.
        descriptor = s_temporaryNamesOnly
                         ? -1
                         : ::openat(directory, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0600);
        if (descriptor < 0)
        {
            // These three errors are how kernels and file systems without unnamed files answer
            // O_TMPFILE. Others, such as a full disk or a missing permission, would hit the
            // temporary name as well and are raised at once.
            if (!s_temporaryNamesOnly && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
                Detail::RaiseErrno(errno, Detail::kLogZynExc, __LINE__, kSource, "Open",
                                   "Could not create a file for " + text);
            // What a restore killed before left here goes first (unless the
            // caller sweeps each directory once).
            if (m_sweepTemporaryNames)
                SweepRestoreTemporaryNames(directory);
            // O_EXCL makes sure that the file is new. Only a name already taken leads to another
            // try with a fresh one.
            do
            {
                m_temporaryName = MakeRestoreTemporaryName();
                descriptor = ::openat(directory, m_temporaryName.c_str(),
                                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            } while (descriptor < 0 && errno == EEXIST);
            // No file was made, so no name may be left for DropTemporaryName to remove.
            if (descriptor < 0)
                m_temporaryName.clear();
        }
        // Finish takes a valid m_restoreDirectory as the sign that the file still has to be put in
        // place.
        m_restoreDirectory = std::move(directoryHandle);
        m_restoreName = name;
        m_restoreOptions = options;
    }
    if (descriptor < 0)
        Detail::RaiseErrno(errno, Detail::kLogZynExc, __LINE__, kSource, "Open",
                           "Could not open file " + text);
    Zyn::Util::YUnxHandle handle(descriptor, true);
    // The kind seen here decides later whether Write accepts data.
    m_status = GetFileStatus(descriptor, m_path);
    m_special = false;
    m_io.reset(new YDescriptorIo(std::move(handle), m_path));
    m_io->SetTransferLimit(m_transferLimit);
    m_io->SetSyncOnFinish(m_syncOnFinish);
}

// Gives the complete file its final name, and must run while m_io is open, since an unnamed file
// can be linked only through its descriptor. An empty m_temporaryName means that the file has no
// name yet.
void YFile::PutInPlace()
{
    const int directory = m_restoreDirectory.GetDescriptor();
    const Zyn::YString& text = m_path.AsUnixPath();
    if (m_temporaryName.empty())
    {
        // Where nothing stands at the name, the whole file takes it in one
        // step (a link never replaces anything); otherwise it is renamed
        // over what stands there from a temporary name.
        if (LinkUnnamed(m_io->GetDescriptor(), directory, m_restoreName) == 0)
        {
            m_restoreDirectory.Close();
            return;
        }
        if (errno != EEXIST)
            Detail::RaiseErrno(errno, Detail::kLogZynExc, __LINE__, kSource, "Finish",
                               "Could not give a name to the restored file " + text);
        if ((m_restoreOptions & OPTION_REPLACE) == 0)
            Detail::RaiseCode(Zyn::ZYNERR_FILE_EXISTS, Detail::kLogZynExc, __LINE__, kSource,
                              "Finish", "File exists: " + text);
        Zyn::YString temporary;
        // A link cannot replace anything, so replacing takes two steps: link the file under a
        // temporary name, then rename that over the old entry. A temporary name already in use
        // just leads to the next one.
        int result;
        do
        {
            temporary = MakeRestoreTemporaryName();
            result = LinkUnnamed(m_io->GetDescriptor(), directory, temporary);
        } while (result != 0 && errno == EEXIST);
        if (result != 0)
            Detail::RaiseErrno(errno, Detail::kLogZynExc, __LINE__, kSource, "Finish",
                               "Could not give a name to the restored file " + text);
        // Stored only once the link exists, so that DropTemporaryName can remove it if the rename
        // fails.
        m_temporaryName = temporary;
    }
    // Without OPTION_REPLACE the kernel itself refuses a name taken since RestoreLeaf looked, with
    // EEXIST.
    const unsigned int flags = (m_restoreOptions & OPTION_REPLACE) != 0 ? 0 : RENAME_NOREPLACE;
    int result =
        ::renameat2(directory, m_temporaryName.c_str(), directory, m_restoreName.c_str(), flags);
    // rename does not put a file over a directory. PrepareRestoreReplace deals with the directory
    // first, then the same rename is tried once more.
    if (result != 0 && errno == EISDIR)
    {
        // Only an empty directory gives way to the file.
        PrepareRestoreReplace(directory, m_restoreName, text);
        result = ::renameat2(directory, m_temporaryName.c_str(), directory, m_restoreName.c_str(),
                             flags);
    }
    if (result != 0)
    {
        const int err = errno;
        if (err == EEXIST)
            Detail::RaiseCode(Zyn::ZYNERR_FILE_EXISTS, Detail::kLogZynExc, __LINE__, kSource,
                              "Finish", "File exists: " + text);
        Detail::RaiseErrno(err, Detail::kLogZynExc, __LINE__, kSource, "Finish",
                           "Could not put the restored file in place at " + text);
    }
    // The temporary name is gone after the rename. Forgetting it and closing the directory leaves
    // the destructor nothing to remove.
    m_temporaryName.clear();
    m_restoreDirectory.Close();
}

// Runs in the destructor and while Finish passes on an exception, so it raises nothing and ignores
// a failed unlinkat.
void YFile::DropTemporaryName() noexcept
{
    if (m_temporaryName.empty() || !m_restoreDirectory.IsValid())
        return;
    // Only the file this object made goes.
    struct stat named;
    // The name must still lead to the device and inode of the open descriptor. If it does not, or
    // m_io is closed, the name is forgotten and nothing is removed.
    struct stat made;
    if (m_io && m_io->IsOpen() &&
        ::fstatat(m_restoreDirectory.GetDescriptor(), m_temporaryName.c_str(), &named,
                  AT_SYMLINK_NOFOLLOW) == 0 &&
        ::fstat(m_io->GetDescriptor(), &made) == 0 && named.st_dev == made.st_dev &&
        named.st_ino == made.st_ino)
        ::unlinkat(m_restoreDirectory.GetDescriptor(), m_temporaryName.c_str(), 0);
    m_temporaryName.clear();
}

// Kept for an m_io made later and passed to one that exists, so it may be called before or after
// the open.
void YFile::SetSyncOnFinish(bool sync)
{
    m_syncOnFinish = sync;
    if (m_io)
        m_io->SetSyncOnFinish(sync);
}

unsigned int YFile::GetAttributes()
{
    if (!m_walkDirectory)
        return Zyn::File::GetAttributes(m_path);
    // What the entry's own descriptor showed at OpenAt: the name is not
    // looked up again.
    struct stat record;
    // Fields not copied from m_status below, such as the owner and the times, are passed on as
    // zero.
    std::memset(&record, 0, sizeof record);
    record.st_mode = m_status.mode;
    record.st_nlink = m_status.linkCount;
    record.st_size = static_cast<off_t>(m_status.size);
    record.st_dev = m_status.device;
    unsigned long long size = 0;
    return Zyn::File::NormalizeAttributes(record, m_walkDirectory->GetStatus().device, size);
}

// The size seen when the entry was opened. For a restored file that is 0, and it does not grow
// with Write.
unsigned long long YFile::GetSize() const
{
    return m_status.kind == FILE_KIND_REGULAR ? m_status.size : 0;
}

// The common gate of Write and the setters: it raises unless a restore is open and unfinished, and
// names the calling function in the error.
YDescriptorIo& YFile::RestoreIo(const char* function)
{
    if (!m_opened || m_finished || m_mode != OPEN_MODE_RESTORE || !m_io || !m_io->IsOpen())
        Detail::RaiseCode(Zyn::ZYNERR_FILE_NOT_OPEN, Detail::kLogZynExc, __LINE__, kSource,
                          function, "File is not open for restore: " + m_path.AsUnixPath());
    return *m_io;
}

void YFile::SetUID(unsigned int userId)
{
    // An id of -1 tells fchown to leave that half alone, here the group.
    if (::fchown(RestoreIo("SetUID").GetDescriptor(), userId, static_cast<gid_t>(-1)) != 0)
        Detail::RaiseErrno(errno, Detail::kLogZynExc, __LINE__, kSource, "SetUID",
                           "Could not set the owner of " + m_path.AsUnixPath());
}

void YFile::SetGID(unsigned int groupId)
{
    if (::fchown(RestoreIo("SetGID").GetDescriptor(), static_cast<uid_t>(-1), groupId) != 0)
        Detail::RaiseErrno(errno, Detail::kLogZynExc, __LINE__, kSource, "SetGID",
                           "Could not set the group of " + m_path.AsUnixPath());
}

// Changing the owner can clear the set-user-ID and set-group-ID bits. Finish sets a stored mode
// again, so the owner may be set before or after the mode.
void YFile::SetOwner(unsigned int userId, unsigned int groupId)
{
    if (::fchown(RestoreIo("SetOwner").GetDescriptor(), userId, groupId) != 0)
        Detail::RaiseErrno(errno, Detail::kLogZynExc, __LINE__, kSource, "SetOwner",
                           "Could not set the owner of " + m_path.AsUnixPath());
}

void YFile::SetModeFlags(unsigned int mode)
{
    // Only the permission bits and the three special bits pass: 0100644, with its file type,
    // becomes 0644.
    if (::fchmod(RestoreIo("SetModeFlags").GetDescriptor(), mode & 07777) != 0)
        Detail::RaiseErrno(errno, Detail::kLogZynExc, __LINE__, kSource, "SetModeFlags",
                           "Could not set the mode of " + m_path.AsUnixPath());
    m_modeSet = true;
    m_modeFlags = mode & 07777;
}

void YFile::SetTime(long long accessTime, long long modificationTime)
{
    // ToTimespec keeps the nanoseconds positive for times before 1970: -1 becomes second -1 and
    // nanosecond 999999999.
    const struct timespec times[2] = {ToTimespec(accessTime), ToTimespec(modificationTime)};
    if (::futimens(RestoreIo("SetTime").GetDescriptor(), times) != 0)
        Detail::RaiseErrno(errno, Detail::kLogZynExc, __LINE__, kSource, "SetTime",
                           "Could not set the times of " + m_path.AsUnixPath());
    // Remembered for Finish, because data written after this call changes the modification time
    // again.
    m_timeSet = true;
    m_accessTime = accessTime;
    m_modificationTime = modificationTime;
}

void YFile::AddExtendedAttribute(const Zyn::YString& name, const void* data, int size)
{
    const int descriptor = RestoreIo("AddExtendedAttribute").GetDescriptor();
    // Checked before the cast below, which would turn -1 into 4294967295.
    if (size < 0)
        Detail::RaiseCode(Zyn::ZYNERR_INVALID_PARAM, Detail::kLogZynExc, __LINE__, kSource,
                          "AddExtendedAttribute",
                          "Negative attribute size for " + name + " on " + m_path.AsUnixPath());
    SetExtendedAttribute(descriptor, m_path, name, data, static_cast<unsigned int>(size));
}

// In a backup, directories, links and special files give 0, the same as the end of a file, so a
// caller needs no case for them. The data of a regular file is opened by the first call.
unsigned int YFile::Read(void* buffer, unsigned int size)
{
    if (!m_opened || m_finished)
        Detail::RaiseCode(Zyn::ZYNERR_FILE_NOT_OPEN, Detail::kLogZynExc, __LINE__, kSource, "Read",
                          "File is not open: " + m_path.AsUnixPath());
    if (m_mode == OPEN_MODE_BACKUP)
    {
        if (m_special || m_status.kind != FILE_KIND_REGULAR)
            return 0;
        if (!m_io)
            OpenDataForBackup();
    }
    else if (m_status.kind != FILE_KIND_REGULAR)
        return 0;
    return m_io->Read(buffer, size);
}

void YFile::Write(const void* data, unsigned int size)
{
    YDescriptorIo& io = RestoreIo("Write");
    if (m_status.kind != FILE_KIND_REGULAR)
        Detail::RaiseCode(Zyn::ZYNERR_IS_A_DIR, Detail::kLogZynExc, __LINE__, kSource, "Write",
                          "Cannot write data to directory " + m_path.AsUnixPath());
    // Runs of zeros (whole blocks of them) become holes of the new file,
    // whose bytes are all holes until written; the size is set at the end.
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    unsigned int done = 0;
    // Each round takes the longest run of blocks that are all zero or all not. With 10000 bytes
    // whose first 4096 are zero, the first round skips 4096 and the second writes the remaining
    // 5904 in one go. Blocks count from the start of data, not of the file, and the last may be
    // shorter than kHoleBlock.
    while (done < size)
    {
        const bool zeros = IsZeroBlock(bytes + done, std::min(kHoleBlock, size - done));
        unsigned int end = done;
        // The first test repeats the one above and agrees with it, so end moves by at least one
        // block and the outer loop always advances.
        while (end < size && IsZeroBlock(bytes + end, std::min(kHoleBlock, size - end)) == zeros)
            end += std::min(kHoleBlock, size - end);
        if (zeros)
        {
            // Moving the position writes nothing and does not lengthen the file; later data or
            // Finish does that.
            if (::lseek(io.GetDescriptor(), static_cast<off_t>(end - done), SEEK_CUR) < 0)
                Detail::RaiseErrno(errno, Detail::kLogZynExc, __LINE__, kSource, "Write",
                                   "Cannot write " + m_path.AsUnixPath());
        }
        else
            io.Write(bytes + done, end - done);
        // Only the last run counts: data written after a hole has already stretched the file over
        // it.
        m_holeAtEnd = zeros;
        done = end;
    }
}

// The order matters: size, mode and times are set first, then the file gets its name, and only
// then is the descriptor synced and closed, as each earlier step needs it open. If a step up to
// the naming raises, m_finished stays false.
void YFile::Finish()
{
    if (!m_opened || m_finished)
        Detail::RaiseCode(Zyn::ZYNERR_FILE_NOT_OPEN, Detail::kLogZynExc, __LINE__, kSource,
                          "Finish", "File is not open: " + m_path.AsUnixPath());
    if (m_mode == OPEN_MODE_RESTORE && m_holeAtEnd && m_io && m_io->IsOpen())
    {
        // The size a hole at the end leaves unwritten, before the times.
        const off_t end = ::lseek(m_io->GetDescriptor(), 0, SEEK_CUR);
        // After 4096 bytes of data and 4096 zeros the file is 4096 bytes long but the position is
        // 8192; cutting at the position makes it 8192.
        if (end < 0 || ::ftruncate(m_io->GetDescriptor(), end) != 0)
            Detail::RaiseErrno(errno, Detail::kLogZynExc, __LINE__, kSource, "Finish",
                               "Cannot write " + m_path.AsUnixPath());
        m_holeAtEnd = false;
    }
    if (m_mode == OPEN_MODE_RESTORE)
    {
        // Writing and changing the owner can both clear special mode bits, so the stored mode is
        // set again.
        if (m_modeSet)
            SetModeFlags(m_modeFlags);
        // The times come after the last write and ftruncate, which both set the modification time
        // to now. Linking and renaming leave it alone.
        if (m_timeSet)
            SetTime(m_accessTime, m_modificationTime);
    }
    // Skipped for a directory, which has its name already.
    if (m_mode == OPEN_MODE_RESTORE && m_restoreDirectory.IsValid() && m_io && m_io->IsOpen())
    {
        try
        {
            PutInPlace();
        }
        catch (...)
        {
            DropTemporaryName();
            throw;
        }
    }
    // Set after SetModeFlags and SetTime, which RestoreIo would otherwise refuse, and before the
    // close: if the sync or close raises, the file is in place and a second Finish is refused.
    m_finished = true;
    if (m_io && m_io->IsOpen())
    {
        // Restored data is synced, if wanted, and its close error raised. A backup only read, so
        // its descriptor is simply dropped.
        if (m_mode == OPEN_MODE_RESTORE)
            m_io->Finish();
        else
            m_io.reset();
    }
}

} // namespace File
} // namespace Backup
