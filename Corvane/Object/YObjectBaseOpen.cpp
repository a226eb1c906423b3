// Open and close, the agent database binding, the recoverable-error tests
// and restore paths of an object.

#include <algorithm>
#include <set>
#include <vector>

#include "Corvane/Core/JobClock.h"
#include "Corvane/Core/JobLog.h"
#include "Corvane/Core/YJobBase.h"
#include "Corvane/Database/YCommitRecord.h"
#include "Corvane/Database/YDatabase.h"
#include "Corvane/Object/ObjectLog.h"
#include "Corvane/Object/YObject.h"
#include "Corvane/Object/YObjectInfo.h"
#include "Corvane/Pieces/IPieceWriter.h"
#include "Zyn/IO/YCommand.h"
#include "Zyn/JSON/YValue.h"
#include "Zyn/Log/Log.h"
#include "Zyn/Match/AnyDescriptor.h"
#include "Zyn/String/YStream.h"
#include "Zyn/Time/YPrecise.h"
#include "Zyn/Time/YUtc.h"
#include "Zyn/Util/UrlEncode.h"
#include "zovIzizod/File/YFileDescriptor.h"
#include "zovIzizod/File/YMetadataBase.h"
#include "zovIzizod/File/YSelectionPathDescriptor.h"

using namespace Corvane::Jobs;
using namespace Corvane::Object;
using Corvane::Database::YCommitRecord;
using Corvane::Database::YDatabase;

namespace
{
// Controls an object's life from open to close, for backup and for restore, and holds its agent
// database in between. BackupOpen checks that the database agrees with the commit records in the
// request, then fixes the selection and starts the first pass; BackupClose stops the pass and the
// streams before it lets the database go. m_mutex guards the object's state, while
// m_databasePointerMutex guards just the pointer, so lookups need not wait for a running commit.
// The remaining methods record file errors and translate between file paths and job paths.
void LogCommits(const Zyn::YString& prefix, const std::set<YCommitRecord>& records)
{
    for (const YCommitRecord& record : records)
        ZYN_LOG(kLogCritical, prefix,
                Zyn::JSON::YValue::Create<YCommitRecord>(record)->Stringify(true));
}
} // namespace

// Open and close.

