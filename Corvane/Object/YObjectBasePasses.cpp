// The backup passes of an object and the change test of each file.

#include <algorithm>
#include <cerrno>

#include "Corvane/Core/JobLog.h"
#include "Corvane/Core/YJobBase.h"
#include "Corvane/Database/YDatabase.h"
#include "Corvane/File/YFileManagerBase.h"
#include "Corvane/File/YRemoveManager.h"
#include "Corvane/Object/ObjectLog.h"
#include "Corvane/Object/YObject.h"
#include "Corvane/Object/YObjectInfo.h"
#include "Corvane/Pieces/IPieceReader.h"
#include "Zyn/Crypto/YQovHasher.h"
#include "Zyn/Log/Log.h"
#include "Zyn/Memory/YSlabArena.h"
#include "Zyn/Profile/SharedProfiles.h"
#include "Zyn/Profile/YProfile.h"
#include "Zyn/String/YStream.h"
#include "Zyn/Time/YPrecise.h"
#include "Zyn/Util/FromString.h"
#include "zovIzizod/Core/YFatalError.h"
#include "zovIzizod/File/DirectoryWalk.h"
#include "zovIzizod/File/ExtendedAttributes.h"
#include "zovIzizod/File/SymbolicLinks.h"
#include "zovIzizod/File/YMetadataBase.h"
#include "zovIzizod/File/YSelectionPathDescriptor.h"

using namespace Corvane::Jobs;
using namespace Corvane::Object;
using Corvane::Database::YDatabase;
using Corvane::Database::YFileRecord;
using Corvane::File::YFileAction;

namespace
{
// The source tags show which step made an action: kTagObject marks the errors and the end answer
// built here, kTagTimeout an answer forced by the time limit, and kTagTransition the replies given
// while streams wait for a pass to end.
const char kTagObject[] = "objectbase";
const char kTagTimeout[] = "objectbase_timeout";
const char kTagTransition[] = "objectbase_state_transition";
const unsigned int kFileStatusUnchanged = 0;
// The status of a change test that was to store only an unchanged verdict
// and found another.
const unsigned int kFileStatusUndecided = ~0u;

// What the change test compares of an entry's metadata.
YObjectBase::FileOpenInfo DescribeMetadata(const Backup::File::YMetadataBase& metadata)
{
    YObjectBase::FileOpenInfo info;
    const Backup::YJobPath& jobPath = metadata.GetJobPath(0);
    // The emptiness test has to come first, since GetLeaf is meant for a path that has a leaf. An
    // entry whose first job path is empty therefore counts as a file, not a directory.
    info.isDirectory = !jobPath.IsEmpty() && jobPath.GetLeaf().m_classId == kDirectoryClassId;
    // Hash and size are both taken from this one JSON text, so they describe the same bytes.
    // Because stored records are compared by them, a change in how the metadata is written as JSON
    // makes entries look changed even though nothing on disk moved.
    const Zyn::YString text = metadata.GetJSON().AsString(false);
    info.metadataHash = Zyn::Crypto::YQovHasher::DigestOf(text.data(), text.size()).AsHex();
    info.metadataSize = text.size();
    return info;
}

// Errors that end the stream's batch instead of becoming the file's own
// FILE_ERROR: the agent database failing under the file, the object closed
// under the stream.
bool FailsTheBatch(const Zyn::Exception::YError& error)
{
    // The "closed object" errors raised in NextFileInternal and TestChange carry
    // kErrorInvalidCommandCode, which is how they pass the FILE_ERROR conversion in NextFileUntil.
    // Another code on those throws would turn a closed object into a run of failed files.
    return error.GetCcode() == kErrorSqliteFailure || error.GetCcode() == kErrorInvalidCommandCode;
}

// An error of the end of a pass (a set stream error, an unknown stream, an
// impossible pass state): it belongs to the stream, not to a file.
struct StreamFailure
{
    // The type does not derive from YError, so the handlers that turn a YError into a file's error
    // cannot take it. NextFileUntil unwraps it and throws the plain error to the caller.
    Zyn::Exception::YError error;
};

// NextFile evaluates this as an argument, before the try block of NextFileUntil is entered, so an
// error raised while reading or parsing the setting goes to the caller and does not become a
// FILE_ERROR. An empty setting means 20 minutes.
Zyn::Time::YDuration NextFileTimeout()
{
    const Zyn::YString text =
        Zyn::Profile::OpenSystem()->Get<Zyn::YString>("configuration", "nextFileTimeout", "");
    if (text.empty())
        return Zyn::Time::YDuration(Zyn::Time::PRECISION_MINUTE, 20);
    return Zyn::Util::FromString<Zyn::Time::YDuration>(text);
}
} // namespace

int YObjectBase::GetFileState() const
{
    // The passes move m_fileState on while holding this mutex, so the read takes it too.
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    return m_fileState;
}

