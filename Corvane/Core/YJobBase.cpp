/*
 * Carries a job from selection to destruction. SetupRootContainer must run first, since the
 * constructor leaves the root container empty and both selection and Begin read it. Selecting a
 * path fills m_objects with the visible objects, and object commands find their target there by
 * id. m_objectsMutex guards that map and is let go before objects are dumped, cancelled or
 * stopped, while m_mutex covers the record of object locks. A job whose object answers later is
 * held by the pending reply and then handed to a releaser thread, so that its destruction does not
 * run on the answering worker.
 */
#include "Corvane/Core/YJobBase.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "Corvane/Core/JobClock.h"
#include "Corvane/Core/JobLog.h"
#include "Corvane/Core/JobPathJson.h"
#include "Corvane/Core/YDeferredReply.h"
#include "Corvane/Core/YObjectLockManager.h"
#include "Corvane/Factory/YClassFactory.h"
#include "Corvane/Object/YObject.h"
#include "Corvane/Object/YRootContainer.h"
#include "Zyn/IO/YCommand.h"
#include "Zyn/Log/Log.h"
#include "Zyn/String/Printable.h"
#include "Zyn/Util/Numbers.h"

using namespace Corvane::Jobs;

namespace
{
const char kSourceFile[] = "Corvane/Core/YJobBase";
const unsigned int kFileSystemsClassId = 1814;
const unsigned short kFileSystemsSubclassId = 7;
const unsigned short kRestoreTreeSubclassId = 6;
const unsigned int kOsFilterFlag = 8;

// The two paths whose objects a restore job lists apart, at the front.
bool IsSpecialRestorePath(const Backup::YJobPath& path)
{
    // Compared as a whole path, so an object below one of these does not match itself; it travels
    // inside its matching parent's node. Each path is built once, on the first call.
    static const Backup::YJobPath kDisasterRecovery = [] {
        Backup::YJobPath p;
        p.AppendComponent(Backup::YJobPath::Component("System State", "", 1814, 1));
        p.AppendComponent(Backup::YJobPath::Component("Disaster Recovery", "", 1815, 32));
        return p;
    }();
    static const Backup::YJobPath kBootConfiguration = [] {
        Backup::YJobPath p;
        p.AppendComponent(Backup::YJobPath::Component("System State", "", 1814, 1));
        p.AppendComponent(Backup::YJobPath::Component("Boot Configuration", "", 1815, 6));
        return p;
    }();
    return path == kDisasterRecovery || path == kBootConfiguration;
}

boost::shared_ptr<Zyn::JSON::YValue>
MakeTreeNode(const boost::shared_ptr<YObject>& object,
             std::vector<boost::shared_ptr<Zyn::JSON::YValue>> children)
{
    Zyn::JSON::YObject node;
    node.Set<Zyn::YString>("object_id", object->GetObjectId());
    node.Put("object_path", Zyn::JSON::YValue::Create<Backup::YJobPath>(object->GetPath()));
    node.Put("children", Zyn::JSON::YValue::Create<Zyn::JSON::YArray>(std::move(children)));
    return Zyn::JSON::YValue::Create<Zyn::JSON::YObject>(std::move(node));
}

// Lets go of the job references handed to it on a thread of its own,
// outside every task pool: the thread that gives a later reply may be one of
// the job's own workers (an object's close worker, a stream's database task)
// or a pool's worker lent to them, and the job's destruction waits for those
// workers and ends their pools, which none of their workers may do.
class JobReleaser
{
public:
    static JobReleaser& Get()
    {
        // Never destroyed: the thread waits for work until the process ends.
        static JobReleaser* s_releaser = new JobReleaser();
        return *s_releaser;
    }

    // Takes job over; false (job left as it was) when no thread could run.
    bool Release(boost::shared_ptr<YJobBase>& job)
    {
        // The mutex covers the start of the thread as well, so two first callers cannot start two.
        // The new thread blocks on it in Run until this call has queued its job.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_started)
        {
            try
            {
                std::thread([this] { Run(); }).detach();
            }
            catch (const std::exception&)
            {
                return false;
            }
            m_started = true;
        }
        // An empty slot is added first and the job swapped in after: if growing the queue raises,
        // the caller still holds its reference, and on success job comes back empty.
        m_queue.push_back(boost::shared_ptr<YJobBase>());
        m_queue.back().swap(job);
        m_wake.notify_all();
        return true;
    }

