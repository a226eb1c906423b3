#pragma once

#include <deque>
#include <list>
#include <utility>

#include <boost/function.hpp>

#include "Corvane/File/IDatabase.h"
#include "Corvane/File/IFileManager.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/File/Enumerate.h"
#include "Zyn/File/YPath.h"
#include "Zyn/Log/LogPrefix.h"
#include "Zyn/Thread/YMutex.h"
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
// unsent parents and the remaining roots. Every call holds the pass's mutex
// throughout, so the streams' calls take turns; one stream is never made to
// wait for another (it is told FLUSH_REPLY instead).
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

    // One open directory of the walk.
    struct EnumContext
    {
        explicit EnumContext(const Zyn::File::YPath& directory)
            : m_directory(directory)
            , m_started(false)
        {
        }
        Zyn::File::YPath m_directory;
        // False until the directory has been opened.
        bool m_started;
        Zyn::File::YDirectoryIterator m_iterator;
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

    // Entries passed over whatever the selections say.
    virtual bool ShouldIgnoreWithoutCheckingSelections(const Zyn::File::YPath& path,
                                                       unsigned int attributes) = 0;

    static Zyn::YString EnumerationStepToString(EnumerationStep step);

protected:
    // The rest take m_mutex held.
    YFileAction ThrottleNonDirThreads(const Zyn::YString& streamId);
    YFileAction DoRequiredParentsOfSelectionRootsStep();
    YFileAction DoDirectoriesStep();
    YFileAction DoWaitForLastDirDbIdStep(const Zyn::YString& streamId);
    YFileAction DoFilesStep();
    YFileAction ContinueEnumeration();
    YFileAction EnumerateNext();
    void PushEnumerationPath(const Zyn::File::YPath& path);
    Zyn::Exception::YError TestForceEnumerationError(const EnumContext& context) const;
    // The action for the iterator's entry and whether to move past it.
    std::pair<YFileAction, bool> DetermineFileAction(const Zyn::File::YDirectoryIterator& iterator);

    Zyn::Thread::YMutex m_mutex;
    Backup::File::YSelectionManager m_selectionManager;
    std::list<Zyn::File::YPath> m_dirEnumerationRoots;
    std::list<Zyn::File::YPath> m_fileEnumerationRoots;
    const IDatabase& m_database;
    EnumerationStep m_enumerationStep;
    // The back is the directory being read; the rest are its ancestors.
    std::deque<EnumContext> m_enumContexts;
    // Directories on the way down not handed out yet (the flag is always
    // true: they are directories).
    std::list<std::pair<Zyn::File::YPath, bool>> m_unsentParents;
    // Empty while no stream holds the directory role.
    Zyn::YString m_directoryStreamId;
    Zyn::File::YPath m_forcedErrorPath;
    Zyn::YString m_logPostfix;
    boost::function<bool()> m_isCancelled;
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

    bool ShouldIgnoreWithoutCheckingSelections(const Zyn::File::YPath& path,
                                               unsigned int attributes) override;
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