struct YObjectBase::PriorLookup
{
    // Tells "no look-up was made" apart from "a look-up found nothing". In the second case
    // seen.found is false but the result is still worth handing to TestChange, which can then
    // store a new file without asking the database again.
    bool made = false;
    YDatabase::Seen seen;
};

YFileAction YObjectBase::NextFile(const Zyn::YString& streamId)
{
    return NextFileUntil(streamId, NextFileTimeout());
}

YFileAction YObjectBase::NextFileWithin(const Zyn::YString& streamId,
                                        const Zyn::Time::YDuration& limit)
{
    return NextFileUntil(streamId, limit);
}

// Turns the work of NextFileInternal into one answer for the stream and sorts its errors. Stream
// failures, fatal errors and those picked by FailsTheBatch are thrown on; other YErrors come back
// as a FILE_ERROR action, so one unreadable file does not stop the stream.
YFileAction YObjectBase::NextFileUntil(const Zyn::YString& streamId,
                                       const Zyn::Time::YDuration& limit)
{
    // Stands outside the try block so that a closed object is reported to the caller directly.
    ThrowIfClosed("NextFile");
    const unsigned long long start = Zyn::Time::YPrecise::Now().GetTicks();
    Zyn::File::YPath currentPath{Zyn::YString()};
    Backup::YJobPath currentJobPath;
    try
    {
        // The look-ups of this call's entries share one read of the database,
        // and its unchanged records are stored before it returns.
        const boost::shared_ptr<YDatabase> database = GetDatabase();
        // Declared after the database pointer, so the scope is destroyed before the reference that
        // keeps its database alive is given up.
        std::unique_ptr<YDatabase::YLookupScope> lookups;
        if (database)
            lookups.reset(new YDatabase::YLookupScope(*database));
        YFileAction action = NextFileInternal(streamId, currentPath, currentJobPath, limit, start);
        if (database)
            database->ApplyUnchanged();
        // FLUSH_REPLY and TIMEOUT hand out no entry and move no pass forward, so they give waiting
        // streams nothing to wake for.
        if (action.m_type != YFileAction::FLUSH_REPLY && action.m_type != YFileAction::TIMEOUT)
            SignalProgress();
        return action;
    }
    catch (const StreamFailure& failure)
    {
        throw failure.error;
    }
    catch (const Backup::YFatalError&)
    {
        throw;
    }
    catch (const Zyn::Exception::YError& error)
    {
        if (FailsTheBatch(error))
            throw;
        // The error gets a group of its own. If an INCLUDE had taken group 5 and its open then
        // failed, the FILE_ERROR goes out as group 6, provided no other stream took a number in
        // between.
        ++m_counters[YFileAction::FILE_ERROR];
        YFileAction action = YFileAction::FileError(currentPath, currentJobPath, error, kTagObject);
        action.m_groupId = ++m_groupCount;
        SignalProgress();
        return action;
    }
}

