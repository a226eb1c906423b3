/*
 * Restores files, directories, symbolic links and hard links to a Unix file system, reaching each
 * item through directory descriptors. RestoreFileOpen places an item, makes it and returns the
 * writer for its data, noting on the way what can only be settled at the end. FinishRestore
 * settles it: remaining hard links, directory times and the closing sync. Streams may work in
 * parallel, so m_restoreMutex guards these notes and m_rootsMutex the root descriptors, while
 * m_writeBackMutex guards the stop flag of the background write-back. Writers should be done
 * before FinishRestore, which takes the notes away from them.
 */
#include "Corvane/File/Unix/YFileRestoreMixin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "Corvane/Pieces/HashTasks.h"
#include "Corvane/Pieces/Unix/YPieceWriter.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/String/YStream.h"
#include "zovIzizod/File/RestorePaths.h"
#include "zovIzizod/File/YUnixFileMetadata.h"

namespace Corvane
{
namespace File
{
namespace
{
const char* const kSource = "Corvane/File/Unix/YFileRestoreMixin";
constexpr unsigned int kLogZynExc = 15;
constexpr unsigned int kLogCritical = 510;
constexpr unsigned int kErrorInvalidParam = 58;
constexpr unsigned int kErrorNotSupported = 86;
// How often the restored file systems' dirty data is written back while the
// restore goes on.
constexpr std::chrono::milliseconds kWriteBackInterval(250);

[[noreturn]] void Raise(unsigned int code, unsigned int mask, unsigned int line,
                        const char* function, const Zyn::YString& text)
{
    throw Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, mask, code, line,
                                     kSource, function, text);
}

[[noreturn]] void RaiseErrno(int err, unsigned int line, const char* function,
                             const Zyn::YString& text)
{
    throw Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_ERRNO, kLogZynExc,
                                     static_cast<unsigned int>(err), line, kSource, function, text);
}

// io is null for an item that has no data left to write, such as a link; the scope goes along in
// either case.
std::unique_ptr<Pieces::IPieceWriter> MakeWriter(std::unique_ptr<Backup::File::IFileIo> io,
                                                 Zyn::Util::YScope scope)
{
    return std::unique_ptr<Pieces::IPieceWriter>(
        new Pieces::YPieceWriter(std::move(io), std::move(scope)));
}
} // namespace

// The file I/O of a name of a hard-linked file restored with its data: its
// finish marks the name as restored well, a drop without finish as failed.
class YFileRestoreMixin::YHardLinkIo : public Backup::File::IFileIo
{
public:
    YHardLinkIo(YFileRestoreMixin& mixin, Zyn::YString identity, std::size_t index,
                std::unique_ptr<Backup::File::YFile> file)
        : m_mixin(mixin)
        , m_identity(std::move(identity))
        , m_index(index)
        , m_file(std::move(file))
        , m_finished(false)
    {
    }
    ~YHardLinkIo() override
    {
        if (!m_finished)
            m_mixin.SetLinkState(m_identity, m_index, NAME_FAILED);
    }
    unsigned int Read(void* buffer, unsigned int size) override
    {
        return m_file->Read(buffer, size);
    }
    void Write(const void* data, unsigned int size) override { m_file->Write(data, size); }
    void Finish() override
    {
        // The order matters: if finishing the file throws, m_finished stays false and the
        // destructor marks the name as failed, so no other name is linked to a partial file.
        m_file->Finish();
        m_finished = true;
        m_mixin.SetLinkState(m_identity, m_index, NAME_GOOD);
    }

private:
    YFileRestoreMixin& m_mixin;
    Zyn::YString m_identity;
    std::size_t m_index;
    std::unique_ptr<Backup::File::YFile> m_file;
    bool m_finished;
};

YFileRestoreMixin::YFileRestoreMixin(WarningCallback warning)
    : YFileRestoreMixinBase(std::move(warning))
    , m_hashTasks(Pieces::AcquireHashTaskManager())
{
}

