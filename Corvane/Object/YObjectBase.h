#pragma once

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <boost/function.hpp>
#include <boost/functional/hash.hpp>
#include <boost/shared_ptr.hpp>

#include "Corvane/Core/YDeferredReply.h"
#include "Corvane/Core/YWarning.h"
#include "Corvane/File/IDatabase.h"
#include "Corvane/File/IFileBackup.h"
#include "Corvane/File/IFileManager.h"
#include "Corvane/File/Unix/YFileRestoreMixin.h"
#include "Corvane/File/YBackupStream.h"
#include "Corvane/File/YProgressEvent.h"
#include "Corvane/File/YRestoreStreamBase.h"
#include "Corvane/File/YStreamManager.h"
#include "Corvane/Object/IContainer.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/File/YPath.h"
#include "Zyn/JSON/YObject.h"
#include "Zyn/Log/LogPrefix.h"
#include "Zyn/Signal/YSignal.h"
#include "Zyn/String/YString.h"
#include "Zyn/Thread/YMutex.h"
#include "Zyn/Thread/YTimer.h"
#include "Zyn/Type/YUuid.h"
#include "Zyn/ZynFoundation/ISharedFromThis.h"
#include "zovIzizod/Container/YHashTableCache.h"
#include "zovIzizod/Core/YJobPath.h"
#include "zovIzizod/File/YFile.h"
#include "zovIzizod/File/YSelectionManager.h"

namespace Zyn
{
namespace IO
{
class YCommand;
class YSession;
} // namespace IO
} // namespace Zyn

namespace Backup
{
namespace File
{
class IFileIo;
class YFileDescriptor;
class YMetadataBase;
class YSelectionPathDescriptor;
struct YWalkEntry;
} // namespace File
} // namespace Backup

namespace Corvane
{
namespace Database
{
class YCommitRecord;
class YDatabase;
class YFileRecord;
} // namespace Database
namespace Pieces
{
class IPieceReader;
} // namespace Pieces
} // namespace Corvane

class YJobBackup;
class YJobListing;
class YJobRestore;
class TiXmlDocument;
class YObject;
class YObjectInfo;

