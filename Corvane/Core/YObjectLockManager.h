#pragma once

#include <map>

#include "Zyn/String/YString.h"
#include "Zyn/Thread/YMutex.h"
#include "zovIzizod/Core/YJobPath.h"

// The agent's table of which job holds which backup object: job path to the
// id of the owning job. One per agent service; backup and restore jobs lock
// their objects when they begin and unlock them when they end. Thread-safe:
// one recursive mutex, always the innermost lock of the job code, guards the
// table.
class YObjectLockManager
{
public:
    YObjectLockManager();
    // Logs "YObjectLockManager destructing cleanly." or, with locks left,
    // "YObjectLockManager destructing while object locks are still held:" and
    // the dump (CRITICAL).
    ~YObjectLockManager();

    YObjectLockManager(const YObjectLockManager&) = delete;
    YObjectLockManager& operator=(const YObjectLockManager&) = delete;

    // Enters path for jobId. A path that is already locked, by any job this
    // one included, raises 311 and leaves the table unchanged. With ZEF_JOB
    // enabled logs the request and the table before and after.
    void LockObject(const Backup::YJobPath& path, const Zyn::YString& jobId);
    // Removes path's entry when jobId owns it. Raises 58 when the path is not
    // locked and 212 when another job owns it (that lock stays).
    void UnlockObject(const Backup::YJobPath& path, const Zyn::YString& jobId);
    bool IsObjectLocked(const Backup::YJobPath& path) const;
    bool IsObjectLockedBy(const Backup::YJobPath& path, const Zyn::YString& jobId) const;
    unsigned long LockedObjectCount() const;
    // "YObjectLockManager locks: {none}", or "YObjectLockManager locks: " and
    // a line " Job path: <display form> owning job: <id>" per entry in path
    // order, each ending with a line feed.
    Zyn::YString LogDumpString() const;

private:
    Zyn::Thread::YMutex m_mutex;
    std::map<Backup::YJobPath, Zyn::YString> m_locks;
};
