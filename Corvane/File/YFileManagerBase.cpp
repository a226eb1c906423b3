/*
 * Turns a walk of the file system under the selected roots into a sequence of backup actions, one
 * per call, shared by several backup streams. A step with nothing left advances m_enumerationStep
 * and yields an EMPTY action, so the next step runs within the same call. Inside a step,
 * ContinueEnumeration works on a stack of open directories: DetermineFileAction judges the current
 * entry of the top one and may push a subdirectory. The step, the stack, the roots and the unsent
 * parents are shared by the streams and change under m_mutex, while a listed file is examined
 * after the lock is released.
 */
#include "Corvane/File/YFileManagerBase.h"

#include <utility>

#include "Corvane/File/FileLog.h"
#include "Zyn/File/Attributes.h"
#include "Zyn/Log/Log.h"
#include "Zyn/Match/AnyDescriptor.h"
#include "Zyn/Profile/SharedProfiles.h"
#include "Zyn/Profile/YProfile.h"
#include "zovIzizod/File/FileStatus.h"
#include "zovIzizod/File/YSelectionDescriptor.h"

namespace Corvane
{
namespace File
{
namespace
{
constexpr const char kSourceFile[] = "Corvane/File/YFileManagerBase";
constexpr const char kTag[] = "filemgr";

// Inside the pass EMPTY means that there is nothing to hand out here: NextFileLocked falls through
// to its next step on it, and ContinueEnumeration goes on with the walk.
bool IsEmptyAction(const YFileAction& action)
{
    return action.GetType() == YFileAction::EMPTY;
}
} // namespace

// The database is kept by reference, so it has to outlive the pass.
YFileManagerBase::YFileManagerBase(const IDatabase& database,
                                   Backup::File::YSelectionManager selections,
                                   Zyn::YString logPostfix, boost::function<bool()> isCancelled)
    : m_selectionManager(std::move(selections))
    , m_database(database)
    , m_enumerationStep(REQUIRED_PARENTS_IN_SELECTION_ROOTS)
    , m_forcedErrorPath(Zyn::YString())
    , m_logPostfix(std::move(logPostfix))
    , m_isCancelled(std::move(isCancelled))
{
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    // Calling an empty boost::function throws, so a missing query is replaced by one that answers
    // false and EnumerateNext can call it without a test.
    if (!m_isCancelled)
        m_isCancelled = [] { return false; };
    m_forcedErrorPath = Zyn::File::YPath(Zyn::Profile::OpenSystem()->Get<Zyn::YString>(
        "debug", "testForceEnumerationErrorOnPath", Zyn::YString()));
}

YFileManagerBase::~YFileManagerBase() = default;

Zyn::YString YFileManagerBase::EnumerationStepToString(EnumerationStep step)
{
    switch (step)
    {
    case REQUIRED_PARENTS_IN_SELECTION_ROOTS:
        return "EnumerationStep::REQUIRED_PARENTS_IN_SELECTION_ROOTS";
    case ONLY_DIRS:
        return "EnumerationStep::ONLY_DIRS";
    case WAIT_FOR_LAST_DIR_DB_ID:
        return "EnumerationStep::WAIT_FOR_LAST_DIR_DB_ID";
    case ONLY_FILES:
        return "EnumerationStep::ONLY_FILES";
    }
    return "Uknown EnumerationStep";
}

// Asks NextFileLocked for decisions until one can be handed out; a file that proves ignorable
// after its examination is dropped and the loop goes round again.
YFileAction YFileManagerBase::NextFile(const Zyn::YString& streamId)
{
    for (;;)
    {
        YFileAction action = [&] {
            // The lock ends with the lambda, so nothing after it may touch the walk's shared
            // state.
            Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
            return NextFileLocked(streamId);
        }();
        // Exclusions, errors and flushes go out as they are, and so do parents handed out by path,
        // whose walk entry is null, and entries already examined.
        if (action.m_type != YFileAction::INCLUDE || !action.m_walkEntry ||
            action.m_walkEntry->examined)
            return action;
        // A file the listing named is examined here, outside the pass's
        // mutex, so that the streams take their status calls side by side.
        std::shared_ptr<Backup::File::YWalkEntry> entry(
            new Backup::File::YWalkEntry(*action.m_walkEntry));
        // Kept for the comparison below, since Examine works on this same entry and can change its
        // status.
        const Backup::File::FileKind listed = entry->status.kind;
        entry->directory->Examine(*entry);
        // The selections have already chosen this file, so a failed examination becomes FILE_ERROR
        // without asking them again.
        if (entry->IsErrorSet())
            return YFileAction::FileError(entry->path, false, entry->error, kTag);
        // The decision was made for the listed kind: a name listed as a regular file that has
        // become a directory would otherwise go out as an included file.
        if (entry->status.kind != listed)
            return YFileAction::FileError(
                entry->path, false,
                Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, kLogZynExc,
                                           Zyn::ZYNERR_FILE_OPEN, __LINE__, kSourceFile, "NextFile",
                                           "File was replaced since it was listed: " +
                                               entry->path.AsUnixPath()),
                kTag);
        // DetermineFileAction made the same test on the unexamined entry; it is repeated because
        // the examination can tell more about the file.
        if (ShouldIgnoreWithoutCheckingSelections(*entry))
        {
            ZYN_LOG(kLogFileMgr, Zyn::Log::GetLogPrefix(*this),
                    "Told to ignore without checking selections, path: " << entry->path);
            continue;
        }
        // The examination worked on a private copy, because the listed entry is shared and const;
        // the action now carries that copy.
        action.m_walkEntry = std::move(entry);
        return action;
    }
}

// Separate tests, not a switch, let one call pass through several steps. When the last root is
// used up, DoDirectoriesStep sets WAIT_FOR_LAST_DIR_DB_ID and returns EMPTY; if no group is
// uncommitted, the same call goes on and returns the first file.
YFileAction YFileManagerBase::NextFileLocked(const Zyn::YString& streamId)
{
    if (m_enumerationStep == REQUIRED_PARENTS_IN_SELECTION_ROOTS)
    {
        YFileAction action = ThrottleNonDirThreads(streamId);
        if (!IsEmptyAction(action))
            return action;
        YFileAction parents = DoRequiredParentsOfSelectionRootsStep();
        if (!IsEmptyAction(parents))
            return parents;
    }
    if (m_enumerationStep == ONLY_DIRS)
    {
        YFileAction action = ThrottleNonDirThreads(streamId);
        if (!IsEmptyAction(action))
            return action;
        YFileAction directories = DoDirectoriesStep();
        if (!IsEmptyAction(directories))
            return directories;
    }
    if (m_enumerationStep == WAIT_FOR_LAST_DIR_DB_ID)
    {
        YFileAction action = DoWaitForLastDirDbIdStep(streamId);
        if (!IsEmptyAction(action))
            return action;
    }
    if (m_enumerationStep == ONLY_FILES)
    {
        // Ancestors above the last root remain here when nothing selected was found below it; the
        // files step hands out no parents.
        m_unsentParents.clear();
        return DoFilesStep();
    }
    // Reached only when m_enumerationStep holds a value that no test above handles, because the
    // files step returns directly.
    throw Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, kLogCritical,
                                     Zyn::ZYNERR_NOT_SUPPORTED, __LINE__, kSourceFile, "NextFile",
                                     "YFileManager is in an invalid state.");
}