    // Waits until every job handed over is destroyed, for at most limit;
    // false when some is still being destroyed then.
    bool WaitUntilIdle(std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_idle.wait_for(lock, limit, [this] { return m_queue.empty() && !m_destroying; });
    }

private:
    void Run()
    {
        for (;;)
        {
            std::vector<boost::shared_ptr<YJobBase>> jobs;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_wake.wait(lock, [this] { return !m_queue.empty(); });
                jobs.swap(m_queue);
                // Changed under the same lock as the swap. WaitUntilIdle would otherwise see an
                // empty queue and report idle while the jobs taken out here are still waiting to
                // be destroyed.
                m_destroying = true;
            }
            // Destroyed here, one after the other, with the lock let go.
            jobs.clear();
            std::lock_guard<std::mutex> lock(m_mutex);
            m_destroying = false;
            m_idle.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::vector<boost::shared_ptr<YJobBase>> m_queue;
    bool m_started = false;
    bool m_destroying = false;
};

} // namespace

bool YJobBase::WaitForReleasedJobs(unsigned long long milliseconds)
{
    return JobReleaser::Get().WaitUntilIdle(std::chrono::milliseconds(milliseconds));
}

namespace
{
void ReleaseJobElsewhere(boost::shared_ptr<YJobBase>& job)
{
    // After a successful hand-over job is already empty, so destroying its holder later drops
    // nothing on this thread.
    if (job && !JobReleaser::Get().Release(job))
        job.reset();
}
} // namespace

template <>
Zyn::YString Zyn::Log::GetLogPostfix<YJobBase>(const YJobBase& job)
{
    return " " + job.GetJobId();
}

std::atomic<unsigned int> YJobBase::s_nextJobIdNumber(0);

YJobBase::YJobBase(const YClassFactory& classFactory, YObjectLockManager& lockManager,
                   JOB_TYPE type, const Zyn::YString& clientId)
    : m_classFactory(classFactory)
    , m_lockManager(lockManager)
    , m_type(type)
    , m_clientId(clientId)
    , m_cancelled(false)
    , m_lastReceivedTime(0)
    , m_lastReceivedTicks(0)
    , m_lockState(0)
{
    const JobClockReading now = ReadJobClock();
    m_sessionTime = type == JOB_TYPE_BACKUP ? NextBackupSessionTime(clientId, now.wallSeconds)
                                            : now.wallSeconds;
    // fetch_add returns the old value, so jobs made at the same time get different ids: the first
    // in the process is j0, the second j1. All job types share the counter.
    const unsigned int number = s_nextJobIdNumber.fetch_add(1);
    m_jobId = "j" + Zyn::Util::NumberToString<unsigned int>(number);
    m_lastReceivedTicks.exchange(now.monotonic.GetTicks());
    m_lastReceivedTime.exchange(now.wallSeconds);
    ZYN_LOG(kLogJob, Zyn::Log::GetLogPrefix(*this),
            static_cast<unsigned int>(m_type)
                << " job " << m_jobId << ": Constructing at " << m_sessionTime);
}

YJobBase::~YJobBase()
{
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    ZYN_LOG(kLogJob, Zyn::Log::GetLogPrefix(*this),
            static_cast<unsigned int>(m_type) << " job " << m_jobId << ": Destructing");
}

void YJobBase::SetupRootContainer()
{
    // m_rootContainer is empty until here, so this must come before any selection. The container
    // is given a plain pointer to the job, which does not by itself keep the job alive.
    m_rootContainer = m_classFactory.InstantiateRootContainer();
    m_rootContainer->SetJob(this);
}

YJobBase::SNAP_MODE YJobBase::GetSnapshotType() const
{
    throw MakeJobError(kErrorNotSupported, kSourceFile, __LINE__, "GetSnapshotType",
                       "GetSnapshotType not implemented for this type of job");
}

void YJobBase::SetOptions(const Zyn::JSON::YObject& options,
                          boost::function<Zyn::YString(const Zyn::JSON::YObject&)> decrypt)
{
    // Both keys are optional, and one that is absent leaves its member as it was. The user name
    // comes as plain text, the password as a JSON object that decrypt turns into text; decrypt is
    // called only when that key is present.
    if (options.FindOpt("sql_username"))
        m_sqlUsername = options.Get<Zyn::YString>("sql_username", kLogZynExc);
    if (options.FindOpt("sql_password"))
        m_sqlPassword = decrypt(options.Get<Zyn::JSON::YObject>("sql_password", kLogZynExc));
}

void YJobBase::SetSelection(const Backup::YJobPath& path)
{
    SelectPath(path, true);
}

// Applies path to the tree, then walks the whole tree, not just the part under path, and adds each
// visible object to m_objects by its id. With requireNew at least one id must be new, so repeating
// a selection that brings no new id raises the invalid-parameter error, unless the exemption below
// applies. Objects added before an error stay in the map.
void YJobBase::SelectPath(const Backup::YJobPath& path, bool requireNew)
{
    ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
            "Selecting: " << Zyn::String::Printable(path.AsString()));
    m_rootContainer->SetSelection(path);
    bool selectedNew = false;
    bool sawInvisible = false;
    for (const boost::shared_ptr<YObject>& object : m_rootContainer->Iterate(true))
    {
        if (object->IsVisibleToUser())
        {
            ZYN_LOG(kLogObject, Zyn::Log::GetLogPrefix(*this),
                    "path is: " << object->GetPath().AsString() << " name: " << object->GetName()
                                << " is visible to user");
            Zyn::Thread::YMutex::YLock lock = m_objectsMutex.Lock();
            // emplace leaves an existing entry alone and reports false, so an object selected
            // earlier keeps its pointer and does not count as new.
            if (m_objects.emplace(object->GetObjectId(), object).second)
                selectedNew = true;
        }
        else
        {
            sawInvisible = true;
            ZYN_LOG(kLogObject, Zyn::Log::GetLogPrefix(*this),
                    "path is: " << object->GetPath().AsString() << " name: " << object->GetName()
                                << " is NOT visible to user");
        }
    }
    // Paths rooted at class 1814, subclass 7 pass even when nothing new was selected and
    // requireNew is set. The empty test comes first so that GetRoot is called only on a path that
    // has a root.
    if (!path.IsEmpty() && path.GetRoot().m_classId == kFileSystemsClassId &&
        path.GetRoot().m_subclassId == kFileSystemsSubclassId)
        return;
    // For a restore rooted at 1814/6, one invisible object anywhere in the tree fails the
    // selection, whether or not new objects were added.
    if (IsRestore() && sawInvisible && !path.IsEmpty() &&
        path.GetRoot().m_classId == kFileSystemsClassId &&
        path.GetRoot().m_subclassId == kRestoreTreeSubclassId)
        throw MakeJobError(kErrorRestoreTreeUnreachable, kSourceFile, __LINE__, "SetSelection",
                           " Failed to build object restore tree");
    if (!selectedNew && requireNew)
        throw MakeJobError(kErrorInvalidParam, kSourceFile, __LINE__, "SetSelection",
                           "No new objects were selected by selecting: " +
                               Zyn::String::Printable(path.AsString()));
}