// The base of every backup object of a job's tree. At once a node of the
// tree (IContainer), the database the passes consult (IDatabase), the source
// its backup streams pull files from (IFileBackup) and the sink its restore
// streams write into (the restore mixin). Objects are made by the class
// factory only and owned by shared pointers (their parent's child list, the
// job's root and object map).
//
// Lock order: a container's child-list lock, then the object lock m_mutex
// (recursive), then a stream manager's lock, then a stream's, then the agent
// database's lock; the warning list has a leaf lock of its own. Nobody holds
// m_mutex while waiting for a stream: a close waits for the streams' other
// holders and their batches with the lock released, or completes its reply
// later.
class YObjectBase : public IContainer,
                    public Corvane::File::IDatabase,
                    public Corvane::File::IFileBackup,
                    public Corvane::File::YFileRestoreMixin,
                    public Zyn::Foundation::ISharedFromThis<YObject>
{
public:
    typedef Corvane::File::YFileAction YFileAction;
    typedef Corvane::File::YStreamManager<Corvane::File::YBackupStream, unsigned int, unsigned int,
                                          unsigned int, Corvane::File::IFileBackup&,
                                          boost::function<bool()>>
        BackupStreamManager;
    typedef Corvane::File::YStreamManager<Corvane::File::YRestoreStream,
                                          Corvane::File::IFileRestore&, boost::function<bool()>>
        RestoreStreamManager;
    typedef std::vector<std::pair<Zyn::File::YPath, unsigned long long>> DatabaseIdList;
    // Opens an item for backup: through the walk's entry where there is one
    // (never by its path then), else by the path.
    typedef boost::function<std::unique_ptr<Backup::File::YFile>(
        Backup::File::YFile::OPEN_MODE, const Zyn::File::YPath&, const Backup::File::YWalkEntry*)>
        FileFactory;

    // The result of BackupFileOpen: what the change test compares and the
    // reader that sends the file.
    struct FileOpenInfo
    {
        bool isDirectory = false;
        Zyn::YString metadataHash;
        unsigned long long metadataSize = 0;
        std::unique_ptr<Corvane::Pieces::IPieceReader> pieceReader;
    };

    // The counters of the statistics: one per action type, then the changed
    // and the unchanged files.
    enum
    {
        kActionTypeCount = 10,
        kChangedCounter = 10,
        kUnchangedCounter = 11,
        kCounterCount = 12
    };

    // Takes the parent's job (none for a root) and the info's name.
    YObjectBase(YObjectBase* parent, boost::shared_ptr<YObjectInfo> objectInfo);
    // Stops the periodic task (waiting for a running tick) before anything
    // it uses goes, then deinitialises.
    ~YObjectBase() override;
    // Starts and stops (waiting for a running tick) the periodic task. The
    // factory's owner stops it before any destructor runs.
    void StartPeriodicTask();
    void StopPeriodicTask();

    // Tree and identity.

    // Selects path below this object under the object's mutex: a path with
    // components finds or makes the child its first component names and
    // passes it the rest; the empty path makes every child kind exist and
    // selects each child with the empty path.
    void SetSelection(const Backup::YJobPath& path) override;
    boost::shared_ptr<YObjectInfo> GetObjectInfo() const { return m_objectInfo; }
    YObjectBase* GetParentObject() const { return m_parentObject; }
    // The components from the top-level object down to this one (the root
    // container's own component is left out).
    virtual Backup::YJobPath GetPath() const;
    virtual void SetObjectId(const Zyn::YString& objectId);
    Zyn::YString GetObjectId() const { return m_objectId; }
    virtual unsigned int GetRestoreOrder() const;
    virtual unsigned int GetClassId() const;
    virtual unsigned char GetSubClassId() const;
    virtual unsigned long long GetDefaultSize() const;
    virtual unsigned int GetObjectInfoFlags() const;
    virtual void SetName(const Zyn::YString& name);
    Zyn::YString GetName() const { return m_name; }
    // The display name, or the name when the display name is empty.
    virtual Zyn::YString GetDisplayName() const;
    // The object's own selections: its selection manager's rules for the
    // empty path.
    virtual std::vector<Backup::File::YSelectionPathDescriptor> GetHandledDescriptors() const;
    virtual void SetDisplayName(const Zyn::YString& displayName);
    // "Mac Corvane." and the display name: the profile section of the
    // object's own entries.
    virtual Zyn::YString GetProfileSectionName() const;
    // The job id ("<NoOwningJob>" without a job), ": " and the object id.
    Zyn::YString GetLogPrefix() const override;
    // Job id ("<NULL>"), ": ", object id, ": ", the label ("ROOT" for a root,
    // else the display name; "ObjectNameUnset" when empty) and " (name)" when
    // the name differs from the label.
    Zyn::YString GetLogDisplayName() const;
    // True unless the class id is 1814 and the object has no child.
    virtual bool IsVisibleToUser() const;
    // A new random version-4 UUID as text.
    Zyn::YString GenerateObjectId() const;

    // Commands.

    // The object and stream commands that a job forwards, answered in reply.
    // Every wait for a stream happens here, in the calling thread.
    virtual void ServiceCommand(const Zyn::YString& firstToken, Zyn::IO::YSession* session,
                                const boost::shared_ptr<Zyn::IO::YCommand>& request,
                                boost::shared_ptr<Zyn::IO::YCommand>& reply);
    // The same where the reply may come later: a command that would wait for
    // a stream ("stream_pieces_get", "stream_close", "object_close") takes
    // deferred, leaves reply empty and completes deferred when done, from
    // another thread. Other commands answer in reply.
    virtual void ServiceCommand(const Zyn::YString& firstToken, Zyn::IO::YSession* session,
                                const YDeferredReply::Ptr& deferred,
                                boost::shared_ptr<Zyn::IO::YCommand>& reply);
    void ThrowIfObjectErrorIsSet();
    void ThrowIfStreamErrorIsSet();
    // Records the first stream error; a later one raises the first.
    void SetStreamError(const Zyn::Exception::YError& error);
    void SetError(const Zyn::Exception::YError& error);
    // Records a failed command of the stream as the stream error: a
    // released snapshot (467) as it is, anything else as 523 naming the
    // stream. Raises the first stream error when one was set before.
    void RecordStreamFailure(const Zyn::YString& streamId, const Zyn::Exception::YError& error);
    // The object's statistics since it was made: the action counts, the
    // changed and unchanged files and each stream's figures (backup streams
    // for a backup or listing job, restore streams otherwise); with
    // withPerformance also GetSystemPerformanceInfo's text. Reads the
    // counters without a lock and the streams under their managers' locks.
    virtual Zyn::JSON::YObject GetStats(bool withPerformance) const;
    // A text about the machine's performance for the statistics; empty here.
    virtual Zyn::YString GetSystemPerformanceInfo() const;
    Zyn::Exception::YError GetError() const;

    // Lifecycle.

    // Drops a running pass and deinitialises and drops the children.
    virtual void Deinitialize();
    // Drops a running pass and wakes the streams that wait for progress.
    virtual void Cancel();
    // For the end of the owning job, before any part of it goes: drops a
    // running pass, stops the periodic task and closes every stream, waiting
    // for their batches and other holders. Leaves the object closed-able;
    // the database stays as it is.
    void StopForJobEnd();
    // Makes every child kind of the object's info exist; a child already
    // made from an info is found again by the info's name.
    virtual void EnsureAllChildrenAreInstantiated();
    // The child that component names, found or made; 58 when no child kind
    // of the info fits it.
    virtual boost::shared_ptr<YObject>
    FindOrInstantiateChildObject(const Backup::YJobPath::Component& component);
    // Name, display name, class id and subclass id.
    virtual Backup::YJobPath::Component GetJobPathComponent() const;
    // The jobs' begin hooks, run on every object of the tree, parents first.
    // ListingBegin logs the object's selections (SELECTIONS); the others do
    // nothing in the base.
    virtual void ListingBegin();
    virtual void BackupBegin();
    // "object_open" and "object_close" of a backup job.
    virtual void BackupOpen(const boost::shared_ptr<Zyn::IO::YCommand>& request,
                            boost::shared_ptr<Zyn::IO::YCommand>& reply);
    virtual void BackupClose(const boost::shared_ptr<Zyn::IO::YCommand>& request,
                             boost::shared_ptr<Zyn::IO::YCommand>& reply);
    virtual void RestoreBegin();
    virtual void RestoreOpen(const boost::shared_ptr<Zyn::IO::YCommand>& request,
                             boost::shared_ptr<Zyn::IO::YCommand>& reply);
    virtual void RestoreClose(const boost::shared_ptr<Zyn::IO::YCommand>& request,
                              boost::shared_ptr<Zyn::IO::YCommand>& reply);
    bool IsOpen() const;

    // Backup streams (IFileBackup).

    // The next action of the current pass for the stream; see the passes.
    YFileAction NextFile(const Zyn::YString& streamId) override;
    YFileAction NextFileWithin(const Zyn::YString& streamId,
                               const Zyn::Time::YDuration& limit) override;
    void SetDatabaseIds(const DatabaseIdList& ids) override;
    bool IsRecoverableBackupFileError(const Zyn::File::YPath& path,
                                      const Zyn::Exception::YError& error) override;
    bool IsRecoverableBackupEnumError(const Zyn::File::YPath& path,
                                      const Zyn::Exception::YError& error) override;
    bool WaitForProgress(const Zyn::Time::YDuration& limit) override;

    // Restore streams (IFileRestore).

    std::unique_ptr<Corvane::Pieces::IPieceWriter>
    RestoreFileOpen(Backup::File::YMetadataBase& metadata) override;
    bool IsRecoverableRestoreFileError(const Backup::YJobPath& jobPath,
                                       const Zyn::Exception::YError& error) override;
    Backup::YJobPath ConvertLegacyRestorePath(const Zyn::File::YPath& path,
                                              bool folder) const override;
    // Offers the metadata each recorded rename in order and returns the
    // target of the first that applied, empty when none did.
    Backup::YJobPath ProcessFileRenameOperations(Backup::File::YMetadataBase& metadata) override;
    // The file-system part of a job path below the object; 58 otherwise.
    Zyn::File::YPath GetFilePathFromJobPath(const Backup::YJobPath& jobPath) const override;

    // Selections and snapshots.

    // Adds a rule to the object's selections.
    virtual void AddDescriptor(const Backup::File::YSelectionPathDescriptor& descriptor);
    virtual void
    CheckDescriptorForMountPoint(const boost::shared_ptr<Backup::File::YFileDescriptor>& descriptor,
                                 std::list<boost::shared_ptr<Backup::File::YFileDescriptor>>& list);
    // Records a restore rename (source to target), kept for the object's life.
    virtual void RestorePathRename(const Backup::YJobPath& source, const Backup::YJobPath& target);
    virtual void PreSnap();
    virtual void PostSnap();
    virtual Zyn::File::YPath GetSnapPath(const Zyn::File::YPath& path) const;
    virtual Zyn::File::YPath GetOriginalPath(const Zyn::File::YPath& path) const;
    virtual void CheckSnapshotPresent(const Zyn::File::YPath& volume);

    // The agent database.

    void DatabaseCommit(const Zyn::YString& streamId, unsigned int groupId,
                        const Zyn::Type::YUuid& commitId) override;
    // 0 without a loaded database.
    unsigned long long GetFileDatabaseId(const Zyn::File::YPath& path) const override;
    // False without a loaded database.
    bool WasBackedUpThisJob(const Zyn::File::YPath& path) const override;
    bool UncommittedGroupsExist() const override;
    // The client id, " - " and the name with "/", "\", '"' and "'" encoded.
    virtual Zyn::YString GetDatabaseName() const;
    // Loads the object's agent database when none is loaded.
    void EnsureDatabaseLoaded();
    // Compacts the loaded database when it is fragmented enough.
    void CompactDatabase();
    // The loaded database, empty when none is.
    boost::shared_ptr<Corvane::Database::YDatabase> GetDatabase() const;

    // The database rebuild, for any job type. The begin compares the
    // appliance's "qov_commits" with the database's commit records and
    // answers "rebuild_needed"; unless they agree or "check_only" is set, it
    // empties the database and makes the rebuild table (state 1). It is
    // refused (182) while the object is open or a rebuild runs, and holds the
    // database only when it started one. Each data command stores its
    // "file_records" in the rebuild table (state 2), whole or not at all: a
    // row whose path names no job path (CheckRebuildPath) or is already in
    // the rebuild refuses the batch with 58. The end makes them the file
    // table, stores "commit_records", returns to state 0 and lets the
    // database go; an end that fails after it began its work returns to
    // state 0 and lets the database go too (the next open asks for a new
    // rebuild). Each takes the object lock; another failed command leaves
    // the state as it was.
    void DatabaseRebuildBegin(const boost::shared_ptr<Zyn::IO::YCommand>& request,
                              boost::shared_ptr<Zyn::IO::YCommand>& reply);
    void DatabaseRebuildData(const boost::shared_ptr<Zyn::IO::YCommand>& request,
                             boost::shared_ptr<Zyn::IO::YCommand>& reply);
    void DatabaseRebuildEnd(const boost::shared_ptr<Zyn::IO::YCommand>& request,
                            boost::shared_ptr<Zyn::IO::YCommand>& reply);
    // Refuses with 58 a rebuild row whose path has an empty, "." or ".."
    // component or a NUL, is not absolute, or forms no job path below the
    // object.
    void CheckRebuildPath(const Corvane::Database::YFileRecord& record) const;
    // 0 idle, 1 begun, 2 rows received.
    int GetRebuildState() const { return m_rebuildState.load(); }

    // State dumps.

    // One line naming the object, when logType is enabled.
    virtual void LogDump(int logType) const;
    // A description of the object for state dumps, every line ending with a
    // line feed: its name, group count, job-path cache, the streams' pass
    // flags and each stream's own dump indented by a tab.
    virtual Zyn::YString LogDumpString() const;

    // Warnings.

    // Records a warning about this object (the warning's count check may
    // raise; nothing is recorded then) and logs it (CRITICAL).
    void AddWarning(YWarning::Code code, std::vector<Zyn::YString> params);
    // The recorded warnings, forgotten here. Both drain one list.
    std::vector<YWarning> GetAndClearBackupWarnings() override;
    std::vector<YWarning> GetAndClearRestoreWarnings() override;

    // Passes.

    // The object's selections as the passes see them (no snapshot here).
    virtual Backup::File::YSelectionManager
    TransformSelectionsToSnapPaths(const Backup::File::YSelectionManager& selections) const = 0;
    // Advances the pass state and returns the new pass (empty after the last).
    virtual boost::shared_ptr<Corvane::File::IFileManager> GetNextFileManager();
    virtual YFileAction
    CheckStateTransition(boost::shared_ptr<Corvane::File::IFileManager> finished,
                         const Zyn::YString& streamId);
    virtual FileOpenInfo BackupFileOpen(const Zyn::YString& streamId, const YFileAction& action);
    // The file's status against the database and its database id.
    virtual std::pair<unsigned int, unsigned long long>
    CheckChanged(const Zyn::YString& streamId, const FileOpenInfo& info, YFileAction& action);
    // The periodic task: moves the agent database when its volume runs
    // short (or once when [debug] forceDatabaseMove asks), warning
    // DATABASE_MOVED; on backup jobs logs the statistics when a performance
    // log type is enabled. Errors reach the timer, which drops them.
    virtual void Every30SecondsTasks();
    virtual Backup::File::YSelectionManager GetSelectionsForRemoveUnselectedManager();
    // A reader of the opened file's pieces; forceReadError makes its first
    // data read fail with EIO.
    virtual std::unique_ptr<Corvane::Pieces::IPieceReader>
    CreatePieceReader(std::unique_ptr<Backup::File::IFileIo> file,
                      boost::shared_ptr<Backup::File::YMetadataBase> metadata,
                      Zyn::YString metadataHash, unsigned int pieceSize,
                      bool forceReadError) const = 0;
    bool IsChildOrParentOfErroredPath(const Zyn::File::YPath& path);
    Backup::YJobPath GetJobPathFromFilePath(const Zyn::File::YPath& path, bool isDirectory);
    // The job path of a file-system path, made afresh (no cache).
    Backup::YJobPath MakeJobPath(const Zyn::File::YPath& path, bool isDirectory) const;
    // Whether [debug] testForceFileReadErrorOnPath, as read when the backup
    // opened, lists the path.
    bool TestForceFileReadError(const Zyn::File::YPath& path) const;
    // Reads that setting's comma-separated paths; once per backup (BackupOpen,
    // under m_mutex, before any stream reads them).
    void ReadForcedReadErrorPaths();
    int GetFileState() const;
    unsigned long long GetCounter(unsigned int index) const { return m_counters[index].load(); }
    // How many progress signals the object gave.
    unsigned long long GetProgressCount() const { return m_progress.GetCount(); }

    // Settings.

    void SetPartSizes(unsigned long long largeFileSizeThreshold, unsigned int smallFilePartSize,
                      unsigned int largeFilePartSize);
    unsigned long long GetLargeFileSizeThreshold() const { return m_largeFileSizeThreshold; }
    unsigned int GetSmallFilePartSize() const { return m_smallFilePartSize; }
    unsigned int GetLargeFilePartSize() const { return m_largeFilePartSize; }
    // For tests: how files are opened for backup.
    void SetFileFactory(FileFactory factory) { m_fileFactory = std::move(factory); }

    // Job access: 212 when the owning job is missing or of another kind.
    YJobBackup* GetJobBackup() const;
    YJobListing* GetJobListing() const;
    YJobRestore* GetJobRestore() const;

    BackupStreamManager& GetBackupStreams() { return m_backupStreams; }
    RestoreStreamManager& GetRestoreStreams() { return m_restoreStreams; }

    Zyn::Signal::YSignal<void(YObjectBase&)> m_restoreOpenedSignal;
    Zyn::Signal::YSignal<void(Corvane::File::YRestoreStreamBase&)> m_restoreStreamCreatedSignal;

protected:
    std::vector<YWarning> GetAndClearWarningsInternal();
    // 514 once the job is cancelled, 68 once the calling task is told to
    // stop, else 0.
    unsigned int GetRestoreStopCode() const override;
    // Wakes every stream waiting for progress.
    void SignalProgress();
    // The commit records of the request's array parameter key ("qov_commits"
    // of an open or a rebuild begin, "commit_records" of a rebuild end), in
    // their order; the conversion's error for a malformed one.
    static std::vector<Corvane::Database::YCommitRecord>
    ReadCommitRecords(const Zyn::IO::YCommand& request, const char* key);
    // The request parameter key as one line of JSON, "<missing>" without it.
    static Zyn::YString QuoteRequestParam(const Zyn::IO::YCommand& request, const char* key);
    // Raises 1 "Cannot call <operation> on a closed object" when closed.
    void ThrowIfClosed(const char* operation) const;
    // Stream and object commands with their replies.
    void ServiceStreamCommand(Zyn::IO::YSession* session,
                              const boost::shared_ptr<Zyn::IO::YCommand>& request,
                              boost::shared_ptr<Zyn::IO::YCommand>& reply,
                              const YDeferredReply::Ptr& deferred);
    // Runs a backup stream's ids or commit on the streams' database tasks,
    // completing deferred there.
    static void SubmitDatabaseCommand(const BackupStreamManager::StreamPtr& stream,
                                      const YDeferredReply::Ptr& deferred);
    void ServiceObjectCommand(const boost::shared_ptr<Zyn::IO::YCommand>& request,
                              boost::shared_ptr<Zyn::IO::YCommand>& reply,
                              const YDeferredReply::Ptr& deferred);
    // BackupClose and RestoreClose without the wait for the streams: the
    // object is closed and the streams left to close; returns false when the
    // object was closed already.
    bool BeginBackupClose(const boost::shared_ptr<Zyn::IO::YCommand>& request,
                          boost::shared_ptr<Zyn::IO::YCommand>& reply);
    bool BeginRestoreClose();
    // After the restore streams are gone: the directories' times.
    void FinishRestoreClose();
    YFileAction CurrentFileManagerNextFile(const Zyn::YString& streamId);
    // The body of both NextFile calls: each calls it rather than the other,
    // so that a derived object's override of one is never reached through
    // the other.
    YFileAction NextFileUntil(const Zyn::YString& streamId, const Zyn::Time::YDuration& limit);
    // A database look-up of a path made ahead of its change test.
    struct PriorLookup;
    // The change test (CheckChanged) starting from prior's look-up when
    // given; with onlyUnchanged it stores nothing but an unchanged verdict
    // and returns the status kFileStatusUndecided for any other.
    std::pair<unsigned int, unsigned long long>
    TestChange(const Zyn::YString& streamId, const FileOpenInfo& info, YFileAction& action,
               const PriorLookup* prior, bool onlyUnchanged);
    // The unchanged verdict of a file the walk listed, stored as the change
    // test stores it, judged without opening the file: the walk's status of
    // its name, and its link target and attributes read by name. False when
    // that cannot tell (the file is new, changed or of another kind, or the
    // reads by name are not to be had); then prior holds the look-up made,
    // if any, and the file is judged through its own descriptor.
    bool StoreIfUnchangedByName(const Zyn::YString& streamId, YFileAction& action,
                                PriorLookup& prior,
                                std::pair<unsigned int, unsigned long long>& result);
    // How the metadata of the action's entry names its job path.
    Backup::JobPathFunction MetadataJobPaths(const YFileAction& action);
    YFileAction NextFileInternal(const Zyn::YString& streamId, Zyn::File::YPath& currentPath,
                                 Backup::YJobPath& currentJobPath,
                                 const Zyn::Time::YDuration& limit, unsigned long long start);
    void OnDatabaseCorrupt(const Zyn::YString& reason);
    void ReleaseDatabase();
    boost::function<bool()> MakeCancellationTest() const;

    int m_fileState;
    boost::shared_ptr<Corvane::File::IFileManager> m_currentFileManager;
    bool m_verifyThirdPass;
    FileFactory m_fileFactory;
    YObjectBase* m_parentObject;
    boost::shared_ptr<YObjectInfo> m_objectInfo;
    Zyn::YString m_name;
    Zyn::YString m_displayName;
    Zyn::YString m_objectId;
    Backup::File::YSelectionManager m_selectionManager;
    Backup::File::YSelectionManager m_backupSelectionManager;
    Backup::File::YSelectionManager m_thirdPassSelectionManager;
    std::set<Zyn::File::YPath> m_erroredPaths;
    // Changed under m_mutex; read without it where a moment's view will do
    // (a stream's every NextFile asks).
    std::atomic<bool> m_isOpen;
    // Set once the first pass started: a later backup open is refused.
    bool m_passesStarted;
    BackupStreamManager m_backupStreams;
    RestoreStreamManager m_restoreStreams;
    std::list<std::pair<Backup::YJobPath, Backup::YJobPath>> m_renamePaths;
    boost::shared_ptr<Corvane::Database::YDatabase> m_database;
    // Guards the m_database pointer for the passes' questions, which must
    // not take the object lock (a pass asks holding its own lock). Changed
    // under both locks; read under either.
    mutable std::mutex m_databasePointerMutex;
    std::atomic<int> m_rebuildState;
    std::atomic<unsigned int> m_groupCount;
    Zyn::Thread::YMutex m_mutex;
    // The job paths of the last few file paths, asked for by every stream
    // for every file it walks: under a lock of their own, which no command of
    // the object waits for.
    mutable std::mutex m_jobPathCacheMutex;
    std::map<std::pair<Zyn::File::YPath, bool>, Backup::YJobPath> m_fsPathToJobPathCache;
    unsigned long long m_largeFileSizeThreshold;
    unsigned int m_smallFilePartSize;
    unsigned int m_largeFilePartSize;
    mutable Backup::Container::YHashTableCache<Zyn::File::YPath, unsigned long long,
                                               boost::hash<Zyn::File::YPath>>
        m_databaseIdCache;
    std::map<Zyn::YString, bool> m_streamsAwaitingStateTransition;
    std::map<Zyn::YString, bool> m_committedBeforeRemoveStep;
    bool m_descriptorsFinal;
    bool m_forcedMoveDone;
    // The paths of [debug] testForceFileReadErrorOnPath, without volume.
    std::vector<Zyn::YString> m_forcedReadErrorPaths;
    Zyn::Exception::YError m_streamError;
    std::atomic<unsigned long long> m_counters[kCounterCount];
    unsigned long long m_statsIntervalStart;
    Zyn::Exception::YError m_error;
    // Whether m_error is set: changed with it under m_mutex, read without it
    // by the check every command makes.
    std::atomic<bool> m_errorSet{false};
    // The warning list's own leaf lock: warnings are added from any lock
    // (the database's corruption callback among them).
    Zyn::Thread::YMutex m_warningsMutex;
    std::vector<YWarning> m_warnings;
    Corvane::File::YProgressEvent m_progress;
    // Declared last so that it is destroyed (stopped) first.
    std::unique_ptr<Zyn::Thread::YTimer> m_every30SecondsTimer;

    // Documents and options
public:
    // The object document: kept in memory for the object's life, replaced by
    // an "object_doc" option before the object opens, built afresh at a
    // successful backup close. The property set is what
    // "object_properties_get" answers.
    //
    // Makes sure a document is stored (a fresh one when empty). Called by
    // the opens with m_mutex held.
    virtual void LoadObjectJson();
    // Adds "selectionsUsedForBackup" and the object's restore order and job
    // path to the stored document's "object" member (59 when it has none).
    virtual void PopulateObjectJson();
    // Replaces the stored document by {"version", "encoding", "object":
    // {"name": display name}}.
    virtual void InitializeObjectJson();
    // The document a legacy XML document describes (504 with the reason when
    // it lacks a part; the number conversion's 126 for a non-number).
    virtual Zyn::JSON::YObject ConvertObjectXmlToJson(TiXmlDocument* doc) const;
    // "object_options_set", under m_mutex: "object_doc" (only while closed;
    // legacy XML nesting deeper than 64 levels is refused with 504 before it
    // is parsed), "part_size_info" (backup jobs; a part size of 0 or above
    // 64 MiB raises 58 and keeps all three) and "rename_paths" (restore
    // jobs).
    virtual void SetOptions(const boost::shared_ptr<Zyn::IO::YCommand>& request,
                            boost::shared_ptr<Zyn::IO::YCommand>& reply);
    // A freshly built document; the stored one stays as it was, also when
    // building fails.
    Zyn::JSON::YObject GenerateObjectDoc();
    // Puts the document's compact text ("object_doc") and its SHA-1
    // ("object_doc_sha1") into the reply's result, once the text is proved
    // to parse back (58 otherwise).
    void SetReplyObjectDoc(boost::shared_ptr<Zyn::IO::YCommand>& reply,
                           const Zyn::JSON::YObject& doc);
    void IntegrityCheckObjectJson(const Zyn::JSON::YObject& doc, const Zyn::YString& text);
    // A copy of the stored document, taken under m_mutex.
    Zyn::JSON::YObject GetObjectDoc() const;

    void SetProperty(const Zyn::YString& name, const Zyn::JSON::YValue& value);
    // Stores every member of properties; other names keep their values.
    void MergeProperties(const Zyn::JSON::YObject& properties);
    Zyn::JSON::YObject GetProperties() const;

    // The three part sizes, read together under m_mutex.
    struct PartSizes
    {
        unsigned long long largeFileSizeThreshold;
        unsigned int smallFilePartSize;
        unsigned int largeFilePartSize;
    };
    PartSizes GetPartSizes() const;
    // A copy of the restore's renames taken under m_mutex.
    std::list<std::pair<Backup::YJobPath, Backup::YJobPath>> GetRenamePaths() const;

protected:
    Zyn::JSON::YObject m_objectDoc;
    Zyn::JSON::YObject m_properties;
};

namespace Zyn
{
namespace Log
{
// " " and the object's log prefix (job id, ": ", object id).
template <>
YString GetLogPostfix<YObjectBase>(const YObjectBase& object);
} // namespace Log
} // namespace Zyn

// The object's short label: display name, ":" and id ("ROOT:" and id for a
// root).
Zyn::YStream& operator<<(Zyn::YStream& stream, const YObjectBase* object);
