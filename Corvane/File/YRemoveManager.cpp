/*
 * Walks the database's records and returns a remove action for each item that the backup should no
 * longer hold. NextFile moves through three states: files, which all streams share, then
 * directories, which a single stream walks, then done. EnumerateNext does the walking for both
 * kinds and decides by the item's session time and the selections. The iterator, the state and the
 * directory stream's id are shared under the mutex, and the iterator's position is what lets a
 * later call, from any stream in the file state, carry on where the last one stopped.
 */
#include "Corvane/File/YRemoveManager.h"

#include <time.h>

#include <utility>

#include "Corvane/Database/YDatabase.h"
#include "Corvane/Database/YDatabaseIterator.h"
#include "Corvane/File/FileLog.h"
#include "Zyn/Log/Log.h"
#include "Zyn/Profile/SharedProfiles.h"
#include "Zyn/Profile/YProfile.h"
#include "Zyn/String/YStream.h"
#include "zovIzizod/File/YSelectionDescriptor.h"

namespace Corvane
{
namespace File
{
namespace
{
constexpr const char kSourceFile[] = "Corvane/File/YRemoveManager";
constexpr unsigned int kPageSize = 1024;

// The monotonic clock does not jump when the system time is set, so a change of time cannot trip
// or stretch the timeout.
unsigned long long MonotonicNanoseconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<unsigned long long>(now.tv_sec) * 1000000000ULL +
           static_cast<unsigned long long>(now.tv_nsec);
}
} // namespace

// The iterator is made from m_database, since the parameter has been moved from by then; the
// database must not be null and its member has to be initialised before the iterator. The include
// tops are reported from within the constructor, before any NextFile.
YRemoveManager::YRemoveManager(Backup::File::YSelectionManager removeUnselectedSelections,
                               Backup::File::YSelectionManager secondPassSelections,
                               Backup::File::YSelectionManager thirdPassSelections,
                               boost::shared_ptr<Database::YDatabase> database,
                               const Zyn::Time::YUtc& backupSessionTime, PathTransform transform,
                               IncludeTopCallback includeTop, Zyn::YString logPrefix,
                               boost::function<bool()> isCancelled)
    : m_backupSessionTime(backupSessionTime)
    , m_removeUnselectedSelections(std::move(removeUnselectedSelections))
    , m_secondPassSelections(std::move(secondPassSelections))
    , m_thirdPassSelections(std::move(thirdPassSelections))
    , m_database(std::move(database))
    , m_iterator(m_database->IterateItems(Database::ITEM_FILE, kPageSize))
    , m_state(0)
    , m_restartForDirectories(false)
    , m_transform(std::move(transform))
    , m_includeTop(std::move(includeTop))
    , m_logPrefix(std::move(logPrefix))
    , m_isCancelled(std::move(isCancelled))
{
    if (!m_isCancelled)
        m_isCancelled = [] { return false; };
    if (m_includeTop)
    {
        for (const Zyn::File::YPath& top :
             m_secondPassSelections.GetIncludeTops(Zyn::File::YPath(Zyn::YString())))
            m_includeTop(top);
    }
    m_nextFileTimeout = Zyn::Profile::OpenSystem()->Get<Zyn::Time::YDuration>(
        "configuration", "nextFileTimeout", Zyn::Time::YDuration(Zyn::Time::PRECISION_MINUTE, 20));
}

YRemoveManager::~YRemoveManager() = default;

// One call can pass through several states. If stream A finds the files exhausted, it becomes the
// directory stream and goes straight on to directories; stream B then gets FLUSH_REPLY until A has
// finished, and NO_MORE_FILES after that. All file removals are therefore handed out before the
// first directory removal.
YFileAction YRemoveManager::NextFile(const Zyn::YString& streamId)
{
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    if (m_state == 0)
    {
        YFileAction action = EnumerateNext();
        // EMPTY means that the iterator is done. A TIMEOUT is returned like a removal and leaves
        // the state alone, so the next call resumes the same walk.
        if (action.GetType() != YFileAction::EMPTY)
            return action;
        m_state = 1;
        m_restartForDirectories = true;
        m_directoryStreamId = streamId;
    }
    if (m_state == 1)
    {
        // The role is free when its stream was closed: the caller takes it.
        if (m_directoryStreamId.empty())
            m_directoryStreamId = streamId;
        // Tells the other streams to send what they have and ask again, as NO_MORE_FILES would be
        // premature while directories remain.
        if (streamId != m_directoryStreamId)
            return YFileAction::FlushReply("removemgr");
        if (m_restartForDirectories)
        {
            // A restart whose first page failed to load leaves the iterator
            // on no record; it is made again before the walk goes on.
            m_iterator->Reinitialize(Database::ITEM_DIRECTORY);
            m_restartForDirectories = false;
        }
        YFileAction action = EnumerateNext();
        if (action.GetType() != YFileAction::EMPTY)
            return action;
        m_state = 2;
    }
    if (m_state == 2)
        return YFileAction::NoMoreFiles("removemgr");

    Zyn::YStream text;
    text << "In YRemoveManager::NextFile with invalid m_state = " << m_state;
    throw Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, kLogCritical,
                                     Zyn::ZYNERR_INVALID_PARAM, __LINE__, kSourceFile, "NextFile",
                                     text);
}