std::vector<boost::shared_ptr<Zyn::JSON::YValue>> YJobBase::GetSelections() const
{
    std::vector<boost::shared_ptr<Zyn::JSON::YValue>> out;
    for (const boost::shared_ptr<YObject>& child : m_rootContainer->Iterate(false))
        if (child->IsVisibleToUser())
            GetSelectionsInternal(child, out);
    return out;
}

// Builds the subtree below object depth first. In a restore job the special children go into a
// separate node for their parent at the front of out, while the rest stay in an ordinary node at
// the back. If System State holds Disaster Recovery and one other child, out gains a System State
// node with only Disaster Recovery at the front and one with only the other child at the end. Both
// nodes carry the same object id.
void YJobBase::GetSelectionsInternal(const boost::shared_ptr<YObject>& object,
                                     std::vector<boost::shared_ptr<Zyn::JSON::YValue>>& out) const
{
    std::vector<boost::shared_ptr<Zyn::JSON::YValue>> regular;
    std::vector<boost::shared_ptr<Zyn::JSON::YValue>> special;
    for (const boost::shared_ptr<YObject>& child : object->Iterate(false))
    {
        if (!child->IsVisibleToUser())
            continue;
        if (IsRestore() && IsSpecialRestorePath(child->GetPath()))
            GetSelectionsInternal(child, special);
        else
            GetSelectionsInternal(child, regular);
    }
    if (!special.empty())
        out.insert(out.begin(), MakeTreeNode(object, std::move(special)));
    // Pushed even when regular is empty, so an object whose children are all special or invisible
    // still appears.
    out.push_back(MakeTreeNode(object, std::move(regular)));
}