YFileRestoreMixin::~YFileRestoreMixin()
{
    // Needed even when FinishRestore was never called: destroying a joinable std::thread
    // terminates the process, and the loop uses this object's members.
    StopWriteBack();
}

void YFileRestoreMixin::StartWriteBack()
{
    // The caller, NoteDirectory, holds m_restoreMutex, which also guards m_writeBack. A running
    // loop needs no restart, because it reads the list of file systems anew in each round.
    if (m_writeBack.joinable())
        return;
    {
        // An earlier stop leaves the flag set, and a new thread would end at once without this
        // reset.
        std::lock_guard<std::mutex> lock(m_writeBackMutex);
        m_writeBackStop = false;
    }
    try
    {
        m_writeBack = std::thread([this]() { WriteBackLoop(); });
    }
    catch (const std::system_error&)
    {
        // No thread to spare: the closing sync writes everything back.
    }
}

void YFileRestoreMixin::StopWriteBack()
{
    // The thread is moved out under the lock but joined without it. The loop takes m_restoreMutex
    // in every round, so joining while holding it could wait forever. A second call finds nothing
    // joinable and returns.
    std::thread writeBack;
    {
        std::lock_guard<std::mutex> lock(m_restoreMutex);
        writeBack.swap(m_writeBack);
    }
    if (!writeBack.joinable())
        return;
    {
        // Set under the mutex the loop waits with, so the change cannot fall between its test of
        // the flag and its sleep and leave the wake-up unnoticed.
        std::lock_guard<std::mutex> lock(m_writeBackMutex);
        m_writeBackStop = true;
    }
    m_writeBackWake.notify_all();
    writeBack.join();
}

void YFileRestoreMixin::WriteBackLoop()
{
    for (;;)
    {
        {
            std::unique_lock<std::mutex> lock(m_writeBackMutex);
            // The predicate makes a stop set beforehand return at once and lets spurious wake-ups
            // sleep on, so the steps below run about every 250 ms.
            m_writeBackWake.wait_for(lock, kWriteBackInterval,
                                     [this]() { return m_writeBackStop; });
            if (m_writeBackStop)
                return;
        }
        // Each file system through an open file of its own: a write-back
        // error that a sync reports is reported once per open file, and the
        // closing sync, through the kept one, must still see every error
        // since the restore began.
        std::vector<Zyn::Util::YUnxHandle> fileSystems;
        {
            // Only the opening is done under the lock; the syncs may take long and would hold up
            // every stream that notes a file. Opening "." creates a new open file description,
            // where a duplicated descriptor would share the kept one's error state.
            std::lock_guard<std::mutex> lock(m_restoreMutex);
            for (const auto& fileSystem : m_fileSystems)
                fileSystems.emplace_back(::openat(fileSystem.second.GetDescriptor(), ".",
                                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC),
                                         true);
        }
        // A failure here is the closing sync's to report.
        for (const Zyn::Util::YUnxHandle& fileSystem : fileSystems)
            if (fileSystem.IsValid())
                ::syncfs(fileSystem.GetDescriptor());
    }
}

Backup::File::YFile::OPTIONS
YFileRestoreMixin::GetRestoreFileOpenOptions(const Backup::File::YUnixFileMetadata& metadata) const
{
    unsigned int options = Backup::File::YFile::OPTION_REPLACE;
    if (metadata.IsDirectoryForRestore())
        options |= Backup::File::YFile::OPTION_DIRECTORY;
    return static_cast<Backup::File::YFile::OPTIONS>(options);
}