void YObjectBase::BackupOpen(const boost::shared_ptr<Zyn::IO::YCommand>& request,
                             boost::shared_ptr<Zyn::IO::YCommand>& reply)
{
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    // A repeated open is tolerated: it returns without an error and without adding a document to
    // the reply.
    if (m_isOpen)
    {
        ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                "Non-fatal programming error: BackupOpen called on already-opened object");
        return;
    }
    // An object serves one backup: once its passes ran, a new open would
    // fail half done.
    if (m_fileState != 0 || m_currentFileManager)
        throw MakeJobError(kErrorInvalidCommand, kSourceFile, __LINE__, "BackupOpen",
                           "Cannot open object again after its backup passes have run");
    // The state is loaded once, so the value tested is also the value reported in the error.
    const int rebuildState = m_rebuildState.load();
    if (rebuildState != 0)
    {
        Zyn::YStream text;
        text << "Cannot open object when DB rebuild busy: rebuild state = " << rebuildState << "\n"
             << "QOV commit records: " << QuoteRequestParam(*request, "qov_commits");
        throw MakeJobError(kErrorInvalidCommand, kSourceFile, __LINE__, "BackupOpen",
                           Zyn::YString(text));
    }
    ReadForcedReadErrorPaths();
    const std::vector<YCommitRecord> received = ReadCommitRecords(*request, "qov_commits");
    // As sets, the two sides compare by content: the order in which the request lists its records
    // does not matter, and repeated ones collapse.
    const std::set<YCommitRecord> appliance(received.begin(), received.end());
    EnsureDatabaseLoaded();
    try
    {
        const std::set<YCommitRecord> agent = m_database->GetCommits();
        // Fails on a difference in either direction, whether a record is missing from the agent's
        // side or from the request. Both sets are logged first, as the exception quotes the
        // request's alone.
        if (agent != appliance)
        {
            const Zyn::YString prefix = Zyn::Log::GetLogPrefix(*this);
            ZYN_LOG(kLogCritical, prefix, "\nqovCommits:");
            LogCommits(prefix, appliance);
            ZYN_LOG(kLogCritical, prefix, "\nagentCommits:");
            LogCommits(prefix, agent);
            ZYN_LOG(kLogCritical, prefix, "");
            throw MakeJobError(kErrorAgentDbOutOfSync, kSourceFile, __LINE__, "BackupOpen",
                               "Cannot open object when DB is out of sync:\nQOV commit records: " +
                                   QuoteRequestParam(*request, "qov_commits"));
        }
        // This backup's records are told from its predecessors' by the
        // session time alone: it must be later than every one stored (an
        // agent killed and started again within the second gave them).
        unsigned long long newest = 0;
        for (const YCommitRecord& record : agent)
            newest = std::max(
                newest, static_cast<unsigned long long>(record.backupSessionTime.GetSeconds()));
        if (m_job != nullptr && m_job->IsBackup())
        {
            // Called before the comparison, so the newest stored time is passed on even when this
            // open is then refused.
            NoteBackupSessionTime(m_job->GetClientId(), newest);
            // Equality is refused too. With a newest record of 1000, a job of session time 1000
            // fails and one of 1001 passes. An empty database leaves newest at 0, so any nonzero
            // session time passes.
            if (newest >= m_job->GetSessionTime())
            {
                Zyn::YStream text;
                text << "Cannot open object: its agent database holds a backup of session time "
                     << newest << ", not before this job's " << m_job->GetSessionTime()
                     << "; a new job gets a later one";
                throw MakeJobError(kErrorInvalidParam, kSourceFile, __LINE__, "BackupOpen",
                                   Zyn::YString(text));
            }
        }
        ZYN_LOG(kLogObject, Zyn::Log::GetLogPrefix(*this), "Backup open called");
        // The backup works from its own selection, so the exclusion added below stays out of
        // m_selectionManager, which PopulateObjectJson writes into the document.
        m_backupSelectionManager = m_selectionManager;
        if (m_database->WasMoved())
        {
            // The agent's own database is never backed up from its new place.
            m_backupSelectionManager.Add(
                m_database->GetCurrentPath().GetParent(), Zyn::Match::AnyDescriptor(),
                Backup::File::YSelectionDescriptor::RECURSION_TREE,
                Backup::File::YSelectionDescriptor::SELECTION_EXCLUDE, true);
        }
        LoadObjectJson();
        ZYN_LOG(kLogObject, Zyn::Log::GetLogPrefix(*this),
                "YObjectBase::BackupOpen() complete for object " << GetLogDisplayName());
        // Set before the first pass is fetched and the document built; both can still fail, so the
        // handler below has to clear it again.
        m_isOpen = true;
        GetNextFileManager();
        // A container describes itself afresh to the appliance.
        if (GetChildrenCount() > 0)
            SetReplyObjectDoc(reply, GenerateObjectDoc());
    }
    catch (const Zyn::Exception::YError&)
    {
        // Undoes the open: the flag, the pass and the database go back to the closed state before
        // the error is passed on. Without this a retry would be taken for a second open and return
        // as if it had worked.
        m_isOpen = false;
        m_currentFileManager.reset();
        ReleaseDatabase();
        throw;
    }
}