void YJobBase::Begin()
{
    ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
            "Processing job_begin for " << JobTypeToString(m_type)
                                        << " job containing the following objects: " << Zyn::EndLine
                                        << ObjectTreeAsString(*m_rootContainer, 0) << Zyn::EndLine);
}

void YJobBase::ServiceCommand(const Zyn::YString& firstToken, Zyn::IO::YSession* session,
                              const boost::shared_ptr<Zyn::IO::YCommand>& request,
                              boost::shared_ptr<Zyn::IO::YCommand>& reply)
{
    // Stamped on entry and again at the end, so the time since the last activity is counted from
    // the end of a long command; one that raises leaves only the first stamp.
    KeepAlive();
    const Zyn::YString method = request->GetMethod();
    // Tested before the token, so the job answers object_id_get itself even when the first token
    // is "object".
    if (method == "object_id_get")
    {
        GetObjectId(request, reply);
    }
    else if (firstToken == "object" || firstToken == "stream")
    {
        const Zyn::YString objectId = request->GetRequestParam<Zyn::YString>("object_id");
        boost::shared_ptr<YObject> object = GetObjectPtr(objectId);
        if (!object)
            throw MakeJobError(kErrorInvalidCommand, kSourceFile, __LINE__, "ServiceCommand",
                               firstToken + " command found unknown object_id '" +
                                   Zyn::String::Printable(objectId) + "'");
        object->ServiceCommand(firstToken, session, request, reply);
    }
    else if (method == "job_selections_set")
    {
        const Zyn::JSON::YArray selections =
            request->GetRequestParam<Zyn::JSON::YArray>("selections");
        // Applied one by one: if the third of three raises, the first two stay selected and the
        // reply gets no tree.
        for (const boost::shared_ptr<Zyn::JSON::YValue>& selection : selections)
            SetSelection(selection->Get<Backup::YJobPath>());
        reply->SetReplyResult<Zyn::JSON::YArray>("object_tree", GetSelections());
    }
    else if (method == "job_selections_get")
    {
        reply->SetReplyResult<Zyn::JSON::YArray>("object_tree", GetSelections());
    }
    else if (method == "job_begin")
    {
        Begin();
    }
    else
    {
        throw MakeJobError(kErrorInvalidCommand, kSourceFile, __LINE__, "ServiceCommand",
                           "Invalid command " + Zyn::String::Printable(method));
    }
    KeepAlive();
}

