#pragma once

#include <atomic>
#include <map>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "Zyn/JSON/YObject.h"
#include "Zyn/JSON/YValue.h"
#include "Zyn/Log/LogPrefix.h"
#include "Zyn/String/YStream.h"
#include "Zyn/String/YString.h"
#include "Zyn/Thread/YMutex.h"
#include "Zyn/Time/YPrecise.h"
#include "zovIzizod/Core/YJobPath.h"

namespace Zyn
{
namespace IO
{
class YCommand;
class YSession;
} // namespace IO
} // namespace Zyn

class YClassFactory;
class YDeferredReply;
class YObject;
class YObjectBase;
class YObjectLockManager;
class YRootContainer;

// The common base of the backup, restore and listing jobs. A job owns a tree
// of backup objects under its root container, registers the objects that
// selections make visible (the only ones object and stream commands reach),
// keeps its options, takes and gives back the object locks of its tree and
// answers the job-level commands. Held through boost::shared_ptr by the job
// manager and by each command running for it.
//
// Threads: commands of several sessions may run at once. The job's mutex
// guards the locks (backup and restore Begin hold it throughout); the object
// map has a lock of its own held only to insert or copy; the cancelled flag
// and the last-command times are atomic.
//
// Lifetime: a command answered later (an object's close, the stream
// commands) holds the job until it has answered, so the job, its tree and
// its objects outlive every worker still answering for it. The destruction
// cancels the job and waits for its objects' streams and batches before the
// tree goes.
class YJobBase : public boost::enable_shared_from_this<YJobBase>
{
public:
    enum JOB_TYPE : unsigned int
    {
        JOB_TYPE_BACKUP = 0,
        JOB_TYPE_RESTORE = 1,
        JOB_TYPE_LISTING = 2
    };
    enum SNAP_MODE : unsigned int
    {
        SNAP_MODE_FULL = 0,
        SNAP_MODE_INCREMENTAL = 1,
        SNAP_MODE_DIFFERENTIAL = 2,
        SNAP_MODE_COPY = 3
    };

    // An empty job of the type for the client: id "j<n>" from a process-wide
    // counter, session time now (for a backup, later than every backup
    // session time the client's objects were given); no root container yet.
    YJobBase(const YClassFactory& classFactory, YObjectLockManager& lockManager, JOB_TYPE type,
             const Zyn::YString& clientId);

    // Makes the root container through the class factory and gives it the job.
    virtual void SetupRootContainer();
    virtual ~YJobBase();
    // The base raises 86 "GetSnapshotType not implemented for this type of job".
    virtual SNAP_MODE GetSnapshotType() const;
    // Reads "sql_username" (a string) and "sql_password" (an encrypted object
    // handed to decrypt) when present.
    virtual void SetOptions(const Zyn::JSON::YObject& options,
                            boost::function<Zyn::YString(const Zyn::JSON::YObject&)> decrypt);
    // Selects path in the tree and registers every visible object not yet
    // registered. Raises 58 when nothing new was registered (unless path
    // starts with the file-systems container) and, in a restore job, 534
    // for a path below 1814/6 when an invisible object was seen. Objects
    // registered before a failure stay registered.
    virtual void SetSelection(const Backup::YJobPath& path);
    // The object tree of the visible objects: one node {"object_id",
    // "object_path", "children"} per visible top-level object.
    virtual std::vector<boost::shared_ptr<Zyn::JSON::YValue>> GetSelections() const;
    // Logs the job type and its object tree; the kinds do the rest.
    virtual void Begin();
    // Answers a command addressed to the job ("object_id_get", the object and
    // stream commands, "job_selections_set", "job_selections_get",
    // "job_begin"); every other method raises 182 "Invalid command <method>".
    // Refreshes the job's last-command time on entry and on success.
    virtual void ServiceCommand(const Zyn::YString& firstToken, Zyn::IO::YSession* session,
                                const boost::shared_ptr<Zyn::IO::YCommand>& request,
                                boost::shared_ptr<Zyn::IO::YCommand>& reply);
    // The object and stream commands ("object_id_get" aside) with a later
    // reply: the addressed object may take deferred, leave reply empty and
    // complete deferred from another thread once its streams let go. The
    // reply the object takes holds the job (when a shared pointer owns it)
    // until it is given; the job's reference is then let go on a thread of
    // its own, never on one of the job's workers.
    void ServiceObjectCommand(const Zyn::YString& firstToken, Zyn::IO::YSession* session,
                              const boost::shared_ptr<YDeferredReply>& deferred,
                              boost::shared_ptr<Zyn::IO::YCommand>& reply);
    virtual const Zyn::YString& GetJobId() const;
    virtual bool IsBackup() const;
    virtual bool IsBackupOrListing() const;
    virtual bool IsRestore() const;
    virtual bool IsListing() const;
    virtual bool IsBackupOrRestore() const;
    // "Dump for Job <id>: <type number>" when logType is enabled.
    virtual void LogDump(int logType);
    virtual Zyn::YString LogDumpString() const;
    virtual boost::shared_ptr<YRootContainer> GetRootContainer() const;
    virtual boost::shared_ptr<YRootContainer> GetRootContainer();

