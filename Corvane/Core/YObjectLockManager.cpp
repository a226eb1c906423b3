/*
 * Keeps a map from job path to the id of the one job holding it, so that two jobs cannot hold the
 * same path at once. LockObject adds an entry, UnlockObject removes it for its owner, and the
 * queries and the dump only read. Each of these holds the same mutex for its whole run, so no
 * other thread can come between a check and the change that depends on it. Refused requests throw
 * before the map is touched.
 */
#include "Corvane/Core/YObjectLockManager.h"

#include "Corvane/Core/JobLog.h"
#include "Zyn/Log/Log.h"
#include "Zyn/String/YStream.h"

using namespace Corvane::Jobs;

namespace
{
const char kSourceFile[] = "Corvane/Core/YObjectLockManager";
} // namespace

YObjectLockManager::YObjectLockManager() = default;

YObjectLockManager::~YObjectLockManager()
{
    // Entries left over are only reported here; they go away with the map.
    if (!m_locks.empty())
    {
        ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                "YObjectLockManager destructing while object locks are still held:");
        ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this), LogDumpString());
    }
    else
    {
        ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                "YObjectLockManager destructing cleanly.");
    }
}

void YObjectLockManager::LockObject(const Backup::YJobPath& path, const Zyn::YString& jobId)
{
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    ZYN_LOG(kLogJob, Zyn::Log::GetLogPrefix(*this),
            "Job: " << jobId << " Locking: " << path.GetDisplayPath());
    // LogDumpString locks m_mutex again on this thread, which works only because the mutex is
    // recursive.
    ZYN_LOG(kLogJob, Zyn::Log::GetLogPrefix(*this), "Pre-LockObject state: " << LogDumpString());
    // lower_bound gives the first key not less than path, so path is present exactly when it is
    // not less than that key either. With A and C held, a request for B finds C, B < C is true,
    // and B is free.
    const auto found = m_locks.lower_bound(path);
    if (found != m_locks.end() && !(path < found->first))
    {
        Zyn::YStream text;
        text << "Job: " << jobId << " attempted to lock object " << path.AsString()
             << " that is already locked by "
             << " job id " << found->second;
        throw MakeJobError(kErrorObjectReserved, kSourceFile, __LINE__, "LockObject",
                           Zyn::YString(text));
    }
    // The earlier search already found the entry that follows the new one, so it serves as the
    // insertion hint; the mutex held since then keeps it valid.
    m_locks.emplace_hint(found, path, jobId);
    ZYN_LOG(kLogJob, Zyn::Log::GetLogPrefix(*this), "Post-LockObject state: " << LogDumpString());
}

void YObjectLockManager::UnlockObject(const Backup::YJobPath& path, const Zyn::YString& jobId)
{
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    // Written before the checks, so this line in a log does not prove that the unlock succeeded.
    ZYN_LOG(kLogJob, Zyn::Log::GetLogPrefix(*this),
            "Job: " << jobId << " Unlocking: " << path.GetDisplayPath());
    const auto found = m_locks.find(path);
    if (found == m_locks.end())
    {
        Zyn::YStream text;
        text << "Job " << jobId << " attempted to unlock object " << path.AsString()
             << " that was not locked";
        throw MakeJobError(kErrorInvalidParam, kSourceFile, __LINE__, "UnlockObject",
                           Zyn::YString(text));
    }
    if (found->second != jobId)
    {
        Zyn::YStream text;
        text << "Job " << jobId << " attempted to unlock object " << path.AsString()
             << " that is locked by job: " << found->second;
        throw MakeJobError(kErrorBadParam, kSourceFile, __LINE__, "UnlockObject",
                           Zyn::YString(text));
    }
    m_locks.erase(found);
}

bool YObjectLockManager::IsObjectLocked(const Backup::YJobPath& path) const
{
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    // The answer can be outdated once the mutex is released on return. To claim a path, call
    // LockObject, which tests and inserts under one lock.
    return m_locks.find(path) != m_locks.end();
}

bool YObjectLockManager::IsObjectLockedBy(const Backup::YJobPath& path,
                                          const Zyn::YString& jobId) const
{
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    const auto found = m_locks.find(path);
    // False both for a path nobody holds and for one held by another job.
    return found != m_locks.end() && found->second == jobId;
}

unsigned long YObjectLockManager::LockedObjectCount() const
{
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    return m_locks.size();
}

Zyn::YString YObjectLockManager::LogDumpString() const
{
    // Held through the loop, so the text shows the table at a single moment.
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    if (m_locks.empty())
        return "YObjectLockManager locks: {none}";
    Zyn::YString text = "YObjectLockManager locks: \n";
    for (const auto& entry : m_locks)
    {
        text += " Job path: ";
        text += entry.first.GetDisplayPath();
        text += " owning job: ";
        text += entry.second;
        text += "\n";
    }
    return text;
}