void YJobBase::ServiceObjectCommand(const Zyn::YString& firstToken, Zyn::IO::YSession* session,
                                    const boost::shared_ptr<YDeferredReply>& deferred,
                                    boost::shared_ptr<Zyn::IO::YCommand>& reply)
{
    KeepAlive();
    const boost::shared_ptr<Zyn::IO::YCommand>& request = deferred->GetRequest();
    const Zyn::YString objectId = request->GetRequestParam<Zyn::YString>("object_id");
    boost::shared_ptr<YObject> object = GetObjectPtr(objectId);
    if (!object)
        throw MakeJobError(kErrorInvalidCommand, kSourceFile, __LINE__, "ServiceCommand",
                           firstToken + " command found unknown object_id '" +
                               Zyn::String::Printable(objectId) + "'");
    YDeferredReply::Ptr held = deferred;
    // Empty when no shared pointer owns the job; the caller's deferred reply is then passed on as
    // it is.
    boost::shared_ptr<YJobBase> self = weak_from_this().lock();
    if (self)
    {
        // The job stays until the reply is given: the object's workers that
        // give it read the job and its tree.
        const YDeferredReply::Ptr original = deferred;
        // The wrapper carries a strong reference to the job. Its completion passes the answer to
        // the original first and then hands self to the releaser, so the lambda is later destroyed
        // with an empty pointer; mutable is what lets self be emptied. A wrapper dropped
        // unanswered completes itself with the cancel error, which takes the same route, so the
        // original is still completed and the job still let go.
        held = YDeferredReply::Create(
            request, [self, original](const Zyn::IO::YCommand::Ptr&,
                                      const Zyn::IO::YCommand::Ptr& answer) mutable {
                original->Complete(answer);
                ReleaseJobElsewhere(self);
            });
    }
    object->ServiceCommand(firstToken, session, held, reply);
    KeepAlive();
}

const Zyn::YString& YJobBase::GetJobId() const
{
    return m_jobId;
}

bool YJobBase::IsBackup() const
{
    return m_type == JOB_TYPE_BACKUP;
}

bool YJobBase::IsBackupOrListing() const
{
    return m_type == JOB_TYPE_BACKUP || m_type == JOB_TYPE_LISTING;
}

bool YJobBase::IsRestore() const
{
    return m_type == JOB_TYPE_RESTORE;
}

bool YJobBase::IsListing() const
{
    return m_type == JOB_TYPE_LISTING;
}

bool YJobBase::IsBackupOrRestore() const
{
    // Relies on the order of JOB_TYPE: backup and restore must stay below listing, and a type
    // added below it would count here too.
    return m_type < JOB_TYPE_LISTING;
}

void YJobBase::LogDump(int logType)
{
    ZYN_LOG(static_cast<unsigned int>(logType), Zyn::Log::GetLogPrefix(*this),
            "Dump for Job " << m_jobId << ": " << static_cast<unsigned int>(m_type));
}

Zyn::YString YJobBase::LogDumpString() const
{
    const unsigned long long now = ReadJobClock().wallSeconds;
    const unsigned long long last = m_lastReceivedTime.load();
    Zyn::YStream text;
    text << "Job id: " << m_jobId << "\n";
    text << "Job type: " << static_cast<unsigned int>(m_type) << "\n";
    text << "Job session time: " << m_sessionTime << "\n";
    // A clock set back shows the last command in the future as 0 seconds ago.
    text << "Job last received time: " << (now > last ? now - last : 0ull) << " seconds ago\n";
    text << "Selected objects:\n";
    std::map<Zyn::YString, boost::shared_ptr<YObject>> objects;
    {
        // The map is copied under the mutex and the objects are dumped after it is let go, so a
        // slow dump does not block selection or lookup; the copied pointers keep the objects alive
        // meanwhile.
        Zyn::Thread::YMutex::YLock lock = m_objectsMutex.Lock();
        objects = m_objects;
    }
    for (const auto& entry : objects)
    {
        text << "LogDump for: " << entry.first << "\n";
        const Zyn::YString dump = entry.second->LogDumpString();
        bool lineStart = true;
        Zyn::YString indented;
        for (char c : dump)
        {
            // The tab waits for the next character, so two lines "a" and "b" each get one tab in
            // front and none is left after the last newline.
            if (lineStart)
                indented += '\t';
            indented += c;
            lineStart = c == '\n';
        }
        text << indented;
    }
    return Zyn::YString(text);
}

boost::shared_ptr<YRootContainer> YJobBase::GetRootContainer() const
{
    return m_rootContainer;
}

boost::shared_ptr<YRootContainer> YJobBase::GetRootContainer()
{
    return m_rootContainer;
}

