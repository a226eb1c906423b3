#pragma once

#include <deque>
#include <list>
#include <memory>
#include <utility>

#include <boost/function.hpp>

#include "Corvane/File/IDatabase.h"
#include "Corvane/File/IFileManager.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/File/Enumerate.h"
#include "Zyn/File/YPath.h"
#include "Zyn/Log/LogPrefix.h"
#include "Zyn/Thread/YMutex.h"
#include "zovIzizod/File/DirectoryWalk.h"
#include "zovIzizod/File/YSelectionManager.h"

namespace Corvane
{
namespace File
{
// The second pass: walks the file system depth first from the selections'
// include tops and decides entry by entry what the object's streams receive,
// in two phases. First the selected directories, with the unselected
// directories above a selected item, all on one stream (the directory
// stream); then, once no group handed out is left uncommitted (so every
// directory has its database id), the selected files, on all streams. One
// call hands out one action; actions carry the tag "filemgr".
//
// Between calls the pass keeps only the stack of open directories, the
// unsent parents and the remaining roots. A call holds the pass's mutex while
// it moves the walk on, so the streams' calls take turns there; the status
// call of a file handed out is made after it, so the streams make theirs side
// by side. One stream is never made to wait for another (it is told
// FLUSH_REPLY instead).
class YFileManagerBase : public IFileManager
{
public:
    enum EnumerationStep : unsigned int
    {
        REQUIRED_PARENTS_IN_SELECTION_ROOTS = 0,
        ONLY_DIRS = 1,
        WAIT_FOR_LAST_DIR_DB_ID = 2,
        ONLY_FILES = 3
    };

    // One open directory of the walk. A root is opened by its path; every
    // directory below it through its parent's descriptor, as the entry its
    // parent listed (see Backup::File::YWalkDirectory).
    struct EnumContext
    {
        EnumContext(const Zyn::File::YPath& directory,
                    std::shared_ptr<const Backup::File::YWalkEntry> entry)
            : m_directory(directory)
            , m_entry(std::move(entry))
        {
        }
        Zyn::File::YPath m_directory;
        // Null for a root.
        std::shared_ptr<const Backup::File::YWalkEntry> m_entry;
        // False until the directory has been opened.
        bool m_started = false;
        std::shared_ptr<Backup::File::YWalkDirectory> m_walk;
        // The entry being considered, while m_hasCurrent.
        std::shared_ptr<const Backup::File::YWalkEntry> m_current;
        // Set when the directory could not be opened or read.
        Zyn::Exception::YError m_error;
    };

    // Reads [debug] testForceEnumerationErrorOnPath. An empty cancellation
    // query never answers true. The roots are the concrete pass's.
    YFileManagerBase(const IDatabase& database, Backup::File::YSelectionManager selections,
                     Zyn::YString logPostfix, boost::function<bool()> isCancelled);
    ~YFileManagerBase() override;

    Zyn::YString GetLogPrefix() const override { return m_logPostfix; }
    // The next action for the stream; never EMPTY. A cancelled job raises the
    // fatal 514 at the next step of the walk; other errors pass through and
    // leave the current entry current.
    YFileAction NextFile(const Zyn::YString& streamId) override;
    // A closed directory stream gives up its role; the next stream that calls
    // in the directory steps takes it and goes on with the walk.
    void BackupStreamClosed(const Zyn::YString& streamId) override;
    // Nothing: cancellation reaches the pass through its query.
    void Cancel(bool cancel) override;
    // Called once, with the pass's mutex held, when the pass moves from its
    // directories to its files: the streams it told FLUSH_REPLY meanwhile
    // may take files now, and the object wakes them (an unchanged directory
    // or file is no progress the object would signal otherwise). Set before
    // the first NextFile; it must not call back into the pass.
    void SetFilesStepHook(boost::function<void()> hook);

    // Entries passed over whatever the selections say (judged from what the
    // walk saw of the entry).
    virtual bool ShouldIgnoreWithoutCheckingSelections(const Backup::File::YWalkEntry& entry) = 0;

    static Zyn::YString EnumerationStepToString(EnumerationStep step);

protected:
    // The rest take m_mutex held.
    // The next action; an INCLUDE's walk entry may be unexamined.
    YFileAction NextFileLocked(const Zyn::YString& streamId);
    YFileAction ThrottleNonDirThreads(const Zyn::YString& streamId);
    YFileAction DoRequiredParentsOfSelectionRootsStep();
    YFileAction DoDirectoriesStep();
    YFileAction DoWaitForLastDirDbIdStep(const Zyn::YString& streamId);
    YFileAction DoFilesStep();
    YFileAction ContinueEnumeration();
    YFileAction EnumerateNext();
    // A root of the walk (opened by its path).
    void PushEnumerationPath(const Zyn::File::YPath& path);
    // A directory below a root, as its parent listed it.
    void PushEnumerationEntry(const std::shared_ptr<const Backup::File::YWalkEntry>& entry);
    Zyn::Exception::YError TestForceEnumerationError(const EnumContext& context) const;
    // The action for the entry and whether to move past it. An INCLUDE
    // carries the entry, so that it is opened through the walk's directory.
    std::pair<YFileAction, bool>
    DetermineFileAction(const std::shared_ptr<const Backup::File::YWalkEntry>& current);

    Zyn::Thread::YMutex m_mutex;
    Backup::File::YSelectionManager m_selectionManager;
    std::list<Zyn::File::YPath> m_dirEnumerationRoots;
    std::list<Zyn::File::YPath> m_fileEnumerationRoots;
    const IDatabase& m_database;
    EnumerationStep m_enumerationStep;
    // The back is the directory being read; the rest are its ancestors.
    std::deque<EnumContext> m_enumContexts;
    // Directories on the way down not handed out yet, with the walk's entry
    // of those below a root (null for a root and the directories above it).
    std::list<std::pair<Zyn::File::YPath, std::shared_ptr<const Backup::File::YWalkEntry>>>
        m_unsentParents;
    // Empty while no stream holds the directory role.
    Zyn::YString m_directoryStreamId;
    Zyn::File::YPath m_forcedErrorPath;
    Zyn::YString m_logPostfix;
    boost::function<bool()> m_isCancelled;
    boost::function<void()> m_filesStepHook;
};

// The second pass over the file system: the roots are the selections'
// include tops that exist when it is made, and special files (FIFOs,
// sockets, devices, kernel file systems) are passed over.
class YFileManager : public YFileManagerBase
{
public:
    YFileManager(const IDatabase& database, Backup::File::YSelectionManager selections,
                 Zyn::YString logPostfix, boost::function<bool()> isCancelled);
    ~YFileManager() override;

    bool ShouldIgnoreWithoutCheckingSelections(const Backup::File::YWalkEntry& entry) override;
};
} // namespace File
} // namespace Corvane

namespace Zyn
{
namespace Log
{
template <>
inline YString
GetLogPostfix<Corvane::File::YFileManagerBase>(const Corvane::File::YFileManagerBase& pass)
{
    return " " + pass.GetLogPrefix();
}
} // namespace Log
} // namespace Zyn