// Gives up the directory role if this stream held it, so the next stream to call NextFile takes
// over at the iterator's current record. Without this the others would get FLUSH_REPLY forever.
void YRemoveManager::BackupStreamClosed(const Zyn::YString& streamId)
{
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    if (streamId == m_directoryStreamId)
        m_directoryStreamId.clear();
}

// Does nothing; the walk asks m_isCancelled at each record.
void YRemoveManager::Cancel(bool /*cancel*/) {}

Zyn::Time::YDuration YRemoveManager::GetNextFileTimeout()
{
    return m_nextFileTimeout;
}

// Returns the next removal, TIMEOUT when a long run of kept items uses up the time, or an EMPTY
// action at the end. Cancellation and timeout are tested before a record is read, so the iterator
// stays on it.
YFileAction YRemoveManager::EnumerateNext()
{
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    const unsigned long long start = MonotonicNanoseconds();
    const Zyn::Time::YDuration timeout = GetNextFileTimeout();
    for (;;)
    {
        if (m_iterator->Done())
            return YFileAction();
        if (m_isCancelled())
            throw MakeCancellationError(Zyn::Log::GetLogPrefix(*this),
                                        "Aborting removed file enumeration due to job "
                                        "cancellation.",
                                        __LINE__, kSourceFile, "EnumerateNext");
        const unsigned long long now = MonotonicNanoseconds();
        // The values are unsigned, so the comparison keeps a reading that is not later than start
        // from wrapping into a huge elapsed time.
        const Zyn::Time::YDuration elapsed(now > start ? now - start : 0);
        if (elapsed >= timeout)
        {
            ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                    "nextFileTimeout passed in YRemoveManager");
            return YFileAction::Timeout("removemgr");
        }

        const Zyn::File::YPath path = m_iterator->GetPath();
        const bool isDirectory = m_iterator->IsDirectory();
        const unsigned long long databaseId = m_iterator->GetDatabaseId();
        // A session time equal to this job's marks an item the job has just backed up; such an
        // item is never removed.
        const bool backedUpThisJob = m_iterator->GetBackupSessionTime() == m_backupSessionTime;
        if (!backedUpThisJob && ShouldFileBeRemoved(path))
        {
            // The action is built first and the iterator stepped afterwards, so the next call
            // begins at the following record and no item is returned twice.
            YFileAction action = YFileAction::Remove(path, isDirectory, databaseId, "removemgr");
            m_iterator->Step();
            return action;
        }
        // Tests the path as stored, unlike ShouldFileBeRemoved, which tests the transformed one.
        // Parents of a selection count as selected, so the directories leading to it are kept.
        if (!m_removeUnselectedSelections.IsPathSelectedOrSelectionParent(path))
        {
            // An item cannot be both outside the selections and backed up by this job, so the walk
            // stops with an error instead of removing fresh data.
            if (backedUpThisJob)
            {
                Zyn::YStream text;
                text << "YRemoveManager has detected an unselected path that was backed up "
                        "during this job. This is not valid.  The path is: "
                     << path;
                throw Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, kLogCritical,
                                                 Zyn::ZYNERR_INVALID_PARAM, __LINE__, kSourceFile,
                                                 "EnumerateNext", text);
            }
            YFileAction action = YFileAction::Remove(path, isDirectory, databaseId, "removeunsel");
            m_iterator->Step();
            return action;
        }
        m_iterator->Step();
    }
}

// Suppose the second pass includes /a/b and the third /a/c. A path in /a/b is removed, while /a is
// a parent for both passes and is kept; if the third pass selected nothing near /a, then /a would
// be removed too. The caller has already ruled out items backed up in this job.
bool YRemoveManager::ShouldFileBeRemoved(const Zyn::File::YPath& path)
{
    const Zyn::File::YPath snapshot = m_transform ? m_transform(path) : path;
    ZYN_LOG(kLogFileMgr, Zyn::Log::GetLogPrefix(*this),
            "Remove manager considering: " << path << " (snapshot: " << snapshot << ")");
    const unsigned int secondPass = m_secondPassSelections.GetPathSelectionType(snapshot);
    if (secondPass == Backup::File::YSelectionDescriptor::SELECTION_INCLUDE)
    {
        ZYN_LOG(kLogFileMgr, Zyn::Log::GetLogPrefix(*this),
                "Included in second pass selections, sending remove");
        return true;
    }
    const unsigned int thirdPass = m_thirdPassSelections.GetPathSelectionType(snapshot);
    // A parent of second pass selections goes only when the third pass has no interest in it,
    // neither including it nor needing it as a parent.
    if (secondPass == Backup::File::YSelectionDescriptor::SELECTION_PARENT &&
        thirdPass == Backup::File::YSelectionDescriptor::SELECTION_NOT_SELECTED)
    {
        ZYN_LOG(kLogFileMgr, Zyn::Log::GetLogPrefix(*this),
                "Parent of second pass selections and not a parent of third pass selections, "
                "sending remove");
        return true;
    }
    return false;
}
} // namespace File
} // namespace Corvane