// Draws entries from the current pass until one is worth returning. Unchanged and duplicate files,
// suppressed entries and removes without a record are dropped by going round again, so one call
// may work through many entries. The two reference parameters report the entry in hand, for the
// caller's error handling.
YFileAction YObjectBase::NextFileInternal(const Zyn::YString& streamId,
                                          Zyn::File::YPath& currentPath,
                                          Backup::YJobPath& currentJobPath,
                                          const Zyn::Time::YDuration& limit,
                                          unsigned long long start)
{
    for (;;)
    {
        const unsigned long long now = Zyn::Time::YPrecise::Now().GetTicks();
        // The difference is unsigned, so a clock that reads earlier than the start would wrap to a
        // huge value and time out at once; it counts as zero instead. The limit is tested only
        // between entries, so a single slow file can run past it.
        const unsigned long long elapsed = now > start ? now - start : 0;
        if (elapsed > limit.AsNanoseconds())
        {
            ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                    "Reached NextFile() Timeout: " << limit);
            return YFileAction::Timeout(kTagTimeout);
        }
        // Tested once per entry, because a long run of unchanged files would otherwise keep the
        // loop busy without the stream ever returning to notice the cancellation.
        if (m_job != nullptr && m_job->IsCancelled())
        {
            const Backup::YFatalError error(
                kLogCritical, kErrorJobCancelled, Zyn::Exception::EXCEPTION_TYPE_CCODE,
                "Aborting stream_pieces_get (in object next file loop) due to job cancellation.",
                __LINE__, kSourceFile, "NextFile");
            ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this), error);
            throw error;
        }
        YFileAction action = CurrentFileManagerNextFile(streamId);
        // Recorded before the entry is opened or tested, so that an error thrown by either step
        // can name the file.
        currentPath = action.m_path;
        currentJobPath = action.m_jobPath;
        ++m_counters[action.m_type];
        switch (action.m_type)
        {
        case YFileAction::INCLUDE:
        {
            action.m_groupId = ++m_groupCount;
            PriorLookup prior;
            std::pair<unsigned int, unsigned long long> result;
            // The cheap way comes first: a file whose metadata read by name matches its record
            // needs no open. When it gives no verdict, the file is opened, and a look-up already
            // made is passed on to TestChange so the database is not asked twice.
            if (!StoreIfUnchangedByName(streamId, action, prior, result))
            {
                FileOpenInfo info = BackupFileOpen(streamId, action);
                action.m_pieceReader = std::move(info.pieceReader);
                result = TestChange(streamId, info, action, prior.made ? &prior : nullptr, false);
            }
            action.m_fileStatus = static_cast<Corvane::File::FILE_STATUS>(result.first);
            action.m_databaseId = result.second;
            const Zyn::File::YPath original = GetOriginalPath(action.m_path);
            // A file that replaced a directory implies that what lay below is gone. Near an
            // errored selection that conclusion cannot be drawn, so the entry is held back just
            // like the REMOVE actions further down.
            if (result.first == Corvane::File::FILE_STATUS_DIR_TO_FILE &&
                IsChildOrParentOfErroredPath(original))
            {
                ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                        "Suppressing INCLUDE file action with FILE_STATUS_DIR_TO_FILE that is "
                        "included in or a parent of an errored selection: "
                            << action << " originalPath: " << original);
                // Takes back the count made when the action arrived. The record that TestChange
                // has just stored for this path is withdrawn as well, because the file is not
                // handed to the stream.
                --m_counters[YFileAction::INCLUDE];
                const boost::shared_ptr<YDatabase> database = GetDatabase();
                if (database)
                    database->RemoveImmediatelyFromMemory(original);
                continue;
            }
            // The two statuses that fail this test are unchanged and duplicate. Both are added to
            // the unchanged counter and neither is returned.
            if (result.first == Corvane::File::FILE_STATUS_NEW ||
                result.first == Corvane::File::FILE_STATUS_CHANGED ||
                result.first == Corvane::File::FILE_STATUS_DIR_TO_FILE ||
                result.first == Corvane::File::FILE_STATUS_FILE_TO_DIR)
            {
                ++m_counters[kChangedCounter];
                return action;
            }
            ++m_counters[kUnchangedCounter];
            continue;
        }
        case YFileAction::EXCLUDE:
        case YFileAction::FILE_ERROR:
        case YFileAction::ENUM_ERROR:
            action.m_groupId = ++m_groupCount;
            return action;
        case YFileAction::REMOVE:
        {
            // Errored selections are recorded by their original paths, so the action's path is
            // translated before the comparison.
            const Zyn::File::YPath original = GetOriginalPath(action.m_path);
            if (IsChildOrParentOfErroredPath(original))
            {
                ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                        "Suppressing REMOVE file action that is included in or a parent of an "
                        "errored selection: "
                            << action << " originalPath: " << original);
                --m_counters[YFileAction::REMOVE];
                continue;
            }
            action.m_groupId = ++m_groupCount;
            const boost::shared_ptr<YDatabase> database = GetDatabase();
            if (!database)
                throw MakeJobError(kErrorInvalidCommandCode, kSourceFile, __LINE__, "NextFile",
                                   "Cannot call NextFile on a closed object");
            // An action that already carries an id is removed by it. Otherwise the database looks
            // the path up, and an answer of 0 means that it held no such record, so there is no
            // removal to report.
            if (action.m_databaseId != 0)
            {
                database->Remove(original, action.m_databaseId, streamId, action.m_groupId);
                return action;
            }
            const unsigned long long id =
                database->RemoveIfExists(original, streamId, action.m_groupId);
            if (id == 0)
                continue;
            action.m_databaseId = id;
            return action;
        }
        // What arrives here is control traffic, such as the end of files, a flush reply or a
        // request to commit. It takes no group number.
        default:
            return action;
        }
    }
}