void YJobBase::KeepAlive()
{
    const JobClockReading now = ReadJobClock();
    m_lastReceivedTicks.exchange(now.monotonic.GetTicks());
    m_lastReceivedTime.exchange(now.wallSeconds);
}

Zyn::YString YJobBase::GetClientId() const
{
    return m_clientId;
}

void YJobBase::Cancel()
{
    // Set before the map is copied: an object selected after the copy gets no Cancel call here,
    // but the job's flag is already up by then.
    m_cancelled.exchange(true);
    std::map<Zyn::YString, boost::shared_ptr<YObject>> objects;
    {
        Zyn::Thread::YMutex::YLock lock = m_objectsMutex.Lock();
        objects = m_objects;
    }
    for (const auto& entry : objects)
        entry.second->Cancel();
}

void YJobBase::GetObjectId(const boost::shared_ptr<Zyn::IO::YCommand>& request,
                           boost::shared_ptr<Zyn::IO::YCommand>& reply) const
{
    const Backup::YJobPath path = request->GetRequestParam<Backup::YJobPath>("path");
    // Walks down from the root one component at a time; an empty path skips the loop and gives the
    // root's own id. The search is in the tree, not in m_objects, so an object that was never
    // selected can have its id returned here and still be unknown to GetObjectPtr.
    boost::shared_ptr<YObjectBase> current = m_rootContainer;
    for (unsigned long i = 0; i < path.GetComponentCount(); ++i)
    {
        current = current->FindObject(path.GetComponent(i));
        if (!current)
            throw MakeJobError(kErrorNotFound, kSourceFile, __LINE__, "GetObjectId",
                               "Object not found for jobPath " +
                                   Zyn::String::Printable(path.AsString()));
    }
    reply->SetReplyResult<Zyn::YString>("object_id", current->GetObjectId());
}

boost::shared_ptr<YObject> YJobBase::GetObjectPtr(const Zyn::YString& objectId) const
{
    {
        Zyn::Thread::YMutex::YLock lock = m_objectsMutex.Lock();
        const auto found = m_objects.find(objectId);
        if (found != m_objects.end())
            return found->second;
    }
    ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
            "Cannot find object with id " << Zyn::String::Printable(objectId));
    return boost::shared_ptr<YObject>();
}

unsigned long YJobBase::GetObjectCount() const
{
    Zyn::Thread::YMutex::YLock lock = m_objectsMutex.Lock();
    return m_objects.size();
}

// Locks the tree's objects for this job, passing over those whose flags have the bit of value 8
// set: flags of 12 (8 + 4) are skipped, flags of 4 are not. Paths reach m_lockedPaths only after
// the last lock succeeded. If the third of three objects is refused, the first two are given back,
// m_lockedPaths stays as it was and the refusal is raised again.
void YJobBase::AcquireLocks()
{
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    std::vector<Backup::YJobPath> taken;
    try
    {
        for (const boost::shared_ptr<YObject>& object : m_rootContainer->Iterate(true))
        {
            if ((object->GetObjectInfoFlags() & kOsFilterFlag) != 0)
                continue;
            Backup::YJobPath path = object->GetPath();
            m_lockManager.LockObject(path, m_jobId);
            taken.push_back(std::move(path));
        }
    }
    catch (const Zyn::Exception::YError&)
    {
        for (const Backup::YJobPath& path : taken)
        {
            // Caught path by path, so a failed unlock neither stops the remaining ones from being
            // tried nor replaces the error that is raised again below.
            try
            {
                m_lockManager.UnlockObject(path, m_jobId);
            }
            catch (const Zyn::Exception::YError& error)
            {
                ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                        "Could not give back an object lock: " << error);
            }
        }
        throw;
    }
    m_lockedPaths.insert(m_lockedPaths.end(), taken.begin(), taken.end());
}

// Leaves m_lockedPaths filled: CheckAllLocksReleased reads the same list afterwards, and clearing
// it here would leave that check nothing to look at.
void YJobBase::ReleaseLocks()
{
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    for (const Backup::YJobPath& path : m_lockedPaths)
    {
        try
        {
            m_lockManager.UnlockObject(path, m_jobId);
        }
        catch (const Zyn::Exception::YError& error)
        {
            ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                    "Could not give back an object lock: " << error);
        }
    }
}

