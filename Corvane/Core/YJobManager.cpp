/*
 * Keeps the agent's jobs in a map by job id and takes them from creation to destruction. A
 * creation request is checked, may be answered with the cached listing job, and otherwise builds a
 * job, sets it up and adds it to the map. Commands borrow jobs as shared pointers, and the use
 * count tells the timeout run and Shutdown whether a job is busy. One mutex guards the map, the
 * shutdown flag and the listing cache; methods holding it call others that lock it again, so it
 * must be recursive. Shutdown and the destroying methods let the lock go before they drop their
 * job references.
 */
#include "Corvane/Core/YJobManager.h"

#include <boost/make_shared.hpp>

#include <cstring>
#include <utility>
#include <vector>

#include "Corvane/Core/JobClock.h"
#include "Corvane/Core/JobLog.h"
#include "Corvane/Core/YJobBackupBase.h"
#include "Corvane/Core/YJobBase.h"
#include "Corvane/Core/YJobListingBase.h"
#include "Corvane/Core/YJobRestoreBase.h"
#include "Corvane/Object/YScriptRunner.h"
#include "Zyn/Crypto/Hash.h"
#include "Zyn/File/PathMap.h"
#include "Zyn/IO/YCommand.h"
#include "Zyn/IO/YIo.h"
#include "Zyn/IO/YSession.h"
#include "Zyn/Log/Log.h"
#include "Zyn/Profile/SharedProfiles.h"
#include "Zyn/Profile/YProfile.h"
#include "Zyn/String/Printable.h"
#include "Zyn/Thread/Thread.h"
#include "Zyn/Time/YDuration.h"
#include "Zyn/Time/YPrecise.h"
#include "Zyn/Time/YUtc.h"
#include "Zyn/Util/Random.h"
#include "zovIzizod/Core/YGlobal.h"
#include "zovIzizod/Volume/YVolumeManager.h"

using namespace Corvane::Jobs;

namespace
{
const char kSourceFile[] = "Corvane/Core/YJobManager";
// The brackets make this an id that IsAcceptableClientId refuses, so a request arriving with a
// session cannot use it; CreateJobInternal lets it through for requests without a session.
const char kAutomaticClientId[] = "[Automatic Listing Job]";
// Room for " - " and an encoded object name within the agent database's
// limit on its file names.
const std::size_t kMaxClientIdBytes = 200;
constexpr unsigned int kPathIdDatabase = 9;

// A client id names each object's agent database file and begins its key in
// the profile's [fileStores] (where a moved database is recorded): no
// separators, no control characters, nothing the profile cannot hold as a
// key (its own check: no ";", "#" or "=", no blank at either end).
bool IsAcceptableClientId(const Zyn::YString& clientId)
{
    // A length of 200 still passes and 201 is refused.
    if (clientId.empty() || clientId.size() > kMaxClientIdBytes)
        return false;
    if (!Zyn::Profile::YProfile::IsWritableKeyName(clientId))
        return false;
    // Going through unsigned char keeps bytes from 0x80 up, such as those of UTF-8 letters, out of
    // the test for values below 0x20; as signed char they would be negative and refused.
    for (unsigned char c : clientId)
        if (c < 0x20 || c == 0x7F || c == '/' || c == '=' || c == '[' || c == ']')
            return false;
    return true;
}
// The snapshot mode a backup's "snapshot_type" names; 182 for another text.
YJobBase::SNAP_MODE SnapshotModeOf(const Zyn::YString& snapshotType)
{
    if (snapshotType == "full")
        return YJobBase::SNAP_MODE_FULL;
    if (snapshotType == "copy")
        return YJobBase::SNAP_MODE_COPY;
    if (snapshotType == "incremental")
        return YJobBase::SNAP_MODE_INCREMENTAL;
    if (snapshotType == "differential")
        return YJobBase::SNAP_MODE_DIFFERENTIAL;
    throw MakeJobError(kErrorInvalidCommand, kSourceFile, __LINE__, "CreateJob",
                       "backup snapshot_type has invalid value " +
                           Zyn::String::Printable(snapshotType));
}

// The peer's address and port, or the empty text for a session that has no
// connection (any more).
Zyn::YString RemoteAddressOf(Zyn::IO::YSession& session)
{
    // The address only feeds a log line, so a connection that has gone gives an empty text instead
    // of failing the job creation.
    try
    {
        const boost::shared_ptr<Zyn::IO::YIo> io = session.GetIo();
        return io ? io->GetRemoteAddress() : Zyn::YString();
    }
    catch (const Zyn::Exception::YError&)
    {
        return Zyn::YString();
    }
}
} // namespace