// Only the role is given up. The stack, the remaining roots and the unsent parents stay, so the
// successor resumes in the middle of a directory.
void YFileManagerBase::BackupStreamClosed(const Zyn::YString& streamId)
{
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    if (streamId == m_directoryStreamId)
        m_directoryStreamId.clear();
}

void YFileManagerBase::Cancel(bool /*cancel*/) {}

void YFileManagerBase::SetFilesStepHook(boost::function<void()> hook)
{
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    m_filesStepHook = std::move(hook);
}

// An empty m_directoryStreamId means that the role is free, and the first caller takes it. If
// streams 1 and 2 call in that order, 1 gets EMPTY and goes on with the walk, while 2 gets
// FLUSH_REPLY.
YFileAction YFileManagerBase::ThrottleNonDirThreads(const Zyn::YString& streamId)
{
    if (m_directoryStreamId.empty())
        m_directoryStreamId = streamId;
    if (streamId == m_directoryStreamId)
        return YFileAction();
    return YFileAction::FlushReply(kTag);
}

YFileAction YFileManagerBase::DoRequiredParentsOfSelectionRootsStep()
{
    ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
            "All reparse point parents of selection roots have been backed up, moving on to "
            "directories.");
    m_enumerationStep = ONLY_DIRS;
    return YFileAction();
}