// Takes the next entry from the running pass and completes its job path. When the pass is
// exhausted it goes through CheckStateTransition, which may start the next pass and call back
// here, so one call can cross from one pass into the next.
YFileAction YObjectBase::CurrentFileManagerNextFile(const Zyn::YString& streamId)
{
    // The pointer is copied under the lock and used without it. Streams can thus draw from the
    // pass at the same time, and a manager replaced meanwhile stays alive until this call is done
    // with it.
    boost::shared_ptr<Corvane::File::IFileManager> manager;
    {
        Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
        manager = m_currentFileManager;
    }
    // No manager is set before GetNextFileManager first runs or after the last pass. Both cases
    // answer that there are no more files, so the first pass has to be started before streams
    // draw.
    if (!manager)
        return YFileAction::NoMoreFiles(kTagObject);
    YFileAction action = manager->NextFile(streamId);
    if (action.m_type == YFileAction::NO_MORE_FILES)
    {
        // The end of a pass writes the unchanged records out: this stream's
        // waiting ones are stored first.
        const boost::shared_ptr<YDatabase> database = GetDatabase();
        if (database)
            database->ApplyUnchanged();
        try
        {
            return CheckStateTransition(manager, streamId);
        }
        catch (const StreamFailure&)
        {
            throw;
        }
        catch (const Backup::YFatalError&)
        {
            throw;
        }
        catch (const Zyn::Exception::YError& error)
        {
            // Wrapping the error here keeps NextFileUntil from reporting it as the failure of the
            // last file seen.
            throw StreamFailure{error};
        }
    }
    // Runs only when the manager supplied a file path but no job path; a job path it did supply is
    // kept as it is.
    if (action.m_jobPath.IsEmpty() && !action.m_path.AsUnixPath().empty())
    {
        if (action.m_type == YFileAction::REMOVE)
        {
            // A database record that names no job path (a lying rebuild row)
            // is that record's own error, never the stream's.
            try
            {
                action.m_jobPath = GetJobPathFromFilePath(action.m_path, action.m_isDirectory);
            }
            catch (const Backup::YFatalError&)
            {
                throw;
            }
            catch (const Zyn::Exception::YError& error)
            {
                ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                        "The database record of " << action.m_path
                                                  << " names no job path: " << error);
                return YFileAction::FileError(action.m_path, Backup::YJobPath(), error,
                                              action.GetSourceTag());
            }
        }
        else if (action.m_walkEntry)
            // The walk hands each of its entries out once: the cache could
            // only miss, and every stream would take its lock for that.
            action.m_jobPath = MakeJobPath(action.m_path, action.m_isDirectory);
        else
            action.m_jobPath = GetJobPathFromFilePath(action.m_path, action.m_isDirectory);
        // The directory flag is taken again from the job path just made, so that the two agree.
        // MetadataJobPaths relies on this when it compares the flag before reusing the path.
        action.m_isDirectory = !action.m_jobPath.IsEmpty() &&
                               action.m_jobPath.GetLeaf().m_classId == kDirectoryClassId;
    }
    // From here on, an INCLUDE, EXCLUDE or REMOVE is known to have a job path. One that arrives
    // with neither a job path nor a file path ends up in this error.
    if ((action.m_type == YFileAction::INCLUDE || action.m_type == YFileAction::EXCLUDE ||
         action.m_type == YFileAction::REMOVE) &&
        action.m_jobPath.IsEmpty())
    {
        Zyn::YStream text;
        text << "Programming error, got action without job path type: "
             << static_cast<unsigned int>(action.m_type)
             << " fsPath: " << action.m_path.AsUnixPath();
        throw MakeJobError(kErrorInvalidParam, kSourceFile, __LINE__, "CurrentFileManagerNextFile",
                           Zyn::YString(text));
    }
    return action;
}

// Lets a pass end only when each stream has run dry in it. With streams A and B, A finishing first
// is marked and told FLUSH_REPLY; when B finishes, both are marked, the next pass starts, the
// marks are cleared and B draws from it. A meets the new pass on its next call.
YFileAction
YObjectBase::CheckStateTransition(boost::shared_ptr<Corvane::File::IFileManager> finished,
                                  const Zyn::YString& streamId)
{
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    ThrowIfStreamErrorIsSet();
    // Another stream may have moved the pass on between this stream's last draw and the lock.
    // Going further would end the new pass before its files were handed out, so the stream is only
    // told to ask again.
    if (finished != m_currentFileManager)
        return YFileAction::FlushReply(kTagTransition);
    BackupStreamManager::StreamPtr stream = m_backupStreams.Get(streamId);
    // The stream is not marked as finished yet. It must commit its groups and call again, so its
    // uncommitted work holds the pass open.
    if (stream->UncommittedGroupsExist())
        return YFileAction::CommitRequired(kTagTransition);
    stream.reset();
    m_streamsAwaitingStateTransition[streamId] = true;
    // The list is read afresh each time, so a stream that joined late also has to finish the pass,
    // and one no longer listed does not hold it up. Indexing the map adds an unmarked entry for an
    // id it has not met.
    for (const Zyn::YString& id : m_backupStreams.GetStreamIdList())
        if (!m_streamsAwaitingStateTransition[id])
            return YFileAction::FlushReply(kTagTransition);
    GetNextFileManager();
    m_streamsAwaitingStateTransition.clear();
    // The stream that ended the pass for all draws from the next one at once.
    lock.Release();
    SignalProgress();
    return CurrentFileManagerNextFile(streamId);
}