YJobManager::YJobManager()
    : m_shuttingDown(false)
{
    // A script that a killed agent left running is ended before any job can
    // start it again.
    if (!Zyn::File::IsPathMapSet(kPathIdDatabase))
        return;
    // A failure here is logged and swallowed, so that the manager still comes up when the script
    // records cannot be read.
    try
    {
        Corvane::Object::EndOrphanedScripts(
            Zyn::File::GetPathMap(kPathIdDatabase) + Corvane::Object::kScriptRecordDirectory,
            [this](const Zyn::YString& line) {
                ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this), line);
            });
    }
    catch (const Zyn::Exception::YError& error)
    {
        ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                "Could not look for scripts left by a stopped agent: " << error);
    }
}

YJobManager::~YJobManager()
{
    // Shutdown may already have been called; a second call swaps out an empty map and has no job
    // to wait for. The check below reports jobs that entered the map after the swap.
    Shutdown();
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    if (!m_jobs.empty())
    {
        ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                "YJobManager destructing while jobs still exist:");
        for (const auto& entry : m_jobs)
            ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                    " \\_ JobId: "
                        << entry.first << " clientId: " << entry.second->GetClientId()
                        << " backupSessionTime: "
                        << Zyn::Time::YUtc(static_cast<long long>(entry.second->GetSessionTime())));
    }
    else
    {
        ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this), "YJobManager destructing cleanly");
    }
}

void YJobManager::Shutdown()
{
    std::map<Zyn::YString, boost::shared_ptr<YJobBase>> jobs;
    {
        Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
        // Emptying the map and setting the flag under one lock leaves no gap: a creation already
        // running holds the lock until its job is in the map and is swapped out here, and a later
        // one sees the flag and is refused. From here on GetJob finds none of the old jobs, so no
        // new command can borrow one.
        jobs.swap(m_jobs);
        m_shuttingDown = true;
    }
    // Each job still held by a command is cancelled (a script of its
    // objects ends within its grace) and waited for; the waits are bounded as
    // a whole, so that the agent's stop never waits for ever on a hook. A job
    // still held then is cancelled all the same and left to its last holder.
    const Zyn::Time::YPrecise deadline =
        Zyn::Time::YPrecise::Now() + Corvane::Object::kShutdownWaitForJobs;
    for (auto it = jobs.begin(); it != jobs.end();)
    {
        // A count of 1 means that only the local map holds the job. Such a job skips the loop and
        // is destroyed by the erase below, outside m_mutex.
        while (it->second.use_count() > 1)
        {
            // Cancelling comes before the deadline test, so a job whose turn comes after the time
            // is used up is still cancelled once before it is left. The deadline is shared: if the
            // first job uses all of it, the next held job gets no wait of its own.
            if (!it->second->IsCancelled())
            {
                ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                        "YJobManager destructor cancelling job: " << it->first);
                it->second->Cancel();
            }
            if (Zyn::Time::YPrecise::Now() >= deadline)
            {
                ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                        "YJobManager stop: job " << it->first
                                                 << " is still held by a running command after "
                                                 << Corvane::Object::kShutdownWaitForJobs
                                                 << "; its last holder destroys it");
                break;
            }
            Zyn::Thread::Poll();
        }
        ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                "YJobManager destructor destroying job: " << it->first);
        // Drops this map's reference. An unheld job is destroyed right here, while one given up on
        // lives until its last holder lets go.
        it = jobs.erase(it);
    }
    // Jobs already out of the map whose last reply let them go may still be
    // in their destruction, which gives back their object locks.
    const Zyn::Time::YPrecise now = Zyn::Time::YPrecise::Now();
    // The test against the deadline keeps a negative difference from becoming a huge unsigned
    // wait. With 3 seconds left the call below waits up to 4000 ms; with the deadline passed it
    // still gets 1000 ms.
    const unsigned long long left = now >= deadline ? 0ull : (deadline - now).AsMilliseconds(false);
    if (!YJobBase::WaitForReleasedJobs(left + 1000))
        ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                "YJobManager stop: a job let go by its last reply is still being destroyed");
}