void YObjectBase::BackupClose(const boost::shared_ptr<Zyn::IO::YCommand>& request,
                              boost::shared_ptr<Zyn::IO::YCommand>& reply)
{
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    // Closing twice is harmless to the caller: the second call returns early and does not read the
    // request.
    if (!m_isOpen)
    {
        ZYN_LOG(kLogObject, Zyn::Log::GetLogPrefix(*this), "Closing an already closed object");
        return;
    }
    // Read before anything changes: a malformed close leaves the object open.
    const bool succeeded = request->GetRequestParam<bool>("backup_succeeded");
    // Cleared while the lock is held and before any teardown, so calls that test the flag, such as
    // DatabaseCommit, are refused while the streams are being closed.
    m_isOpen = false;
    boost::shared_ptr<Corvane::File::IFileManager> pass;
    // Moves the pass out of the member under the lock. The local pointer keeps it alive for the
    // cancellation, which runs without the lock.
    pass.swap(m_currentFileManager);
    m_streamsAwaitingStateTransition.clear();
    // A document that cannot be returned fails the close only once the
    // streams and the database are let go.
    Zyn::Exception::YError documentError;
    if (succeeded)
    {
        try
        {
            // Rebuilt from scratch, so the reply describes the object as it is at the end of the
            // backup. Unlike GenerateObjectDoc, this replaces the stored document for good.
            InitializeObjectJson();
            PopulateObjectJson();
            SetReplyObjectDoc(reply, m_objectDoc);
        }
        catch (const Zyn::Exception::YError& error)
        {
            documentError = error;
        }
        // Reached even when the document failed, because that error was caught and kept. It has to
        // come before ReleaseDatabase, after which there is no database to compact.
        CompactDatabase();
    }
    else
    {
        ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                "The QOV indicated that the backup failed for object: " << GetPath().AsString());
    }
    // The streams' batches may need the object lock to finish.
    lock.Rewind();
    // The pass is cancelled and dropped before the streams are closed, and the database is
    // released after both, so a batch that is finishing still finds it loaded.
    if (pass)
        pass->Cancel(true);
    pass.reset();
    SignalProgress();
    m_backupStreams.CloseAll();
    lock.FastForward();
    ReleaseDatabase();
    // IsErrorSet is true just when the handler above stored an error; a successful close and a
    // failed backup both skip the throw.
    if (documentError.IsErrorSet())
        throw documentError;
}

void YObjectBase::RestoreOpen(const boost::shared_ptr<Zyn::IO::YCommand>& /*request*/,
                              boost::shared_ptr<Zyn::IO::YCommand>& /*reply*/)
{
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    // The document is loaded and the flag set before the signal fires, so its handlers meet an
    // open object. They run with the object lock held, and a repeated open does not signal them
    // again.
    if (!m_isOpen)
    {
        LoadObjectJson();
        m_isOpen = true;
        m_restoreOpenedSignal(*this);
    }
    else
    {
        ZYN_LOG(kLogObject, Zyn::Log::GetLogPrefix(*this),
                "Warning: Opening a previously opened object");
    }
}

void YObjectBase::RestoreClose(const boost::shared_ptr<Zyn::IO::YCommand>& /*request*/,
                               boost::shared_ptr<Zyn::IO::YCommand>& /*reply*/)
{
    {
        Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
        // Returning here also skips FinishRestore, so a second close does not finish the restore
        // twice.
        if (!m_isOpen)
        {
            ZYN_LOG(kLogObject, Zyn::Log::GetLogPrefix(*this),
                    "Warning: Closing an unopened object");
            return;
        }
        m_isOpen = false;
        // The lock is given up while the streams close and taken back after. The flag is already
        // false, so another close arriving in that gap returns early.
        lock.Rewind();
        m_restoreStreams.CloseAll();
        lock.FastForward();
    }
    // Nothing writes into the restored directories any more.
    FinishRestore();
}

// Goes into m_selectionManager, from which BackupOpen takes its copy, so descriptors for a backup
// have to be added before the open.
void YObjectBase::AddDescriptor(const Backup::File::YSelectionPathDescriptor& descriptor)
{
    ZYN_LOG(kLogObjectDescriptors, Zyn::Log::GetLogPrefix(*this),
            " AddDescriptor " << descriptor.ToString());
    m_selectionManager.Add(descriptor);
}

// The agent database.

Zyn::YString YObjectBase::GetDatabaseName() const
{
    if (m_job == nullptr)
        throw MakeJobError(kErrorInvalidParam, kSourceFile, __LINE__, "GetDatabaseName",
                           "Cannot name the database of an object with no owning job");
    // The client id in front keeps objects of the same name apart between clients: client 42 with
    // an object named Data gives "42 - Data". A change to this format would make existing
    // databases impossible to find by name.
    return m_job->GetClientId() + " - " + Zyn::Util::UrlEncode(m_name, "/\\\"'");
}