YFileAction YFileManagerBase::DoDirectoriesStep()
{
    // An earlier call may have stopped in the middle of a root, so the walk in hand is finished
    // before another root is taken.
    YFileAction action = ContinueEnumeration();
    if (!IsEmptyAction(action))
        return action;
    while (!m_dirEnumerationRoots.empty())
    {
        const Zyn::File::YPath root = m_dirEnumerationRoots.back();
        m_dirEnumerationRoots.pop_back();
        ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                "Starting enumeration of selection root: " << root);
        PushEnumerationPath(root);

        // The root and its ancestors below "/", topmost first.
        m_unsentParents.clear();
        // For the root /a/b/c the list becomes /a, /a/b, /a/b/c. It is handed out from the front,
        // so a directory goes out before what it contains.
        Zyn::File::YPath parent = root;
        while (!parent.IsEmpty() &&
               !Zyn::File::YPath::RemoveVolumeFromPath(parent.AsUnixPath(true)).empty() &&
               parent.AsUnixPath() != "/")
        {
            m_unsentParents.emplace_front(parent, nullptr);
            parent = parent.RemoveFile();
        }
        // A loop that stopped anywhere but at "/" has left one more path above those collected,
        // which goes in front of them; "/" itself is not added.
        if (parent.AsUnixPath() != "/")
            m_unsentParents.emplace_front(parent, nullptr);

        YFileAction next = ContinueEnumeration();
        if (!IsEmptyAction(next))
            return next;
    }
    ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
            "File manager waiting for last directory to be committed.");
    m_enumerationStep = WAIT_FOR_LAST_DIR_DB_ID;
    return YFileAction();
}

YFileAction YFileManagerBase::DoWaitForLastDirDbIdStep(const Zyn::YString& streamId)
{
    // The files step asks the database which directories this job backed up, so it must not start
    // while groups are uncommitted. The directory stream is told to commit; the others come back
    // later.
    if (m_database.UncommittedGroupsExist())
    {
        if (streamId == m_directoryStreamId)
            return YFileAction::CommitRequired(kTag);
        return YFileAction::FlushReply(kTag);
    }
    ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
            "All directories have been backed up, moving on to files.");
    // The step changes before the hook runs, so a stream woken by the hook finds the files step
    // once it gets the mutex.
    m_enumerationStep = ONLY_FILES;
    if (m_filesStepHook)
        m_filesStepHook();
    return YFileAction();
}

// Serves whichever stream calls and never returns EMPTY: once the stack and the roots are used up,
// each further call gets NO_MORE_FILES.
YFileAction YFileManagerBase::DoFilesStep()
{
    YFileAction action = ContinueEnumeration();
    if (!IsEmptyAction(action))
        return action;
    for (;;)
    {
        if (m_fileEnumerationRoots.empty())
            return YFileAction::NoMoreFiles(kTag);
        const Zyn::File::YPath root = m_fileEnumerationRoots.back();
        m_fileEnumerationRoots.pop_back();
        ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                "Starting enumeration of selection root: " << root);
        PushEnumerationPath(root);
        YFileAction next = ContinueEnumeration();
        if (!IsEmptyAction(next))
            return next;
    }
}