std::unique_ptr<Pieces::IPieceWriter>
YFileRestoreMixin::RestoreFileOpen(Backup::File::YMetadataBase& metadata)
{
    // Comes first because the renames change the metadata whose job path Place reads below. The
    // returned root is empty when no rename applied.
    const Backup::YJobPath root = ProcessFileRenameOperations(metadata);
    // Held here until a writer takes it over; if a later step throws, it ends with this method.
    Zyn::Util::YScope scope = WaitIfOtherHardlinksAreBeingRestored(metadata);
    if (metadata.GetMetadataType() != Backup::File::YMetadataBase::METADATA_TYPE_UNIX)
        Raise(kErrorNotSupported, kLogCritical, __LINE__, "RestoreFileOpen",
              "Currently, only files backed up from a Unix system may be restored to a Unix "
              "system");
    // This cast checks nothing itself and relies on the metadata type test above.
    auto& unix = static_cast<Backup::File::YUnixFileMetadata&>(metadata);
    const Placement placement = Place(unix, root);
    const Zyn::YString& shown = placement.shown;
    const Zyn::YString& leaf = placement.names.back();
    const Zyn::Util::YUnxHandle directory = OpenParent(placement, true);
    // Borrowed from directory, which stays open until the method returns. The item is named
    // relative to this descriptor, so renaming a parent meanwhile does not redirect the restore.
    const int parent = directory.GetDescriptor();
    // Done before the item is made, so the descriptor kept for the closing sync is older than the
    // writes whose errors it has to report.
    NoteDirectory(parent);

    // A symbolic link is complete as soon as it is made. It returns before the hard-link
    // bookkeeping, and its writer gets no file.
    if (!unix.GetSymbolicLinkTarget().empty())
    {
        Backup::File::RestoreSymbolicLinkAt(parent, leaf, unix.GetSymbolicLinkTarget(),
                                            unix.GetUserId(), unix.GetGroupId(),
                                            unix.GetLastWriteTime(), shown);
        return MakeWriter(nullptr, std::move(scope));
    }

    // Directories get an empty identity, which keeps them out of all hard-link handling below.
    const Zyn::YString identity =
        unix.IsDirectoryForRestore() ? Zyn::YString() : unix.GetHardLinkIdentity();
    if (!identity.empty() && LinkToRestoredName(identity, parent, placement))
        return MakeWriter(nullptr, std::move(scope));

    // A file is written without a name (or under a temporary one) and takes
    // its own only once it is whole (YFile), and is not begun where a
    // directory with entries stands; a directory over a directory is kept.
    if (!unix.IsDirectoryForRestore())
        Backup::File::CheckRestoreReplace(parent, leaf, shown);
    std::unique_ptr<Backup::File::YFile> file(new Backup::File::YFile);
    file->Initialize(4294967295ull);
    // Syncing file by file is switched off because FinishRestore syncs each whole file system
    // once.
    file->SetSyncOnFinish(false);
    // NoteDirectory has already swept this directory once for the restore; repeating it for each
    // file would be wasted work.
    file->SetSweepTemporaryNames(false);
    file->OpenBeneath(parent, Zyn::File::YPath(leaf), GetRestoreFileOpenOptions(unix));
    file->SetOwner(unix.GetUserId(), unix.GetGroupId());
    file->SetModeFlags(unix.GetModeFlags());
    file->SetTime(unix.GetLastWriteTime(), unix.GetLastWriteTime());
    for (const auto& attribute : unix.GetExtendedAttributeMap())
    {
        // Gives an empty attribute value a valid pointer to go with its size of 0.
        const unsigned char none = 0;
        const auto& value = attribute.second;
        // Caught per attribute: one the file system refuses becomes a warning, and the others and
        // the file's data are still restored.
        try
        {
            file->AddExtendedAttribute(attribute.first,
                                       value.Size() != 0 ? value.Cast<unsigned char>() : &none,
                                       static_cast<int>(value.Size()));
        }
        catch (const Zyn::Exception::YError& error)
        {
            Warn(YWarning::UNIX_CANNOT_ADD_EXTENDED_ATTRIBUTE, {shown, error.GetDescription()});
        }
    }
    // Device and inode are noted with the name so that later steps can tell whether the name still
    // leads to what was made here.
    const Backup::File::FileStatus& made = file->GetStatus();
    // The time is kept for SetDirectoryTimes, because each entry made in the directory later on
    // changes its modification time again.
    if (unix.IsDirectoryForRestore())
    {
        std::lock_guard<std::mutex> lock(m_restoreMutex);
        m_directories.push_back({placement, made.device, made.inode, unix.GetLastWriteTime()});
    }
    if (identity.empty())
        return MakeWriter(std::move(file), std::move(scope));

    std::size_t index;
    {
        std::lock_guard<std::mutex> lock(m_restoreMutex);
        std::vector<LinkName>& names = m_hardLinks[identity];
        // Names are only appended, so this position still means the same entry when the writer
        // reports back. A pointer would not do, as the vector may reallocate.
        index = names.size();
        // Without data the group ends with its metadata: the name is
        // complete as soon as it is made.
        names.push_back({placement, made.device, made.inode,
                         unix.GetStatus().size == 0 ? NAME_GOOD : NAME_WRITING});
    }
    // The entry is already marked good, so no wrapper is needed to report the finish.
    if (unix.GetStatus().size == 0)
        return MakeWriter(std::move(file), std::move(scope));
    return MakeWriter(std::unique_ptr<Backup::File::IFileIo>(
                          new YHardLinkIo(*this, identity, index, std::move(file))),
                      std::move(scope));
}