// Moves the object one pass on: states 0 and 1 lead to 3, the walk for files; 3 leads to 4, the
// search for removed files; 4 leads to 6, where no manager is left and null is returned.
// CheckStateTransition calls this with m_mutex already held, so the mutex must allow the same
// thread to lock it twice.
boost::shared_ptr<Corvane::File::IFileManager> YObjectBase::GetNextFileManager()
{
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    const Zyn::YString prefix = Zyn::Log::GetLogPrefix(*this);
    switch (m_fileState)
    {
    case 0:
    case 1:
    {
        m_verifyThirdPass = false;
        // The selections are replaced in place by their snapshot paths, and the remove pass later
        // uses the same translated set. Setting the state to 3 just below keeps the translation
        // from being applied a second time.
        m_backupSelectionManager = TransformSelectionsToSnapPaths(m_backupSelectionManager);
        ZYN_LOG(kLogSelections, prefix,
                "Dumping selection manager to used by second pass: "
                    << Zyn::EndLine << m_backupSelectionManager.ToString() << Zyn::EndLine);
        m_fileState = 3;
        boost::shared_ptr<Corvane::File::YFileManager> pass(new Corvane::File::YFileManager(
            *this, m_backupSelectionManager, GetLogPrefix(), MakeCancellationTest()));
        // Streams told to wait while the directory stream walked take files
        // as soon as there are files to take.
        YObjectBase* self = this;
        // The hook holds a bare pointer to this object, so the object must outlive any stream
        // still working in the pass.
        pass->SetFilesStepHook([self] { self->SignalProgress(); });
        m_currentFileManager = pass;
        // Counted for the log message only; the pass itself does not use it.
        unsigned long long includes = 0;
        for (const Backup::File::YSelectionPathDescriptor& descriptor :
             m_backupSelectionManager.GetSelections(Zyn::File::YPath(Zyn::YString())))
            if (descriptor.GetSelectionType() ==
                Backup::File::YSelectionDescriptor::SELECTION_INCLUDE)
                ++includes;
        ZYN_LOG(kLogCritical, prefix,
                "Starting SecondPass: Recursively enumerating the"
                    << " filesystem to find files to back up for " << includes
                    << " include descriptors.");
        break;
    }
    case 3:
    {
        // The remove pass is built on this same database, so the unchanged records still held back
        // from the walk are written out before it is created.
        if (m_database)
            m_database->FlushUnchangedEntriesToDisk();
        const Backup::File::YSelectionManager unselected =
            GetSelectionsForRemoveUnselectedManager();
        ZYN_LOG(kLogSelections, prefix,
                "Dumping selection manager to be used by remove manager: "
                    << Zyn::EndLine << m_backupSelectionManager.ToString() << Zyn::EndLine);
        ZYN_LOG(kLogSelections, prefix,
                "Dumping selection manager to used by remove unselected manager: "
                    << Zyn::EndLine << unselected.ToString() << Zyn::EndLine);
        m_fileState = 4;
        YObjectBase* self = this;
        // The pass gets both the untranslated selections and the snapshot ones. Its callbacks keep
        // a bare pointer to this object, and without a job the session time is 0.
        m_currentFileManager.reset(new Corvane::File::YRemoveManager(
            unselected, m_backupSelectionManager, m_thirdPassSelectionManager, m_database,
            Zyn::Time::YUtc(static_cast<long long>(m_job != nullptr ? m_job->GetSessionTime() : 0)),
            [self](Zyn::File::YPath path) { return self->GetSnapPath(path); },
            [self](const Zyn::File::YPath& volume) { self->CheckSnapshotPresent(volume); },
            GetLogPrefix(), MakeCancellationTest()));
        ZYN_LOG(kLogCritical, prefix,
                "Starting DetectRemoves: Detecting removed files for selections that were "
                "handled by recursive filesystem enumeration (SecondPass)");
        break;
    }
    case 4:
        m_fileState = 6;
        // With no manager left, CurrentFileManagerNextFile answers on its own and does not come
        // back here, so state 6 does not reach the error below in the normal course.
        m_currentFileManager.reset();
        ZYN_LOG(kLogCritical, prefix, "No more files to back up");
        break;
    default:
    {
        Zyn::YStream text;
        text << "Cannot determine next file state because of an invalid current file state: "
             << m_fileState;
        throw MakeJobError(kErrorBadParam, kSourceFile, __LINE__, "GetNextFileManager",
                           Zyn::YString(text));
    }
    }
    m_passesStarted = true;
    SignalProgress();
    return m_currentFileManager;
}

Backup::File::YSelectionManager YObjectBase::GetSelectionsForRemoveUnselectedManager()
{
    // These are the selections as they were before translation to snapshot paths, unlike
    // m_backupSelectionManager.
    return m_selectionManager;
}