// Until support is set, CreateJobInternal refuses every request that comes with a session;
// requests made inside the agent work without it.
void YJobManager::SetSessionSupport(boost::shared_ptr<const IJobCreationSession> support)
{
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    m_sessionSupport = std::move(support);
}

bool YJobManager::IsShuttingDown() const
{
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    return m_shuttingDown;
}

void YJobManager::CreateJob(const YClassFactory& classFactory, YObjectLockManager& lockManager,
                            Zyn::IO::YSession* session,
                            const boost::shared_ptr<Zyn::IO::YCommand>& request,
                            boost::shared_ptr<Zyn::IO::YCommand>& reply)
{
    // The null pointer means that a new listing job is cached under the request's own options.
    CreateJobInternal(classFactory, lockManager, session, request, reply, nullptr);
}

// Gives the same text for the same password within one process, which lets GetCachedListingJob
// compare options as plain text. The random key is made once, on the first call, so the results
// cannot be compared with those of another process.
Zyn::YString YJobManager::PasswordCacheKey(const Zyn::YString& password) const
{
    // A per-process key: the cache compares passwords without holding one.
    static const std::vector<unsigned char> s_key = [] {
        std::vector<unsigned char> key(32);
        Zyn::Util::GetSecureRandomBytes(key.data(), key.size());
        return key;
    }();
    return Zyn::Crypto::HmacSha256(s_key.data(), s_key.size(), password.data(), password.size())
        .AsHex();
}

void YJobManager::LogJobCreated(const Zyn::YString& type, const YJobBase& job,
                                Zyn::IO::YSession* session,
                                const IJobCreationSession* support) const
{
    const Zyn::YString id = job.GetJobId();
    if (type != "listing")
        ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                "---------------- " << type << " job created jobId: " << id << " ----------------");
    // Without a session there is no peer address or client pid to report, so internal requests get
    // the shorter line.
    if (session == nullptr || support == nullptr)
    {
        ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                "Processed job_create for " << type << " job with "
                                            << "jobId: " << id << " from an internal request.");
        return;
    }
    ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
            "Processed job_create for "
                << type << " job with "
                << "jobId: " << id << " sessionTime: " << job.GetSessionTime()
                << " (client ip: " << RemoteAddressOf(*session)
                << " client id: " << Zyn::String::Printable(job.GetClientId())
                << " client pid: " << support->GetClientPid(*session) << ")");
}