// EMPTY from EnumerateNext covers both an entry passed over and a directory finished without
// error, so only an empty stack ends the loop.
YFileAction YFileManagerBase::ContinueEnumeration()
{
    while (!m_enumContexts.empty())
    {
        YFileAction action = EnumerateNext();
        if (!IsEmptyAction(action))
            return action;
    }
    return YFileAction();
}

void YFileManagerBase::PushEnumerationPath(const Zyn::File::YPath& path)
{
    m_enumContexts.emplace_back(path, nullptr);
}

void YFileManagerBase::PushEnumerationEntry(
    const std::shared_ptr<const Backup::File::YWalkEntry>& entry)
{
    m_enumContexts.emplace_back(entry->path, entry);
}

// Takes one step in the directory on top of the stack: judges its current entry or, when the
// listing is used up or has failed, removes the directory from the stack.
YFileAction YFileManagerBase::EnumerateNext()
{
    if (m_isCancelled())
        throw MakeCancellationError(Zyn::Log::GetLogPrefix(*this),
                                    "Aborting second pass file enumeration (in enumerate next) "
                                    "due to job cancellation.",
                                    __LINE__, kSourceFile, "EnumerateNext");

    // Pushing a directory onto the deque keeps this reference valid.
    EnumContext& context = m_enumContexts.back();
    // Files the listing names are examined once handed out (see NextFile),
    // or never where the pass passes them over.
    const auto advance = [&context] {
        // A new object each time, because an action or a child's context may still hold the
        // previous entry.
        std::shared_ptr<Backup::File::YWalkEntry> next(new Backup::File::YWalkEntry);
        if (context.m_walk && context.m_walk->NextListed(*next))
            context.m_current = std::move(next);
        else
            context.m_current.reset();
    };
    // A directory is opened at its first step, not when it is pushed. The flag is set before the
    // attempt, so a failed open is not repeated; its error is kept and reported when the directory
    // leaves the stack.
    if (!context.m_started)
    {
        context.m_started = true;
        try
        {
            context.m_walk = context.m_entry
                                 ? Backup::File::YWalkDirectory::OpenChild(*context.m_entry)
                                 : Backup::File::YWalkDirectory::OpenTop(context.m_directory);
        }
        catch (const Zyn::Exception::YError& error)
        {
            context.m_error = error;
        }
        advance();
    }
    if (context.m_current && !context.m_error.IsErrorSet() && !m_forcedErrorPath.IsEmpty())
    {
        // Dropping the current entry sends this step to the closing part below, so the error is
        // reported as ENUM_ERROR on the directory that holds the entry, not on the entry.
        const Zyn::Exception::YError forced = TestForceEnumerationError(context);
        if (forced.IsErrorSet())
        {
            context.m_error = forced;
            context.m_current.reset();
        }
    }
    if (context.m_current)
    {
        std::pair<YFileAction, bool> decision = DetermineFileAction(context.m_current);
        // A child may now be on top of the stack, but context still refers to its parent, which
        // moves to the next sibling here, so the walk resumes there after the child. Without the
        // move the same entry is judged again, as is wanted while unsent parents go out.
        if (decision.second)
            advance();
        // A member of a local pair is not moved implicitly, and YFileAction cannot be copied.
        return std::move(decision.first);
    }

    // Copied, and the result built from it, before pop_back destroys the context.
    const Zyn::Exception::YError error = context.m_error;
    if (error.IsErrorSet())
        ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                "Error while enumerating " << context.m_directory << " : " << error);
    YFileAction result = error.IsErrorSet()
                             ? YFileAction::EnumError(context.m_directory, error, kTag)
                             : YFileAction();
    // The unsent parents end with the innermost open directories. If some are left, the last is
    // the directory now finished: nothing selected was found in it, so it must not be handed out.
    if (!m_unsentParents.empty())
        m_unsentParents.pop_back();
    m_enumContexts.pop_back();
    return result;
}