// Loads the database on first use and does nothing when one is present, so it can be called
// repeatedly. If the constructor throws, m_database stays empty and a later call tries again.
void YObjectBase::EnsureDatabaseLoaded()
{
    if (m_job == nullptr)
        throw MakeJobError(kErrorInvalidParam, kSourceFile, __LINE__, "EnsureDatabaseLoaded",
                           "Cannot load database for an object with no owning job");
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    if (m_database)
        return;
    const Zyn::YString name = GetDatabaseName();
    // The callback captures this object, so the object has to outlive any use the database makes
    // of it.
    boost::shared_ptr<YDatabase> database = boost::make_shared<YDatabase>(
        name, [this](const Zyn::YString& reason) { OnDatabaseCorrupt(reason); }, true);
    {
        // The lock order is m_mutex first, then the pointer mutex, as in ReleaseDatabase. Taking
        // them the other way round elsewhere could deadlock.
        std::lock_guard<std::mutex> pointer(m_databasePointerMutex);
        m_database = database;
    }
    // Cached ids belong to the database that was loaded before; left in place they would answer
    // for the new one.
    m_databaseIdCache.Clear();
    if (database->WasMoved())
        AddWarning(YWarning::DATABASE_MOVED,
                   std::vector<Zyn::YString>(1, database->GetCurrentPath().AsUnixPath()));
    m_forcedMoveDone = false;
}

// Called back by the database with its reason. The reason goes to the log, while the warning
// carries no arguments.
void YObjectBase::OnDatabaseCorrupt(const Zyn::YString& reason)
{
    ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
            "Corrupt agent database detected. Corrupt reason: " << reason);
    AddWarning(YWarning::DATABASE_CORRUPT, std::vector<Zyn::YString>());
}

void YObjectBase::ReleaseDatabase()
{
    // Declared outside the inner block so that, if this is the last reference, the database is
    // destroyed after the locks taken here are released. Threads that got a pointer from
    // GetDatabase keep it alive until they are done.
    boost::shared_ptr<YDatabase> database;
    {
        Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
        std::lock_guard<std::mutex> pointer(m_databasePointerMutex);
        database.swap(m_database);
    }
}

boost::shared_ptr<YDatabase> YObjectBase::GetDatabase() const
{
    // Takes the pointer mutex alone, so a caller does not wait behind DatabaseCommit, which holds
    // m_mutex for the whole commit. The result is null before loading and after release, and
    // callers have to test it.
    std::lock_guard<std::mutex> pointer(m_databasePointerMutex);
    return m_database;
}

void YObjectBase::SetDatabaseIds(const DatabaseIdList& ids)
{
    boost::shared_ptr<YDatabase> database;
    {
        Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
        if (!m_isOpen || !m_database)
            throw MakeJobError(kErrorInvalidCommandCode, kSourceFile, __LINE__, "SetDatabaseIds",
                               "Cannot call SetDatabaseIds on a closed object");
        // Takes a reference under the lock and works on it outside, so a close in the meantime
        // cannot destroy the database during the update.
        database = m_database;
    }
    DatabaseIdList original;
    original.reserve(ids.size());
    // The database is addressed by original path and the cache by the path as given, so the list
    // is translated for the first and used unchanged for the second.
    for (const DatabaseIdList::value_type& id : ids)
        original.emplace_back(GetOriginalPath(id.first), id.second);
    database->SetDatabaseIds(original);
    // Done after the database call: if that throws, the cached ids stay as they were.
    for (const DatabaseIdList::value_type& id : ids)
        m_databaseIdCache.UpdateIfPresent(id.first, id.second);
}