YFileRestoreMixin::Placement YFileRestoreMixin::Place(Backup::File::YUnixFileMetadata& metadata,
                                                      const Backup::YJobPath& root) const
{
    Placement placement;
    placement.shown = GetFilePathFromJobPath(metadata.GetJobPath(0)).AsUnixPath();
    placement.names = Backup::File::SplitRestoreNames(placement.shown);
    if (placement.names.empty())
        Raise(kErrorInvalidParam, kLogCritical, __LINE__, "RestoreFileOpen",
              "Not a path a file can be restored to: " + placement.shown);
    if (!root.IsEmpty())
    {
        const Zyn::YString rootPath = GetFilePathFromJobPath(root).AsUnixPath();
        placement.root = Backup::File::SplitRestoreNames(rootPath);
        // Compared name by name, not as text: with the root /srv/a, /srv/a/b is accepted while
        // /srv/ab/c is refused.
        if (placement.root.size() > placement.names.size() ||
            !std::equal(placement.root.begin(), placement.root.end(), placement.names.begin()))
            Raise(kErrorInvalidParam, kLogCritical, __LINE__, "RestoreFileOpen",
                  placement.shown + " lies outside its restore root " + rootPath);
        // The root itself is reached as the way to a root is.
        if (placement.root.size() == placement.names.size())
            placement.root.pop_back();
    }
    // From here on names is not empty and root is shorter than names, even when the item is the
    // root itself. OpenParent relies on both for its ranges.
    return placement;
}

Zyn::Util::YUnxHandle YFileRestoreMixin::OpenParent(const Placement& placement, bool create) const
{
    const std::vector<Zyn::YString> parents(placement.names.begin(), placement.names.end() - 1);
    if (placement.root.empty())
        return Backup::File::OpenRestoreDirectoryFromRoot(parents, placement.shown, create);
    // For the root /srv/a and the item /srv/a/b/c, parents holds srv, a and b, and only b is left
    // to open beneath the root's descriptor.
    const std::vector<Zyn::YString> below(parents.begin() + placement.root.size(), parents.end());
    return Backup::File::OpenRestoreDirectoryBeneath(RootDescriptor(placement, create), below,
                                                     placement.shown, create);
}