// Tells whether a path is an errored path, lies below one or has one below it. Removal is not
// reported for such paths, since a failed read of a selection does not show that its files are
// gone.
bool YObjectBase::IsChildOrParentOfErroredPath(const Zyn::File::YPath& path)
{
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    if (m_erroredPaths.empty())
        return false;
    const std::string a = path.AsUnixPath(true);
    // An errored path at or above the path is the greatest errored path not
    // after it in byte order among its ancestors; those below it follow it
    // directly. No scan of the whole set.
    Zyn::File::YPath ancestor = path;
    for (;;)
    {
        if (m_erroredPaths.count(ancestor) != 0)
            return true;
        // The climb ends when a path is its own parent or the parent is empty; without the first
        // test it would go round forever at the root.
        const Zyn::File::YPath parent = ancestor.GetParent();
        if (parent.AsUnixPath() == ancestor.AsUnixPath() || parent.AsUnixPath().empty())
            break;
        ancestor = parent;
    }
    for (std::set<Zyn::File::YPath>::const_iterator it = m_erroredPaths.upper_bound(path);
         it != m_erroredPaths.end(); ++it)
    {
        const std::string b = it->AsUnixPath(true);
        // Compares only as many leading characters as the path has. An equal prefix is a match,
        // and the first errored path whose prefix sorts higher ends the search, because those
        // after it sort higher still.
        if (b.compare(0, a.size(), a) == 0)
            return true;
        if (b.compare(0, a.size(), a) > 0)
            break;
    }
    return false;
}

Backup::YJobPath YObjectBase::GetJobPathFromFilePath(const Zyn::File::YPath& path, bool isDirectory)
{
    const std::pair<Zyn::File::YPath, bool> key(path, isDirectory);
    {
        std::lock_guard<std::mutex> lock(m_jobPathCacheMutex);
        const auto it = m_fsPathToJobPathCache.find(key);
        if (it != m_fsPathToJobPathCache.end())
            return it->second;
    }
    // Made without the lock, so a slow translation does not hold up other streams. Two streams may
    // both miss and build the same path; the later one simply stores it again.
    Backup::YJobPath jobPath = MakeJobPath(path, isDirectory);
    // The cleared entries go after the lock.
    std::map<std::pair<Zyn::File::YPath, bool>, Backup::YJobPath> dropped;
    std::lock_guard<std::mutex> lock(m_jobPathCacheMutex);
    // The cache is emptied as a whole, not entry by entry. With 32 entries held, the next path
    // that misses clears them and leaves a cache of one.
    if (m_fsPathToJobPathCache.size() >= 32)
        dropped.swap(m_fsPathToJobPathCache);
    m_fsPathToJobPathCache[key] = jobPath;
    return jobPath;
}

Backup::YJobPath YObjectBase::MakeJobPath(const Zyn::File::YPath& path, bool isDirectory) const
{
    return Backup::YJobPath::FromFilePath(GetPath(), GetOriginalPath(path), isDirectory);
}

void YObjectBase::ReadForcedReadErrorPaths()
{
    m_forcedReadErrorPaths.clear();
    const Zyn::YString list =
        Zyn::Profile::OpenSystem()->Get<Zyn::YString>("debug", "testForceFileReadErrorOnPath", "");
    std::size_t begin = 0;
    // Splits the list at its commas and skips empty parts, so "/a,,/b" gives two paths. The volume
    // is dropped from each, as TestForceFileReadError does with the path it looks for, so the two
    // sides compare alike.
    while (begin < list.size())
    {
        std::size_t end = list.find(',', begin);
        if (end == Zyn::YString::npos)
            end = list.size();
        if (end > begin)
            m_forcedReadErrorPaths.push_back(
                Zyn::File::YPath(list.substr(begin, end - begin)).RemoveVolume().AsUnixPath());
        begin = end + 1;
    }
}

bool YObjectBase::TestForceFileReadError(const Zyn::File::YPath& path) const
{
    if (m_forcedReadErrorPaths.empty())
        return false;
    const Zyn::YString target = path.RemoveVolume().AsUnixPath();
    return std::find(m_forcedReadErrorPaths.begin(), m_forcedReadErrorPaths.end(), target) !=
           m_forcedReadErrorPaths.end();
}

Backup::JobPathFunction YObjectBase::MetadataJobPaths(const YFileAction& action)
{
    YObjectBase* self = this;
    // The action's job path was made from the same path when the pass
    // handed it out.
    return [self, &action](Zyn::File::YPath item, bool isDirectory) {
        if (!action.m_jobPath.IsEmpty() && isDirectory == action.m_isDirectory &&
            item.AsUnixPath() == action.m_path.AsUnixPath())
            return action.m_jobPath;
        return self->GetJobPathFromFilePath(item, isDirectory);
    };
}