// Holds m_mutex from the first check to the reply, including the set-up and a listing's Begin. Two
// equal listing requests therefore cannot both miss the cache and build a job each: the second
// waits and finds the first one's job. A null session marks a request made inside the agent.
void YJobManager::CreateJobInternal(const YClassFactory& classFactory,
                                    YObjectLockManager& lockManager, Zyn::IO::YSession* session,
                                    const boost::shared_ptr<Zyn::IO::YCommand>& request,
                                    boost::shared_ptr<Zyn::IO::YCommand>& reply,
                                    const Zyn::JSON::YObject* cacheOptions)
{
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    // This copy keeps the support object alive for the whole creation, also for the decrypt
    // function, which captures it.
    const boost::shared_ptr<const IJobCreationSession> support = m_sessionSupport;
    if (session != nullptr && (!support || !support->IsAuthenticated(*session)))
        throw MakeJobError(kErrorBadParam, kSourceFile, __LINE__, "CreateJob",
                           "session is not an instance of YAuthConnectionSession");
    if (m_shuttingDown)
        ThrowFatalJobError(kErrorShuttingDown, kSourceFile, __LINE__, "CreateJob",
                           "Cannot create job because the agent is shutting down.",
                           Zyn::Log::GetLogPrefix(*this));
    const Zyn::YString type = request->GetRequestParam<Zyn::YString>("type");
    const Zyn::YString clientId = request->GetRequestParam<Zyn::YString>("client_id");
    const bool internalAutomatic = session == nullptr && clientId == kAutomaticClientId;
    if (!internalAutomatic && !IsAcceptableClientId(clientId))
        throw MakeJobError(kErrorInvalidParam, kSourceFile, __LINE__, "CreateJob",
                           "bad client_id " + Zyn::String::Printable(clientId));

    // Comes before the cache lookup, so a request answered with the cached listing job invalidates
    // the volume list too.
    Backup::GetGlobal().GetVolumeManager().InvalidateVolumeList();

    Zyn::JSON::YObject options;
    if (request->HasRequestParam("job_options"))
        options = request->GetRequestParam<Zyn::JSON::YObject>("job_options");

    // The session is captured as a raw pointer, so decrypt may be called only while the session
    // lives and must not be kept by the job beyond this request.
    boost::function<Zyn::YString(const Zyn::JSON::YObject&)> decrypt;
    if (session != nullptr)
        decrypt = [support, session](const Zyn::JSON::YObject& encrypted) {
            return support->DecryptString(*session, encrypted);
        };
    else
        decrypt = [](const Zyn::JSON::YObject&) -> Zyn::YString {
            throw MakeJobError(kErrorInvalidParam, kSourceFile, __LINE__, "CreateJob",
                               "A request made inside the agent cannot carry a password");
        };

    boost::shared_ptr<YJobBase> job;
    if (type == "backup")
    {
        // Read before the job is made, so a bad snapshot_type raises without a job having been
        // constructed.
        const YJobBase::SNAP_MODE mode =
            SnapshotModeOf(request->GetRequestParam<Zyn::YString>("snapshot_type"));
        job = boost::make_shared<YJobBackup>(classFactory, lockManager, clientId, mode);
    }
    else if (type == "listing")
    {
        // A forced request skips the lookup and always builds a new job, which then replaces the
        // cached one.
        const bool force = request->HasRequestParam("force_create") &&
                           request->GetRequestParam<bool>("force_create");
        if (!force)
        {
            if (options.FindOpt("sql_password"))
            {
                const Zyn::YString password =
                    decrypt(options.Get<Zyn::JSON::YObject>("sql_password", kLogZynExc));
                // Only this local copy of the options changes. The encrypted form need not be the
                // same twice for one password, so the comparison uses the key derived from the
                // plain text.
                options.Set<Zyn::YString>("sql_password", PasswordCacheKey(password));
            }
            boost::shared_ptr<YJobBase> cached = GetCachedListingJob(options);
            if (cached)
            {
                // The reply names the existing job and the session time it was given when made,
                // not the time of this request.
                reply->SetReplyResult<Zyn::YString>("job_id", cached->GetJobId());
                reply->SetReplyResult<unsigned long long>("session_time", cached->GetSessionTime());
                return;
            }
        }
        job = boost::make_shared<YJobListing>(classFactory, lockManager, clientId);
    }
    else if (type == "restore")
    {
        job = boost::make_shared<YJobRestore>(classFactory, lockManager, clientId);
    }
    else
    {
        throw MakeJobError(kErrorInvalidParam, kSourceFile, __LINE__, "CreateJob",
                           "bad job type " + Zyn::String::Printable(type));
    }

    // The options are read from the request again because the local copy may now hold the cache
    // key where SetOptions expects the encrypted password object. They are set before the root
    // container is made, so the set-up already finds them.
    if (!options.Empty())
        job->SetOptions(request->GetRequestParam<Zyn::JSON::YObject>("job_options"), decrypt);

    const Zyn::YString id = job->GetJobId();
    const unsigned long long sessionTime = job->GetSessionTime();
    LogJobCreated(type, *job, session, support.get());

    // Set-up and a listing's Begin come before AddJob, so other commands can find the job only
    // when it is ready. If either throws, the job never enters the map and goes with the local
    // pointer.
    job->SetupRootContainer();
    if (type == "listing")
        job->Begin();
    AddJob(job);
    // Reached only after everything above succeeded, so a failed creation leaves the former cached
    // id and options in place. Both change together under the lock. A replaced listing job stays
    // in the map until it is destroyed or times out.
    if (type == "listing")
    {
        m_cachedListingJobOptions = cacheOptions != nullptr ? *cacheOptions : options;
        m_cachedListingJobId = id;
    }
    reply->SetReplyResult<Zyn::YString>("job_id", id);
    reply->SetReplyResult<unsigned long long>("session_time", sessionTime);
    // Building the job may have taken long; its idle time starts with the reply, not with its
    // construction.
    job->KeepAlive();
}