int YFileRestoreMixin::RootDescriptor(const Placement& placement, bool create) const
{
    // A root is resolved once per restore: what lies beneath it is reached
    // from its descriptor, so a later change of the way to it changes
    // nothing of where this restore writes.
    std::string key;
    for (const Zyn::YString& name : placement.root)
        key += "/" + static_cast<const std::string&>(name);
    {
        std::lock_guard<std::mutex> lock(m_rootsMutex);
        const auto found = m_roots.find(key);
        if (found != m_roots.end())
            return found->second.GetDescriptor();
    }
    // Opened without the lock, so two streams may resolve the same root at once; the emplace below
    // settles which result counts.
    Zyn::Util::YUnxHandle root =
        Backup::File::OpenRestoreDirectoryFromRoot(placement.root, placement.shown, create);
    std::lock_guard<std::mutex> lock(m_rootsMutex);
    // emplace keeps an entry that another stream added first, and the handle opened here is then
    // closed. Everyone thus uses one descriptor, which m_roots owns until FinishRestore clears it;
    // callers must not close it.
    return m_roots.emplace(key, std::move(root)).first->second.GetDescriptor();
}

void YFileRestoreMixin::NoteDirectory(int directory)
{
    struct stat status;
    if (::fstat(directory, &status) != 0)
        RaiseErrno(errno, __LINE__, "RestoreFileOpen", "Cannot examine a restored directory");
    // Decided under the lock but carried out after it, so going through a large directory does not
    // block the other streams.
    bool sweep;
    {
        std::lock_guard<std::mutex> lock(m_restoreMutex);
        // second is true only for the first insertion of this device and inode pair, so each
        // directory is swept once, whatever path led to it.
        sweep = m_sweptDirectories.emplace(status.st_dev, status.st_ino).second;
        if (m_fileSystems.count(status.st_dev) == 0)
        {
            // The duplicate outlives the caller's handle yet shares its open file description, so
            // the closing sync sees write-back errors from the time the directory was opened. One
            // descriptor per device is enough for syncfs.
            Zyn::Util::YUnxHandle kept(::fcntl(directory, F_DUPFD_CLOEXEC, 0), true);
            if (!kept.IsValid())
                RaiseErrno(errno, __LINE__, "RestoreFileOpen",
                           "Cannot keep a restored file system");
            m_fileSystems.emplace(status.st_dev, std::move(kept));
            StartWriteBack();
        }
    }
    if (sweep)
        Backup::File::SweepRestoreTemporaryNames(directory);
}

Zyn::Util::YUnxHandle YFileRestoreMixin::OpenRestoredInode(const Placement& placement,
                                                           unsigned long long device,
                                                           unsigned long long inode) const
{
    const Zyn::Util::YUnxHandle parent = OpenParent(placement, false);
    // O_PATH with O_NOFOLLOW takes hold of the name itself without opening its content; a symbolic
    // link is therefore not followed and fails the regular-file test below.
    Zyn::Util::YUnxHandle handle(::openat(parent.GetDescriptor(), placement.names.back().c_str(),
                                          O_PATH | O_NOFOLLOW | O_CLOEXEC),
                                 true);
    if (!handle.IsValid())
        RaiseErrno(errno, __LINE__, "OpenRestoredInode", "Cannot open " + placement.shown);
    struct stat status;
    if (::fstat(handle.GetDescriptor(), &status) != 0)
        RaiseErrno(errno, __LINE__, "OpenRestoredInode", "Cannot examine " + placement.shown);
    // Both numbers are compared because an inode number is unique only within its file system.
    if (!S_ISREG(status.st_mode) || status.st_dev != device || status.st_ino != inode)
        Raise(kErrorInvalidParam, kLogZynExc, __LINE__, "OpenRestoredInode",
              placement.shown + " is no longer the file this restore made");
    return handle;
}