Zyn::Exception::YError YFileManagerBase::TestForceEnumerationError(const EnumContext& context) const
{
    if (m_forcedErrorPath.IsEmpty())
        return Zyn::Exception::YError();
    // Volumes are removed from both sides, so the configured path matches the same path on a
    // different volume.
    if (!context.m_current || context.m_current->path.RemoveVolume().AsUnixPath() !=
                                  m_forcedErrorPath.RemoveVolume().AsUnixPath())
        return Zyn::Exception::YError();
    return Zyn::Exception::YError(
        kLogZynExc, Zyn::ZYNERR_INVALID_PARAM, Zyn::Exception::EXCEPTION_TYPE_CCODE,
        "Test file enumeration error forced by config file.", 0, nullptr, nullptr);
}

// The second value is false in one case only, when an unsent parent goes out in place of the
// entry, which then has to be judged again.
std::pair<YFileAction, bool> YFileManagerBase::DetermineFileAction(
    const std::shared_ptr<const Backup::File::YWalkEntry>& current)
{
    const Backup::File::YWalkEntry& entry = *current;
    const Zyn::File::YPath& path = entry.path;
    const unsigned int attributes = entry.attributes;

    // The selections decide whether the error matters: an unselected entry is only logged, an
    // excluded one is reported as excluded, and the rest become FILE_ERROR.
    if (entry.error.IsErrorSet())
    {
        const unsigned int type = m_selectionManager.GetPathSelectionType(path);
        ZYN_LOG(kLogFileMgr, Zyn::Log::GetLogPrefix(*this), "Error is set on path: " << path);
        if (type == Backup::File::YSelectionDescriptor::SELECTION_NOT_SELECTED)
        {
            ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                    "Ignoring error enumerating unselected file : " << path << " (" << entry.error
                                                                    << ")");
            return {YFileAction(), true};
        }
        if (type == Backup::File::YSelectionDescriptor::SELECTION_EXCLUDE)
            return {YFileAction::Exclude(path, false, kTag), true};
        return {YFileAction::FileError(path, false, entry.error, kTag), true};
    }

    const bool isDirectory = entry.IsFollowableDirectory();
    // With no parent waiting, a file cannot affect the directories step, so the selection lookup
    // is spared. While parents wait, files are still judged, because a selected file makes them go
    // out.
    if (m_enumerationStep == ONLY_DIRS && !isDirectory && m_unsentParents.empty())
        return {YFileAction(), true};
    if (ShouldIgnoreWithoutCheckingSelections(entry))
    {
        ZYN_LOG(kLogFileMgr, Zyn::Log::GetLogPrefix(*this),
                "Told to ignore without checking selections, path: " << path);
        return {YFileAction(), true};
    }
    // Such a directory was, for example, found to hold nothing selected, or appeared after the
    // directories step; files below it would have no parent recorded by this job.
    if (m_enumerationStep == ONLY_FILES && isDirectory && !m_database.WasBackedUpThisJob(path))
        return {YFileAction(), true};

    const unsigned int type = m_selectionManager.GetPathSelectionType(path);
    ZYN_LOG(kLogFileMgr, Zyn::Log::GetLogPrefix(*this),
            "Considering: " << path << " attributes: " << attributes << " selectionType: "
                            << Backup::File::YSelectionDescriptor::SelectionTypeAsString(type));

    if (type == Backup::File::YSelectionDescriptor::SELECTION_EXCLUDE)
    {
        ZYN_LOG(kLogSelections, Zyn::Log::GetLogPrefix(*this), "Exclude: " << path);
        return {YFileAction::Exclude(path, isDirectory, kTag), true};
    }
    if (type != Backup::File::YSelectionDescriptor::SELECTION_INCLUDE)
    {
        // An unselected directory is entered only when something below it may be selected. In the
        // directories step it is remembered as unsent at the same time as it is pushed, which
        // keeps the list in line with the stack.
        if (isDirectory && type == Backup::File::YSelectionDescriptor::SELECTION_PARENT)
        {
            if (m_enumerationStep == ONLY_DIRS)
                m_unsentParents.emplace_back(path, current);
            ZYN_LOG(kLogFileMgr, Zyn::Log::GetLogPrefix(*this),
                    "Recursing into nonselected dir: " << path);
            PushEnumerationEntry(current);
        }
        return {YFileAction(), true};
    }
    // The entry stays current until the list is empty. With /a and /a/b unsent and the selected
    // directory /a/b/c current, three calls return /a, /a/b and /a/b/c.
    if (!m_unsentParents.empty() && m_enumerationStep == ONLY_DIRS)
    {
        const auto parent = m_unsentParents.front();
        ZYN_LOG(kLogSelections, Zyn::Log::GetLogPrefix(*this),
                "Backing up m_unsentParents because path is selected: " << path << "    parent: "
                                                                        << parent.first);
        m_unsentParents.pop_front();
        YFileAction include = YFileAction::Include(parent.first, true, kTag);
        include.m_walkEntry = parent.second;
        return {std::move(include), false};
    }

    ZYN_LOG(kLogFileMgr, Zyn::Log::GetLogPrefix(*this),
            "PATH: " << path << " EnumStep: " << EnumerationStepToString(m_enumerationStep)
                     << " isDir: " << (isDirectory ? 1 : 0));
    // Each step hands out its own kind: a selected file yields EMPTY in the directories step, and
    // a selected directory yields EMPTY in the files step but is still entered below.
    const bool include = (m_enumerationStep == ONLY_DIRS && isDirectory) ||
                         (m_enumerationStep == ONLY_FILES && !isDirectory);
    if (include)
        ZYN_LOG(kLogSelections, Zyn::Log::GetLogPrefix(*this), "Selected: " << path);
    YFileAction result = include ? YFileAction::Include(path, isDirectory, kTag) : YFileAction();
    if (include)
        result.m_walkEntry = current;
    if (isDirectory)
    {
        ZYN_LOG(kLogFileMgr, Zyn::Log::GetLogPrefix(*this),
                "Recursing into selected dir: " << path);
        // The contents come up in later steps of the walk, after the directory's own action has
        // been returned.
        PushEnumerationEntry(current);
    }
    return {std::move(result), true};
}