// Returns an empty pointer when no cached job fits. The caller holds m_mutex, so the cached id and
// options belong together. Only the options are compared; the client id plays no part.
boost::shared_ptr<YJobBase> YJobManager::GetCachedListingJob(const Zyn::JSON::YObject& options)
{
    if (m_cachedListingJobOptions.AsString(false) != options.AsString(false))
        return boost::shared_ptr<YJobBase>();
    // Before the first listing job the cached options are still empty and equal those of a request
    // without options; the empty id turns that match into a miss.
    if (m_cachedListingJobId.empty())
        return boost::shared_ptr<YJobBase>();
    boost::shared_ptr<YJobBase> job;
    try
    {
        job = GetJob(m_cachedListingJobId);
    }
    catch (const Zyn::Exception::YError& error)
    {
        // The cached job may have been destroyed since, which counts as a miss and leads to a new
        // job. Other errors, such as the one for shutting down, pass on to the caller.
        if (error.GetCcode() == kErrorInvalidJobId)
            return boost::shared_ptr<YJobBase>();
        throw;
    }
    // Restarts the idle time, so that a nearly expired job is not timed out just after its id was
    // handed out.
    job->KeepAlive();
    return job;
}

Zyn::YString YJobManager::AddJob(boost::shared_ptr<YJobBase> job)
{
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    // Copied before the pointer is moved into the map, since it is both the key and the return
    // value.
    const Zyn::YString id = job->GetJobId();
    if (m_jobs.find(id) != m_jobs.end())
        throw MakeJobError(kErrorInvalidJobId, kSourceFile, __LINE__, "AddJob",
                           "Duplicate job id found: " + id);
    m_jobs.emplace(id, std::move(job));
    return id;
}

// The returned pointer raises the use count: while a command keeps it, DestroyTimedOutJobs passes
// the job over and Shutdown waits for it within its limit.
boost::shared_ptr<YJobBase> YJobManager::GetJob(const Zyn::YString& jobId) const
{
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    const auto found = m_jobs.find(jobId);
    if (found != m_jobs.end())
        return found->second;
    // Shutdown has emptied the map, so an id that was valid a moment ago also ends here; the
    // separate code lets the caller tell that from a wrong id.
    const unsigned int code = m_shuttingDown ? kErrorShuttingDown : kErrorInvalidJobId;
    Zyn::YString text = "Could not find requested job id: " + Zyn::String::Printable(jobId);
    if (m_shuttingDown)
        text += " The agent is shutting down.";
    ThrowFatalJobError(code, kSourceFile, __LINE__, "GetJob", text, Zyn::Log::GetLogPrefix(*this));
}

// The answer can be out of date as soon as the lock is released; to use the job, call GetJob and
// handle its error.
bool YJobManager::JobExists(const Zyn::YString& jobId) const
{
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    return m_jobs.find(jobId) != m_jobs.end();
}

void YJobManager::DestroyJob(const Zyn::YString& jobId)
{
    // The job leaves the map under the lock and is cancelled, and destroyed
    // when this was the last reference, once the lock is let go: a
    // destruction waits for the job's workers and must not stall the other
    // sessions' job commands.
    boost::shared_ptr<YJobBase> job;
    {
        Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
        job = TakeJobForDestruction(jobId);
    }
    // Commands still holding the job see it cancelled; in that case the reset below only drops a
    // reference and the last of them destroys the job.
    job->Cancel();
    job.reset();
}