void YObjectBase::DatabaseCommit(const Zyn::YString& streamId, unsigned int groupId,
                                 const Zyn::Type::YUuid& commitId)
{
    {
        // Held through the commit: commits of the object's streams run one
        // at a time and the commit row is on disk before the reply goes.
        Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
        if (!m_isOpen || !m_database)
            throw MakeJobError(kErrorInvalidCommandCode, kSourceFile, __LINE__, "DatabaseCommit",
                               "Cannot call DatabaseCommit on a closed object");
        // Stamps the commit with the job's session time. BackupOpen later compares these times to
        // reject a job that is not newer, so the value has to be the job's and not the current
        // clock.
        m_database->CommitToDisk(Zyn::Time::YUtc(static_cast<long long>(m_job->GetSessionTime())),
                                 streamId, groupId, commitId);
    }
    SignalProgress();
}

// Answers from the cache when it can and from the database otherwise; 0 stands for no id.
unsigned long long YObjectBase::GetFileDatabaseId(const Zyn::File::YPath& path) const
{
    unsigned long long id = 0;
    if (m_databaseIdCache.Get(path, id))
        return id;
    const boost::shared_ptr<YDatabase> database = GetDatabase();
    // This 0 is not cached, so the path is looked up properly once a database is loaded.
    if (!database)
        return 0;
    Corvane::Database::YFileRecord record;
    // A path that is not found is cached as 0 as well, which spares repeated searches.
    // SetDatabaseIds then has to refresh the cache when the path receives an id.
    id = database->Find(GetOriginalPath(path), record) ? record.databaseId : 0;
    m_databaseIdCache.Add(path, id);
    return id;
}

// True when the stored record carries this job's session time. BackupOpen has refused a backup
// whose time is not later than every commit stored before it, so an equal time points to this job:
// with a session of 2000, a record of 2000 counts and one of 1500 does not.
bool YObjectBase::WasBackedUpThisJob(const Zyn::File::YPath& path) const
{
    const boost::shared_ptr<YDatabase> database = GetDatabase();
    if (!database || m_job == nullptr)
        return false;
    Corvane::Database::YFileRecord record;
    if (!database->Find(GetOriginalPath(path), record))
        return false;
    return static_cast<unsigned long long>(record.backupSessionTime.GetSeconds()) ==
           m_job->GetSessionTime();
}

bool YObjectBase::UncommittedGroupsExist() const
{
    for (const Zyn::YString& id : m_backupStreams.GetStreamIdList())
    {
        // The id list is taken first and each stream fetched afterwards, so one may vanish in
        // between. The try sits inside the loop, so the streams after it are still examined.
        try
        {
            if (m_backupStreams.Get(id)->UncommittedGroupsExist())
                return true;
        }
        catch (const Zyn::Exception::YError&)
        {
            // Closed meanwhile: it has nothing left to commit.
        }
    }
    return false;
}

void YObjectBase::CompactDatabase()
{
    // An object without a database is not an error here, so a close can call this unconditionally.
    const boost::shared_ptr<YDatabase> database = GetDatabase();
    if (!database)
        return;
    database->CompactIfFragmented();
}

// Recoverable errors and restore paths.

bool YObjectBase::IsRecoverableBackupFileError(const Zyn::File::YPath& path,
                                               const Zyn::Exception::YError& /*error*/)
{
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    ThrowIfClosed("IsRecoverableBackupFileError");
    const Zyn::File::YPath original = GetOriginalPath(path);
    // The path is noted and its database entry dropped before the snapshot check, so both stand
    // even if that check throws. The error itself is not examined: whether it is recoverable
    // depends on the object's setting.
    m_erroredPaths.insert(original);
    if (m_database)
        m_database->RemoveImmediatelyFromMemory(original);
    CheckSnapshotPresent(path.GetVolume());
    return m_objectInfo->m_recoverableErrors;
}

bool YObjectBase::IsRecoverableBackupEnumError(const Zyn::File::YPath& path,
                                               const Zyn::Exception::YError& /*error*/)
{
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    ThrowIfClosed("IsRecoverableBackupEnumError");
    // Unlike a file error, a failed enumeration leaves the database entry for the path in place.
    m_erroredPaths.insert(GetOriginalPath(path));
    CheckSnapshotPresent(path.GetVolume());
    return m_objectInfo->m_recoverableErrors;
}