bool YFileRestoreMixin::LinkToRestoredName(const Zyn::YString& identity, int directory,
                                           const Placement& placement)
{
    // Copied under the lock so that the file system calls below run without it.
    std::vector<LinkName> candidates;
    {
        std::lock_guard<std::mutex> lock(m_restoreMutex);
        const auto found = m_hardLinks.find(identity);
        if (found == m_hardLinks.end())
            return false;
        // Linked names are left out, as each shares its inode with a good one; names still being
        // written or failed have no complete data to offer.
        for (const LinkName& name : found->second)
            if (name.state == NAME_GOOD)
                candidates.push_back(name);
    }
    const Zyn::YString& leaf = placement.names.back();
    for (const LinkName& candidate : candidates)
    {
        Zyn::Util::YUnxHandle inode;
        try
        {
            inode = OpenRestoredInode(candidate.placement, candidate.device, candidate.inode);
        }
        catch (const Zyn::Exception::YError&)
        {
            // This name was removed or replaced since, but another good one may still lead to the
            // data.
            continue;
        }
        // Hard links cannot cross file systems. Returning false is no error: the caller then
        // writes the item as a file of its own.
        struct stat here;
        if (::fstat(directory, &here) != 0 || here.st_dev != candidate.device)
            return false;
        // Linked at the name where nothing stands there, else under a
        // temporary name and renamed over what stands there.
        if (::linkat(inode.GetDescriptor(), "", directory, leaf.c_str(), AT_EMPTY_PATH) != 0)
        {
            // EEXIST only means that something stands at the name. Other errors, such as too many
            // links to the inode, make the caller write the data in full.
            if (errno != EEXIST)
                return false;
            Backup::File::PrepareRestoreReplace(directory, leaf, placement.shown);
            const Zyn::YString temporary = Backup::File::MakeRestoreTemporaryName();
            if (::linkat(inode.GetDescriptor(), "", directory, temporary.c_str(), AT_EMPTY_PATH) !=
                0)
                return false;
            if (::renameat(directory, temporary.c_str(), directory, leaf.c_str()) != 0)
            {
                ::unlinkat(directory, temporary.c_str(), 0);
                return false;
            }
        }
        std::lock_guard<std::mutex> lock(m_restoreMutex);
        // Recorded as linked rather than good, so LinkPendingNames passes over it: it already
        // shares the inode.
        m_hardLinks[identity].push_back(
            {placement, candidate.device, candidate.inode, NAME_LINKED});
        return true;
    }
    // Reached when no name was good yet or none still leads to its file. The item is then written
    // in full, and LinkPendingNames may join it to the others at the end.
    return false;
}

void YFileRestoreMixin::SetLinkState(const Zyn::YString& identity, std::size_t index,
                                     LinkState state)
{
    std::lock_guard<std::mutex> lock(m_restoreMutex);
    // Once LinkPendingNames has taken the map, a late report finds no entry and changes nothing.
    const auto found = m_hardLinks.find(identity);
    if (found != m_hardLinks.end() && index < found->second.size())
        found->second[index].state = state;
}

// Joins names that were written as separate copies, which happens when several streams restore
// names of one file before any of them is good. The first good name is the source. If a has inode
// 10 and b inode 11, b is replaced by a link to 10.
void YFileRestoreMixin::LinkPendingNames()
{
    std::map<Zyn::YString, std::vector<LinkName>> hardLinks;
    {
        std::lock_guard<std::mutex> lock(m_restoreMutex);
        hardLinks.swap(m_hardLinks);
    }
    unsigned long long serial = 0;
    for (const auto& entry : hardLinks)
    {
        const std::vector<LinkName>& names = entry.second;
        const auto first = std::find_if(names.begin(), names.end(),
                                        [](const LinkName& n) { return n.state == NAME_GOOD; });
        if (first == names.end())
            continue;
        for (auto name = first + 1; name != names.end(); ++name)
        {
            if (name->state != NAME_GOOD ||
                (name->device == first->device && name->inode == first->inode))
                continue;
            // Where no link can be made the name stays a complete file.
            try
            {
                const Zyn::Util::YUnxHandle source =
                    OpenRestoredInode(first->placement, first->device, first->inode);
                // Called only for its check; the handle is dropped. It throws if the name no
                // longer leads to the copy this restore wrote, so the rename below does not
                // replace something else.
                OpenRestoredInode(name->placement, name->device, name->inode);
                const Zyn::Util::YUnxHandle parent = OpenParent(name->placement, false);
                Zyn::YStream temporary;
                // The process id and a running number keep the names apart, as in
                // .restore-link-4711-1 and .restore-link-4711-2.
                temporary << ".restore-link-" << ::getpid() << "-" << ++serial;
                const Zyn::YString temporaryName(temporary);
                if (::linkat(source.GetDescriptor(), "", parent.GetDescriptor(),
                             temporaryName.c_str(), AT_EMPTY_PATH) != 0)
                    continue;
                if (::renameat(parent.GetDescriptor(), temporaryName.c_str(),
                               parent.GetDescriptor(), name->placement.names.back().c_str()) != 0)
                    ::unlinkat(parent.GetDescriptor(), temporaryName.c_str(), 0);
            }
            catch (const Zyn::Exception::YError&)
            {
            }
        }
    }
}