YObjectBase::FileOpenInfo YObjectBase::BackupFileOpen(const Zyn::YString& /*streamId*/,
                                                      const YFileAction& action)
{
    // Opens the file and gathers what the change test and the transfer need. The metadata and size
    // are read first, because ownership of the open file then passes to the piece reader, which
    // goes back to the caller in the returned info.
    std::unique_ptr<Backup::File::YFile> file = m_fileFactory(
        Backup::File::YFile::OPEN_MODE_BACKUP, action.m_path, action.m_walkEntry.get());
    const Zyn::File::YPath filePath = file->GetPath();
    boost::shared_ptr<Backup::File::YMetadataBase> metadata =
        Backup::File::YMetadataBase::ConstructFromFile(*file, MetadataJobPaths(action));
    FileOpenInfo info = DescribeMetadata(*metadata);
    file->GetAttributes();
    const unsigned long long size = file->GetSize();
    // A file exactly as large as the threshold already gets the large part size.
    const unsigned int partSize =
        size < m_largeFileSizeThreshold ? m_smallFilePartSize : m_largeFilePartSize;
    const bool forceReadError = TestForceFileReadError(filePath);
    info.pieceReader = CreatePieceReader(std::unique_ptr<Backup::File::IFileIo>(file.release()),
                                         metadata, info.metadataHash, partSize, forceReadError);
    return info;
}

// Tries to settle a file as unchanged without opening it. True means that the verdict is in result
// and the record is stored; false means only that the file must be opened, and says nothing about
// whether it changed.
bool YObjectBase::StoreIfUnchangedByName(const Zyn::YString& streamId, YFileAction& action,
                                         PriorLookup& prior,
                                         std::pair<unsigned int, unsigned long long>& result)
{
    // Only a file the walk has a status of, in an object that reports
    // unchanged files, and only one the database knows as a file of an
    // earlier session.
    if (!action.m_walkEntry || (GetObjectInfoFlags() & kFlagMarksUnchanged) == 0)
        return false;
    const Backup::File::YWalkEntry& entry = *action.m_walkEntry;
    if (!entry.examined || entry.IsErrorSet() || !entry.directory ||
        (entry.status.kind != Backup::File::FILE_KIND_REGULAR &&
         entry.status.kind != Backup::File::FILE_KIND_SYMBOLIC_LINK))
        return false;
    const boost::shared_ptr<YDatabase> database = GetDatabase();
    if (!database)
        return false;
    // Set before the look-up, so that a path the database does not know is passed on as a finished
    // look-up too.
    prior.made = true;
    if (!database->Find(GetOriginalPath(action.m_path), prior.seen))
        return false;
    const YFileRecord& found = prior.seen.record;
    const Zyn::Time::YUtc sessionTime(
        static_cast<long long>(m_job != nullptr ? m_job->GetSessionTime() : 0));
    // A record of this same session means that the path was met before, and a directory record
    // means that it changed kind. Both need the full test.
    if (found.isDirectory || found.backupSessionTime.GetSeconds() == sessionTime.GetSeconds())
        return false;

    // Read by name, each call may meet another file than the walk's status
    // call did if the name is replaced meanwhile: so nothing read here is
    // ever stored or sent. It can only find the metadata the database holds,
    // and anything else is read again through the file's own descriptor.
    // The metadata's nodes are dropped here too, so they come from this
    // thread's block cache even inside a batch that cuts its pieces from the
    // slab arena.
    const Zyn::Memory::YSlabArena::YPause pause;
    const int directory = entry.directory->GetDescriptor();
    Zyn::YString target;
    Backup::File::ExtendedAttributeMap attributes;
    try
    {
        if (!Backup::File::ReadExtendedAttributesAt(directory, entry.name, entry.path, attributes))
            return false;
        if (entry.status.kind == Backup::File::FILE_KIND_SYMBOLIC_LINK)
            target = Backup::File::ReadSymbolicLinkAt(directory, entry.name, entry.path);
    }
    catch (const Zyn::Exception::YError&)
    {
        // The descriptor's read reports it.
        return false;
    }
    const boost::shared_ptr<Backup::File::YMetadataBase> metadata =
        Backup::File::YMetadataBase::ConstructFromParts(
            entry.path, entry.status, target, std::move(attributes), MetadataJobPaths(action),
            entry.directory.get());
    // Metadata that differs goes the descriptor's way at once, with the
    // look-up made here.
    const FileOpenInfo info = DescribeMetadata(*metadata);
    // The size is compared first as the cheaper test; the hash decides when the sizes agree.
    if (info.isDirectory || info.metadataSize != found.metadataSize ||
        info.metadataHash != found.metadataHash)
        return false;
    result = TestChange(streamId, info, action, &prior, true);
    if (result.first != kFileStatusUndecided)
        return true;
    // The test looked again and found the path judged otherwise meanwhile.
    prior.made = false;
    return false;
}

std::pair<unsigned int, unsigned long long> YObjectBase::CheckChanged(const Zyn::YString& streamId,
                                                                      const FileOpenInfo& info,
                                                                      YFileAction& action)
{
    return TestChange(streamId, info, action, nullptr, false);
}