YFileManager::YFileManager(const IDatabase& database, Backup::File::YSelectionManager selections,
                           Zyn::YString logPostfix, boost::function<bool()> isCancelled)
    : YFileManagerBase(database, std::move(selections), std::move(logPostfix),
                       std::move(isCancelled))
{
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    for (const Zyn::File::YPath& root :
         m_selectionManager.GetIncludeTops(Zyn::File::YPath(Zyn::YString())))
    {
        // The base type is named because the header specialises GetLogPostfix for
        // YFileManagerBase, while deduction from *this would give YFileManager.
        ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix<YFileManagerBase>(*this),
                "YFileManager Enumeration Root: " << root);
        // Existence is tested once, here: a root created later is not walked, and one that can no
        // longer be opened when its turn comes is reported as ENUM_ERROR.
        if (Zyn::File::DoesFileExist(root))
        {
            // Each step consumes its own list from the back, so the roots are stored twice and
            // walked in reverse order.
            m_dirEnumerationRoots.push_back(root);
            m_fileEnumerationRoots.push_back(root);
        }
        else
        {
            ZYN_LOG(kLogFileMgr, Zyn::Log::GetLogPrefix<YFileManagerBase>(*this),
                    "YFileManager Ignoring non-existent Enumeration Root: " << root);
        }
    }
}

YFileManager::~YFileManager() = default;

bool YFileManager::ShouldIgnoreWithoutCheckingSelections(const Backup::File::YWalkEntry& entry)
{
    return entry.IsSpecial();
}
} // namespace File
} // namespace Corvane
