#pragma once

#include <map>

#include <boost/shared_ptr.hpp>

#include "Zyn/JSON/YObject.h"
#include "Zyn/String/YString.h"
#include "Zyn/Thread/YMutex.h"

namespace Zyn
{
namespace IO
{
class YCommand;
class YSession;
} // namespace IO
} // namespace Zyn

class YClassFactory;
class YJobBase;
class YObjectLockManager;

// What job creation asks of the session a "job_create" came on. The agent
// service, whose authenticated session class answers these, installs one in
// its job manager; without it every request that comes on a session is
// refused as not authenticated (212).
class IJobCreationSession
{
public:
    virtual ~IJobCreationSession() = default;
    // True when session is of the agent's authenticated session class.
    virtual bool IsAuthenticated(Zyn::IO::YSession& session) const = 0;
    // The clear text of an encrypted string ({"iv", "cipher_text"}) that the
    // appliance sent on session; failures raise.
    virtual Zyn::YString DecryptString(Zyn::IO::YSession& session,
                                       const Zyn::JSON::YObject& encrypted) const = 0;
    // The client process id recorded for session.
    virtual unsigned int GetClientPid(Zyn::IO::YSession& session) const = 0;
};

// The agent's registry of live jobs: creates them for "job_create", hands a
// command its job by id, destroys them on request, after the idle time-out
// ([configuration] jobTimeout, 4 hours by default, measured on the monotonic
// clock) and at shutdown, and keeps one listing job warm for the appliance.
// One recursive mutex serialises every operation; jobs are shared with the
// commands running for them and destroyed when the last holder lets go.
class YJobManager
{
public:
    YJobManager();
    // Shuts down (when Shutdown has not) and logs whether any job is left.
    ~YJobManager();

    // Shutdown: later commands get 515; every job still held by a running
    // command is cancelled once and waited for (in pauses of 10 ms), then
    // every job is destroyed in id order. The agent service calls it before
    // it waits for its sessions' running commands, so that none of them is
    // left working for a job that is going away; a second call finds no job.
    void Shutdown();

    YJobManager(const YJobManager&) = delete;
    YJobManager& operator=(const YJobManager&) = delete;

    // Installed by the agent service before requests arrive.
    void SetSessionSupport(boost::shared_ptr<const IJobCreationSession> support);

    // Handles a "job_create" request and fills reply with "job_id" and
    // "session_time". session is null for a request made inside the agent.
    void CreateJob(const YClassFactory& classFactory, YObjectLockManager& lockManager,
                   Zyn::IO::YSession* session, const boost::shared_ptr<Zyn::IO::YCommand>& request,
                   boost::shared_ptr<Zyn::IO::YCommand>& reply);
    // The cached listing job when options serialise to the cached options'
    // text and the job still exists (its time of last command refreshed).
    boost::shared_ptr<YJobBase> GetCachedListingJob(const Zyn::JSON::YObject& options);
    // Registers job; 513 "Duplicate job id found: " for a registered id.
    Zyn::YString AddJob(boost::shared_ptr<YJobBase> job);
    // The job of that id; 513 (515 once shutting down) when absent.
    boost::shared_ptr<YJobBase> GetJob(const Zyn::YString& jobId) const;
    bool JobExists(const Zyn::YString& jobId) const;
    // Removes the job from the map and cancels it; 513 (515 once shutting
    // down) when absent. The job is destroyed outside the manager's lock,
    // here when this was its last reference, else by its last holder.
    virtual void DestroyJob(const Zyn::YString& jobId);
    std::map<Zyn::YString, boost::shared_ptr<YJobBase>> GetJobMap() const;
    // Creates a forced listing job for "[Automatic Listing Job]" with the
    // cached options; errors are logged, not passed on.
    void CreateAutomaticListingJob(const YClassFactory& classFactory,
                                   YObjectLockManager& lockManager);
    // Destroys every job idle for at least the job time-out that no command
    // holds (re-creating the cached listing job first), and creates the
    // automatic listing job when none was ever created.
    void DestroyTimedOutJobs(const YClassFactory& classFactory, YObjectLockManager& lockManager);
    Zyn::YString LogDumpShortString() const;
    Zyn::YString LogDumpString() const;

    bool IsShuttingDown() const;

private:
    void CreateJobInternal(const YClassFactory& classFactory, YObjectLockManager& lockManager,
                           Zyn::IO::YSession* session,
                           const boost::shared_ptr<Zyn::IO::YCommand>& request,
                           boost::shared_ptr<Zyn::IO::YCommand>& reply,
                           const Zyn::JSON::YObject* cacheOptions);
    // The log lines of a job made for "job_create" (type is the request's).
    void LogJobCreated(const Zyn::YString& type, const YJobBase& job, Zyn::IO::YSession* session,
                       const IJobCreationSession* support) const;
    // Under the lock: removes the job of that id from the map and returns it;
    // 513 (515 once shutting down) when absent.
    boost::shared_ptr<YJobBase> TakeJobForDestruction(const Zyn::YString& jobId);
    // The text that stands for a decrypted password in the cached options.
    Zyn::YString PasswordCacheKey(const Zyn::YString& password) const;

    mutable Zyn::Thread::YMutex m_mutex;
    Zyn::JSON::YObject m_cachedListingJobOptions;
    Zyn::YString m_cachedListingJobId;
    bool m_shuttingDown;
    std::map<Zyn::YString, boost::shared_ptr<YJobBase>> m_jobs;
    boost::shared_ptr<const IJobCreationSession> m_sessionSupport;
};