// Compares an entry with its database record, stores the new state and returns the status with the
// id of the record found, which is 0 for a new path. With onlyUnchanged set, any other verdict
// returns kFileStatusUndecided before anything is stored.
std::pair<unsigned int, unsigned long long>
YObjectBase::TestChange(const Zyn::YString& streamId, const FileOpenInfo& info, YFileAction& action,
                        const PriorLookup* prior, bool onlyUnchanged)
{
    const boost::shared_ptr<YDatabase> database = GetDatabase();
    if (!database)
        throw MakeJobError(kErrorInvalidCommandCode, kSourceFile, __LINE__, "CheckChanged",
                           "Cannot call CheckChanged on a closed object");
    const Zyn::Time::YUtc sessionTime(
        static_cast<long long>(m_job != nullptr ? m_job->GetSessionTime() : 0));
    const Zyn::File::YPath original = GetOriginalPath(action.m_path);
    unsigned int status;
    unsigned long long id = 0;
    const char* label = "Changed: ";
    // A group of its own for an entry that changed kind, taken once however
    // often the test runs.
    unsigned int kindGroup = 0;
    // The look-up runs under the shared lock; what it decided is stored only
    // while the entry is still as it saw it, else it looks again (another
    // stream met the same path, or a commit moved its record).
    for (;;)
    {
        YFileRecord record(original, info.isDirectory, sessionTime, info.metadataSize, 0,
                           info.metadataHash, streamId, action.m_groupId);
        YDatabase::Seen seen;
        id = 0;
        label = "Changed: ";
        // The caller's look-up stands for the first round only.
        if (prior != nullptr)
            seen = prior->seen;
        const bool present = prior != nullptr ? seen.found : database->Find(original, seen);
        prior = nullptr;
        if (!present)
        {
            if (onlyUnchanged)
                return std::make_pair(kFileStatusUndecided, 0ull);
            if (!database->StoreIfCurrent(record, seen))
                continue;
            status = Corvane::File::FILE_STATUS_NEW;
            label = "New: ";
            break;
        }
        const YFileRecord& found = seen.record;
        id = found.databaseId;
        // The same session time means that this path was already recorded in this run, for example
        // through overlapping selections. It is not stored again.
        const bool duplicate = found.backupSessionTime.GetSeconds() == sessionTime.GetSeconds();
        const bool same = found == record;
        const bool marksUnchanged = (GetObjectInfoFlags() & kFlagMarksUnchanged) != 0;
        if (onlyUnchanged && (duplicate || !same || !marksUnchanged))
            return std::make_pair(kFileStatusUndecided, 0ull);
        if (duplicate)
        {
            status = Corvane::File::FILE_STATUS_DUPLICATE;
            label = "Duplicate: ";
            break;
        }
        if (same)
        {
            if (marksUnchanged)
            {
                status = kFileStatusUnchanged;
                label = "Unchanged: ";
            }
            else
            {
                // An object that does not report unchanged files has the file sent again, even
                // though its record is the same.
                status = Corvane::File::FILE_STATUS_CHANGED;
            }
        }
        else if (found.isDirectory == record.isDirectory)
        {
            status = Corvane::File::FILE_STATUS_CHANGED;
        }
        else
        {
            // Taken only on the first round, so a store that fails and is tried again does not use
            // up another number.
            if (kindGroup == 0)
                kindGroup = ++m_groupCount;
            record.groupId = kindGroup;
            status = record.isDirectory ? Corvane::File::FILE_STATUS_FILE_TO_DIR
                                        : Corvane::File::FILE_STATUS_DIR_TO_FILE;
        }
        // The entry keeps the appliance's id unless it changed kind (then
        // the appliance gives a new one): a record stored without an id
        // could never be committed.
        if (status == kFileStatusUnchanged || status == Corvane::File::FILE_STATUS_CHANGED)
            record.databaseId = found.databaseId;
        // NextFileInternal does not hand an unchanged file to the stream, so its record belongs to
        // no group.
        if (status == kFileStatusUnchanged)
            record.groupId = 0;
        // An unchanged file's record waits for the stream's next batch of
        // them: one write of the database for many files.
        const bool stored = status == kFileStatusUnchanged && !info.isDirectory
                                ? database->StoreUnchanged(record, seen)
                                : database->StoreIfCurrent(record, seen);
        if (!stored)
            continue;
        if (status == Corvane::File::FILE_STATUS_FILE_TO_DIR ||
            status == Corvane::File::FILE_STATUS_DIR_TO_FILE)
        {
            // A change of kind is a removal and an addition, each with its own group. If the
            // action came with group 7 and the next number was 8, the removal keeps 7, while the
            // action and the stored record carry 8.
            action.m_groupIdForRemove = action.m_groupId;
            action.m_groupId = kindGroup;
        }
        break;
    }
    ZYN_LOG(kLogObject, Zyn::Log::GetLogPrefix(*this),
            label << original.AsUnixPath() << " dbId: " << id);
    return std::make_pair(status, id);
}