void YJobBase::CheckAllLocksReleased()
{
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    for (const Backup::YJobPath& path : m_lockedPaths)
        if (m_lockManager.IsObjectLockedBy(path, m_jobId))
            throw MakeJobError(kErrorInvalidParam, kSourceFile, __LINE__, "CheckAllLocksReleased",
                               "Job id " + m_jobId + ": object lock for " + path.AsString() +
                                   " not released");
}

// Does nothing unless m_lockState is 1, the mark that Begin took the locks. It serves destructors,
// so a YError from the release or the check is logged here and goes no further.
void YJobBase::ReleaseLocksAtEnd(const char* className, const char* text) noexcept
{
    if (m_lockState != 1)
        return;
    try
    {
        Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
        ReleaseLocks();
        CheckAllLocksReleased();
    }
    catch (const Zyn::Exception::YError& error)
    {
        ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(className), text << error);
    }
}

// Ends the objects' background work. It can run more than once for a job, as YJobBackup and
// YJobBackupBase both call it from their destructors, and an object that is both in the tree and
// in m_objects is stopped twice in one run, so StopForJobEnd has to bear repeated calls.
void YJobBase::StopObjectTasks() noexcept
{
    m_cancelled.exchange(true);
    try
    {
        // The tree, and the objects the job still holds outside it (a
        // deinitialised root has none below it).
        std::vector<boost::shared_ptr<YObject>> objects;
        const boost::shared_ptr<YRootContainer> root = m_rootContainer;
        // Empty when the job ends before SetupRootContainer has run.
        if (root)
        {
            root->StopPeriodicTask();
            objects = root->Iterate(true);
        }
        {
            // The vector's references keep the objects alive, so the mutex is let go before they
            // are stopped; work that is being stopped may itself need it, for instance through
            // GetObjectPtr.
            Zyn::Thread::YMutex::YLock lock = m_objectsMutex.Lock();
            for (const auto& entry : m_objects)
                objects.push_back(entry.second);
        }
        for (const boost::shared_ptr<YObject>& object : objects)
            object->StopForJobEnd();
    }
    catch (const Zyn::Exception::YError& error)
    {
        ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                "Stopping the objects' periodic tasks failed: " << error);
    }
}

Zyn::YString YJobBase::JobTypeToString(JOB_TYPE type)
{
    switch (type)
    {
    case JOB_TYPE_BACKUP:
        return "backup";
    case JOB_TYPE_RESTORE:
        return "restore";
    case JOB_TYPE_LISTING:
        return "listing";
    }
    // Reached for a value outside the listed types; with no default label above, a compiler can
    // warn when a new type has no case.
    return "(unknown type)";
}

void YJobBase::ThrowCancelled(const char* className, const char* file, const char* text) const
{
    ThrowFatalJobError(kErrorJobCancelled, file, __LINE__, "Begin", text,
                       Zyn::Log::GetLogPrefix(className));
}

// Prints the children of object, not object itself, each followed by its own subtree. The name of
// a child at depth 1 stands four spaces further right than one at depth 0. Objects not visible to
// the user are included, and an object without children gives an empty text.
Zyn::YString ObjectTreeAsString(const YObjectBase& object, int depth)
{
    Zyn::YString text;
    for (const boost::shared_ptr<YObject>& child : object.Iterate(false))
    {
        text += "'";
        text.append(static_cast<std::size_t>(4 * depth), ' ');
        text += " \\_ ";
        text += child->GetLogDisplayName();
        text += "\n";
        text += ObjectTreeAsString(*child, depth + 1);
    }
    return text;
}

Zyn::YStream& operator<<(Zyn::YStream& stream, const YJobBase& job)
{
    stream << "{id: " << job.GetJobId() << ", type: " << static_cast<unsigned int>(job.GetType())
           << ", sessionTime: " << job.GetSessionTime()
           << ", lastReceivedTime: " << job.GetLastReceivedTime() << "}";
    return stream;
}
