#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Corvane/File/YFileRestoreMixinBase.h"
#include "Zyn/Thread/YTaskManager.h"
#include "Zyn/Util/YUnxHandle.h"
#include "zovIzizod/File/YFile.h"

namespace Backup
{
namespace File
{
class YUnixFileMetadata;
} // namespace File
} // namespace Backup

namespace Corvane
{
namespace File
{
// Recreates restored entries from their Unix metadata, each beneath its
// restore root: the target of the rename that applied to it, or "/".
//
// A path is resolved one name at a time from a directory descriptor. On the
// way to a renamed root, and below the root "/", a symbolic link is followed
// only when nobody but root could have placed it (root's link in root's
// directory that group and others cannot write); below a renamed root no
// link is followed. Missing directories are made at mode 0700 and get their
// own metadata when their group comes. The entry itself is made at its
// directory's descriptor: a link with its target kept as bytes, under a
// temporary name, its owner and times set through its own O_PATH descriptor
// before it is renamed into place; a file or directory with owner, group,
// mode, extended attributes (a refused one gives warning 0x8007) and times.
// A file takes its name only once its data checked out (YFile): a group that
// fails leaves what stood at the name as it was.
//
// Names of one hard-linked file (equal hard-link identity) are given back
// as links: a name whose file already has a name restored well in this
// restore is linked to it at once and its data is checked and dropped; the
// others are restored with their data and replaced by links in
// FinishRestore. Where no link can be made, a name stays a file of its own.
//
// Files are closed without a sync; FinishRestore syncs each file system
// written once, after the pending links and the directories' times. While
// the restore goes on, a thread of its own writes the file systems' dirty
// data back now and then (syncfs), so that the closing sync finds little
// left; only the closing sync's outcome counts.
class YFileRestoreMixin : public YFileRestoreMixinBase
{
public:
    explicit YFileRestoreMixin(WarningCallback warning);
    ~YFileRestoreMixin() override;

    std::unique_ptr<Pieces::IPieceWriter>
    RestoreFileOpen(Backup::File::YMetadataBase& metadata) override;
    // 1 (replace what stands), plus 8 for a directory.
    virtual Backup::File::YFile::OPTIONS
    GetRestoreFileOpenOptions(const Backup::File::YUnixFileMetadata& metadata) const;

    // Ends the restore: links the hard-linked names restored as files,
    // sets the restored directories' times again (deepest first) and syncs
    // each file system written. A failed sync raises. Safe to call again.
    void FinishRestore();

    // Where an entry goes: the names of its root below "/" and its own.
    struct Placement
    {
        std::vector<Zyn::YString> root;
        std::vector<Zyn::YString> names; // below "/", root's names first
        Zyn::YString shown;              // the file path
    };

private:
    enum LinkState : unsigned int
    {
        NAME_WRITING = 0,
        NAME_GOOD = 1,
        NAME_FAILED = 2,
        NAME_LINKED = 3
    };
    struct LinkName
    {
        Placement placement;
        unsigned long long device;
        unsigned long long inode;
        LinkState state;
    };
    struct DirectoryTimes
    {
        Placement placement;
        unsigned long long device;
        unsigned long long inode;
        long long time;
    };
    class YHardLinkIo;

    Placement Place(Backup::File::YUnixFileMetadata& metadata, const Backup::YJobPath& root) const;
    // The entry's directory, created where missing when create is set.
    Zyn::Util::YUnxHandle OpenParent(const Placement& placement, bool create) const;
    // The descriptor of a renamed root, opened at its first use and kept.
    int RootDescriptor(const Placement& placement, bool create) const;
    // Keeps the file system of directory for the closing sync and removes,
    // the first time this restore writes in directory, the temporary names a
    // restore killed before it left there.
    void NoteDirectory(int directory);
    // Links name (in directory) to a name of identity restored well; false
    // when there is none or no link could be made.
    bool LinkToRestoredName(const Zyn::YString& identity, int directory,
                            const Placement& placement);
    void SetLinkState(const Zyn::YString& identity, std::size_t index, LinkState state);
    // An O_PATH descriptor of name's inode when it is still device/inode.
    Zyn::Util::YUnxHandle OpenRestoredInode(const Placement& placement, unsigned long long device,
                                            unsigned long long inode) const;
    void LinkPendingNames();
    void SetDirectoryTimes();
    // The early write-back: started with the first file system noted (under
    // m_restoreMutex), stopped and joined by FinishRestore and the
    // destructor.
    void StartWriteBack();
    void StopWriteBack();
    void WriteBackLoop();

    std::mutex m_restoreMutex;
    std::map<Zyn::YString, std::vector<LinkName>> m_hardLinks;
    std::vector<DirectoryTimes> m_directories;
    std::map<unsigned long long, Zyn::Util::YUnxHandle> m_fileSystems;
    std::set<std::pair<unsigned long long, unsigned long long>> m_sweptDirectories;
    std::thread m_writeBack;
    std::mutex m_writeBackMutex;
    std::condition_variable m_writeBackWake;
    bool m_writeBackStop = false;
    mutable std::mutex m_rootsMutex;
    mutable std::map<std::string, Zyn::Util::YUnxHandle> m_roots;
    // Held for the restore, so that the writers that check large pieces on
    // the hashing pool do not make and unmake it file by file.
    boost::shared_ptr<Zyn::Thread::YTaskManager> m_hashTasks;
};
} // namespace File
} // namespace Corvane