void YFileRestoreMixin::SetDirectoryTimes()
{
    std::vector<DirectoryTimes> directories;
    {
        std::lock_guard<std::mutex> lock(m_restoreMutex);
        directories.swap(m_directories);
    }
    // Deeper directories come first, so /a/b/c is handled before /a/b. The sort is stable, so if
    // one directory was noted twice under the same path, the time noted last wins.
    std::stable_sort(directories.begin(), directories.end(),
                     [](const DirectoryTimes& a, const DirectoryTimes& b) {
                         return a.placement.names.size() > b.placement.names.size();
                     });
    for (const DirectoryTimes& directory : directories)
    {
        try
        {
            const Zyn::Util::YUnxHandle parent = OpenParent(directory.placement, false);
            const Zyn::Util::YUnxHandle handle(
                ::openat(parent.GetDescriptor(), directory.placement.names.back().c_str(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC),
                true);
            struct stat status;
            if (!handle.IsValid() || ::fstat(handle.GetDescriptor(), &status) != 0 ||
                status.st_dev != directory.device || status.st_ino != directory.inode)
                continue;
            struct timespec times[2];
            // Division truncates towards zero, but tv_nsec must lie between 0 and 999999999. A
            // time before 1970 therefore borrows a second: -1500000000 gives -1 and -500000000,
            // which becomes -2 seconds and 500000000 nanoseconds.
            const long long seconds = directory.time / 1000000000;
            long long nanoseconds = directory.time % 1000000000;
            times[0].tv_sec = static_cast<time_t>(nanoseconds < 0 ? seconds - 1 : seconds);
            times[0].tv_nsec =
                static_cast<long>(nanoseconds < 0 ? nanoseconds + 1000000000 : nanoseconds);
            // The metadata's last write time serves as the access time too.
            times[1] = times[0];
            ::futimens(handle.GetDescriptor(), times);
        }
        catch (const Zyn::Exception::YError&)
        {
            // Gone or replaced since: nothing of this restore to set.
        }
    }
}

void YFileRestoreMixin::FinishRestore()
{
    // The order of these steps matters. Links are made before the directory times are set, because
    // renaming into a directory changes its time, and the sync comes last so that it covers both.
    StopWriteBack();
    LinkPendingNames();
    SetDirectoryTimes();
    std::map<unsigned long long, Zyn::Util::YUnxHandle> fileSystems;
    {
        std::lock_guard<std::mutex> lock(m_restoreMutex);
        // Taking the maps out closes their descriptors when this method ends, even if it throws,
        // and lets a further restore sweep and keep its directories afresh.
        fileSystems.swap(m_fileSystems);
        m_sweptDirectories.clear();
    }
    {
        std::lock_guard<std::mutex> lock(m_rootsMutex);
        m_roots.clear();
    }
    // Every file system is synced even after one fails; the first error is kept and raised once
    // all have been tried.
    int failure = 0;
    for (const auto& fileSystem : fileSystems)
        if (::syncfs(fileSystem.second.GetDescriptor()) != 0 && failure == 0)
            failure = errno;
    if (failure != 0)
        RaiseErrno(failure, __LINE__, "FinishRestore", "Cannot sync the restored file systems");
}
} // namespace File
} // namespace Corvane