// The caller must hold m_mutex, as nothing is locked here. The job is returned, not just erased,
// so that its destruction can wait until the caller has let the lock go.
boost::shared_ptr<YJobBase> YJobManager::TakeJobForDestruction(const Zyn::YString& jobId)
{
    const auto found = m_jobs.find(jobId);
    if (found == m_jobs.end())
    {
        if (!m_shuttingDown)
            throw MakeJobError(kErrorInvalidJobId, kSourceFile, __LINE__, "DestroyJob",
                               "Cannot find job id for removal: " + Zyn::String::Printable(jobId));
        const Zyn::YString text =
            "Could find  job id for removal: " + Zyn::String::Printable(jobId) +
            ".  The agent is shutting down.";
        ThrowFatalJobError(kErrorShuttingDown, kSourceFile, __LINE__, "DestroyJob", text,
                           Zyn::Log::GetLogPrefix(*this));
    }
    boost::shared_ptr<YJobBase> job = found->second;
    m_jobs.erase(found);
    return job;
}

// The copy holds a reference to each job. While it lives, the timeout run skips those jobs and
// Shutdown waits for them, so keep it only briefly.
std::map<Zyn::YString, boost::shared_ptr<YJobBase>> YJobManager::GetJobMap() const
{
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    return m_jobs;
}

void YJobManager::CreateAutomaticListingJob(const YClassFactory& classFactory,
                                            YObjectLockManager& lockManager)
{
    // Held across reading the cached options and creating the job, so no other request can replace
    // the cache in between.
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    try
    {
        // The cached options keep a password only as its cache key: the
        // request made here has no session to decrypt one with, so the new
        // job gets the other options and the cache keeps them all.
        const Zyn::JSON::YObject cacheOptions = m_cachedListingJobOptions;
        Zyn::JSON::YObject jobOptions = m_cachedListingJobOptions;
        jobOptions.Remove("sql_password");
        boost::shared_ptr<Zyn::IO::YCommand> request =
            Zyn::IO::YCommand::CreateRequest("job_create");
        request->SetCommandId("0");
        request->SetRequestParam<Zyn::YString>("client_id", kAutomaticClientId);
        request->SetRequestParam<Zyn::YString>("type", "listing");
        request->SetRequestParam<Zyn::JSON::YObject>("job_options", std::move(jobOptions));
        // Forced because the options equal the cached ones apart from the password; the lookup
        // could otherwise hand back the existing job instead of making a new one.
        request->SetRequestParam<bool>("force_create", true);
        boost::shared_ptr<Zyn::IO::YCommand> reply = Zyn::IO::YCommand::CreateReply(request, true);
        CreateJobInternal(classFactory, lockManager, nullptr, request, reply, &cacheOptions);
    }
    catch (const Zyn::Exception::YError& error)
    {
        // Errors end here, so a failed listing job does not break off the timeout run that asked
        // for it.
        ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                "Could not create the automatic listing job. Error: " << error);
    }
}