std::unique_ptr<Corvane::Pieces::IPieceWriter>
YObjectBase::RestoreFileOpen(Backup::File::YMetadataBase& metadata)
{
    // The closed test comes before the mixin opens anything, so a closed object gets no writer.
    ThrowIfClosed("RestoreFileOpen");
    return Corvane::File::YFileRestoreMixin::RestoreFileOpen(metadata);
}

// Answers from the object's setting alone; no errored path is recorded, as the backup counterparts
// do.
bool YObjectBase::IsRecoverableRestoreFileError(const Backup::YJobPath& /*jobPath*/,
                                                const Zyn::Exception::YError& /*error*/)
{
    ThrowIfClosed("IsRecoverableRestoreFileError");
    return m_objectInfo->m_recoverableErrors;
}

Backup::YJobPath YObjectBase::ConvertLegacyRestorePath(const Zyn::File::YPath& path,
                                                       bool folder) const
{
    ThrowIfClosed("ConvertLegacyRestorePath");
    // Puts the object's own job path in front of a bare file path. GetFilePathFromJobPath goes the
    // other way.
    return Backup::YJobPath::FromFilePath(GetPath(), path, folder);
}

Backup::YJobPath YObjectBase::ProcessFileRenameOperations(Backup::File::YMetadataBase& metadata)
{
    std::list<std::pair<Backup::YJobPath, Backup::YJobPath>> renames;
    {
        // A copy: options may add renames while a restore reads them.
        Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
        renames = m_renamePaths;
    }
    // Renames are tried in the order they were added, and the first that RenamePath accepts ends
    // the search. If two would fit the same file, the earlier one decides. An empty job path tells
    // the caller that none applied.
    for (const std::pair<Backup::YJobPath, Backup::YJobPath>& rename : renames)
        if (metadata.RenamePath(rename.first, rename.second))
            return rename.second;
    return Backup::YJobPath();
}

Zyn::File::YPath YObjectBase::GetFilePathFromJobPath(const Backup::YJobPath& jobPath) const
{
    const Backup::YJobPath objectPath = GetPath();
    // A path outside this object is refused rather than cut down, since its file portion would
    // belong to some other object.
    if (jobPath.IsWithin(objectPath))
        return jobPath.GetFilesystemPortion();
    throw MakeJobError(kErrorInvalidParam, kSourceFile, __LINE__, "GetFilePathFromJobPath",
                       "job path from qov (" + jobPath.AsString() +
                           ") is not within object path (" + objectPath.AsString() + ")");
}

// Appends without looking for duplicates. The position in the list matters, because the first
// fitting rename is the one used.
void YObjectBase::RestorePathRename(const Backup::YJobPath& source, const Backup::YJobPath& target)
{
    ZYN_LOG(kLogObject, Zyn::Log::GetLogPrefix(*this),
            "Processing path rename request " << source.AsString() << " " << target.AsString());
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    m_renamePaths.emplace_back(source, target);
}

// Adds nothing to the list: mount points get no special treatment here.
void YObjectBase::CheckDescriptorForMountPoint(
    const boost::shared_ptr<Backup::File::YFileDescriptor>& /*descriptor*/,
    std::list<boost::shared_ptr<Backup::File::YFileDescriptor>>& /*list*/)
{
}

// No preparation is needed, as this implementation takes no snapshot.
void YObjectBase::PreSnap() {}

void YObjectBase::PostSnap() {}

// Without a snapshot, a file is read from the path it was selected by.
Zyn::File::YPath YObjectBase::GetSnapPath(const Zyn::File::YPath& path) const
{
    return path;
}

// The inverse of GetSnapPath, and here equally the identity. Database lookups, id updates and
// errored paths all pass through it, so a change has to map a given file to the same key in each
// of them.
Zyn::File::YPath YObjectBase::GetOriginalPath(const Zyn::File::YPath& path) const
{
    return path;
}

// With no snapshot to lose there is nothing to test, so a file or enumeration error is judged by
// the object's setting alone.
void YObjectBase::CheckSnapshotPresent(const Zyn::File::YPath& /*volume*/) {}