    // Stores the current time as the time of the job's last command.
    void KeepAlive();
    const YClassFactory& GetClassFactory() const { return m_classFactory; }
    Zyn::YString GetClientId() const;
    Zyn::YString GetSqlUsername() const { return m_sqlUsername; }
    Zyn::YString GetSqlPassword() const { return m_sqlPassword; }
    // Sets the cancelled flag (never cleared) and cancels every registered
    // object, in object-id order. Takes only the object map's lock, to copy it.
    void Cancel();
    bool IsCancelled() const { return m_cancelled.load(); }
    // Answers "object_id_get": the id of the object at params "path" (66 when
    // a component names no object; the empty path gives the root's id).
    void GetObjectId(const boost::shared_ptr<Zyn::IO::YCommand>& request,
                     boost::shared_ptr<Zyn::IO::YCommand>& reply) const;
    // The registered object of that id, or an empty pointer (logged).
    boost::shared_ptr<YObject> GetObjectPtr(const Zyn::YString& objectId) const;
    // Locks every lockable object of the tree (the OS-filter kind, flag 8,
    // is not locked) under the job id and records the paths. When a lock is
    // refused (311) the locks this call took are given back before the error
    // passes on.
    void AcquireLocks();
    // Gives back the recorded locks, going on past failures (each logged).
    void ReleaseLocks();
    // Raises 58 when a recorded path is still locked by this job.
    void CheckAllLocksReleased();
    // Waits, for at most milliseconds, until the jobs whose last reference a
    // later reply let go are destroyed (they go on a thread of their own);
    // false when some still is. The job manager's stop calls it before the
    // lock manager and the class factory go.
    static bool WaitForReleasedJobs(unsigned long long milliseconds);
    // "backup", "restore", "listing", or "(unknown type)".
    static Zyn::YString JobTypeToString(JOB_TYPE type);

    JOB_TYPE GetType() const { return m_type; }
    unsigned long long GetSessionTime() const { return m_sessionTime; }
    // Seconds since 1970 of the last command, and the monotonic time of it.
    unsigned long long GetLastReceivedTime() const { return m_lastReceivedTime.load(); }
    Zyn::Time::YPrecise GetLastReceivedMonotonic() const
    {
        return Zyn::Time::YPrecise(m_lastReceivedTicks.load());
    }
    // The number of registered objects.
    unsigned long GetObjectCount() const;

protected:
    // SetSelection with the rule that a selection must register something
    // new applied (requireNew) or not (the listing job's whole tree).
    void SelectPath(const Backup::YJobPath& path, bool requireNew);
    // Builds the fatal error of a cancelled Begin (514), logs it and throws.
    [[noreturn]] void ThrowCancelled(const char* className, const char* file,
                                     const char* text) const;
    // For the destructors of jobs that lock: gives back the locks a Begin
    // took and checks they are gone; a failure is logged under className
    // after text, never thrown.
    void ReleaseLocksAtEnd(const char* className, const char* text) noexcept;
    // For the destructors of the jobs: cancels the job, stops every
    // object's periodic task (waiting for a running one) and closes every
    // object's streams (waiting for their batches and other holders), before
    // any part of the job goes: a task or a batch asks its job. A failure is
    // logged, never thrown; a second call finds nothing to stop.
    void StopObjectTasks() noexcept;

    mutable Zyn::Thread::YMutex m_mutex;
    const YClassFactory& m_classFactory;
    YObjectLockManager& m_lockManager;
    const JOB_TYPE m_type;
    Zyn::YString m_jobId;
    unsigned long long m_sessionTime;
    Zyn::YString m_clientId;
    boost::shared_ptr<YRootContainer> m_rootContainer;
    mutable Zyn::Thread::YMutex m_objectsMutex;
    std::map<Zyn::YString, boost::shared_ptr<YObject>> m_objects;
    std::atomic<bool> m_cancelled;
    std::atomic<unsigned long long> m_lastReceivedTime;
    std::atomic<unsigned long long> m_lastReceivedTicks;
    // 1 once a backup or restore Begin took its locks; written under m_mutex.
    unsigned int m_lockState;
    // The paths this job locked, in the order taken; under m_mutex.
    std::vector<Backup::YJobPath> m_lockedPaths;
    Zyn::YString m_sqlUsername;
    Zyn::YString m_sqlPassword;

private:
    void GetSelectionsInternal(const boost::shared_ptr<YObject>& object,
                               std::vector<boost::shared_ptr<Zyn::JSON::YValue>>& out) const;

    static std::atomic<unsigned int> s_nextJobIdNumber;
};

// One line per object below object, depth first: "'", 4 x depth blanks,
// " \_ " and the object's log display name.
Zyn::YString ObjectTreeAsString(const YObjectBase& object, int depth);

// "{id: <id>, type: <n>, sessionTime: <s>, lastReceivedTime: <s>}".
Zyn::YStream& operator<<(Zyn::YStream& stream, const YJobBase& job);

namespace Zyn
{
namespace Log
{
// " " and the job id.
template <>
YString GetLogPostfix<YJobBase>(const YJobBase& job);
} // namespace Log
} // namespace Zyn