void YJobManager::DestroyTimedOutJobs(const YClassFactory& classFactory,
                                      YObjectLockManager& lockManager)
{
    const Zyn::Time::YDuration timeout = Zyn::Profile::OpenSystem()->Get<Zyn::Time::YDuration>(
        "configuration", "jobTimeout", Zyn::Time::YDuration(Zyn::Time::PRECISION_HOUR, 4));
    const unsigned long long timeoutSeconds = timeout.AsSeconds(false);
    // With a timeout of 0 the idle test below would hold for every job not in use, even one
    // created a moment ago.
    if (timeoutSeconds < 1)
    {
        Zyn::YStream text;
        text << "jobTimeout must be at least one second, not " << timeout;
        throw MakeJobError(kErrorInvalidParam, kSourceFile, __LINE__, "DestroyTimedOutJobs",
                           Zyn::YString(text));
    }
    // Destroyed once the lock is let go, so that no job command of any
    // session waits for a destruction.
    std::vector<boost::shared_ptr<YJobBase>> destroyed;
    {
        Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
        // The jobs there when the run began: a job this run creates (the
        // re-created listing job) is examined by a later run.
        std::vector<Zyn::YString> ids;
        for (const auto& entry : m_jobs)
            ids.push_back(entry.first);
        for (const Zyn::YString& id : ids)
        {
            // Only the map's own reference may be left. The count cannot rise through GetJob while
            // the lock is held, so a job found idle here is not picked up by a command before it
            // is erased.
            const auto found = m_jobs.find(id);
            if (found == m_jobs.end() || found->second.use_count() != 1)
                continue;
            const JobClockReading now = ReadJobClock();
            // Measured on the monotonic clock, so setting the system time neither expires nor
            // prolongs a job. With the default of 4 hours, a job idle for 14399 seconds stays and
            // one idle for 14400 goes.
            const unsigned long long idleSeconds =
                (now.monotonic - found->second->GetLastReceivedMonotonic()).AsSeconds(false);
            if (idleSeconds < timeoutSeconds)
                continue;
            // This reference must be taken before the erase, which would otherwise destroy the job
            // under the lock and leave the log lines below without it.
            boost::shared_ptr<YJobBase> job = found->second;
            m_jobs.erase(found);
            const Zyn::YString typeText = YJobBase::JobTypeToString(job->GetType());
            // Only the listing job that the cache names is replaced; one superseded by a newer
            // listing just goes. The replacement gets a new id and takes over the cache.
            if (typeText == "listing" && id == m_cachedListingJobId)
            {
                ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                        "Re-creating cached listing job because " << id << " will be destroyed");
                CreateAutomaticListingJob(classFactory, lockManager);
            }
            ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                    "Agent destroying timed-out "
                        << typeText << " job with jobId: " << id << ".  Last command for this"
                        << " job was at "
                        << Zyn::Time::YUtc(static_cast<long long>(job->GetLastReceivedTime()))
                        << " (UTC) (job timeout is " << timeout << ")");
            job->Cancel();
            destroyed.push_back(std::move(job));
        }
        // The id is empty until a first listing job has been created, so an early run provides one
        // for later requests to share.
        if (m_cachedListingJobId.empty())
            CreateAutomaticListingJob(classFactory, lockManager);
    }
    if (destroyed.empty())
        return;
    // Drops the references outside the lock; the destructors wait for their objects' work here,
    // before the remaining state is logged.
    destroyed.clear();
    ZYN_LOG(kLogJob, Zyn::Log::GetLogPrefix(*this),
            "\nPost-cleanup state:" << LogDumpShortString());
}

Zyn::YString YJobManager::LogDumpShortString() const
{
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    if (m_jobs.empty())
        return "YJobManager Jobs: {none}";
    Zyn::YStream text;
    text << "YJobManager Jobs: " << Zyn::EndLine;
    for (const auto& entry : m_jobs)
    {
        const boost::shared_ptr<YJobBase> job = entry.second;
        // The count includes the local pointer taken just above, so a job that only the map holds
        // is shown with 2.
        text << "job id: " << entry.first << " use count:" << static_cast<long>(job.use_count())
             << " details: " << *job;
    }
    return Zyn::YString(text);
}

Zyn::YString YJobManager::LogDumpString() const
{
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    Zyn::YString text;
    for (const auto& entry : m_jobs)
    {
        text += "LogDump for Job id: ";
        text += entry.first;
        text += "\n";
        // Indents each line of the job's dump by one tab. The text "a\nb\n" becomes
        // "\ta\n\tb\n\t", and the pop_back takes off the tab after the last newline, so that the
        // next job's heading starts at the margin.
        Zyn::YString indented = "\t";
        for (char c : entry.second->LogDumpString())
        {
            indented += c;
            if (c == '\n')
                indented += '\t';
        }
        indented.pop_back();
        text += indented;
    }
    return text;
}
