// The object lock manager: one LockObject plus UnlockObject of a free path
// while 10,000 other paths are held (ZEF_JOB off), beside the same insert and
// erase on a std::map of job paths under a std::mutex, the reference. Paths
// are three components deep (file-systems object, directory, entry), as a
// backup's objects below a file-system container would be.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Corvane/Core/YObjectLockManager.h"
#include "ZynTest/RecordingLogger.h"

namespace
{
const unsigned int kHeld = 10000;
const unsigned int kFree = 1024;

Backup::YJobPath MakePath(unsigned int n)
{
    Backup::YJobPath path;
    path.AppendComponent(Backup::YJobPath::Component("File Systems", "", 1814, 7));
    path.AppendComponent(Backup::YJobPath::Component("dir" + std::to_string(n % 97), "", 1538, 0));
    path.AppendComponent(Backup::YJobPath::Component("entry" + std::to_string(n), "", 1539, 0));
    return path;
}

// The held paths (even numbers) and the free ones locked in turn (odd).
struct Paths
{
    Paths()
    {
        for (unsigned int i = 0; i < kHeld; ++i)
            held.push_back(MakePath(2 * i));
        for (unsigned int i = 0; i < kFree; ++i)
            free.push_back(MakePath(2 * (i * 7 % kHeld) + 1));
    }
    std::vector<Backup::YJobPath> held;
    std::vector<Backup::YJobPath> free;
};

const Paths& GetPaths()
{
    static const Paths s_paths;
    return s_paths;
}

void BM_LockManagerLockUnlock(benchmark::State& state)
{
    const Paths& paths = GetPaths();
    // A logger is installed, as in the agent, with ZEF_JOB disabled: the
    // lock manager's log statements cost their enabled checks.
    ZynTest::ScopedRecordingLogger logger({});
    Zyn::Log::GetGlobalRegistrar().DisableMessage(0x2000023);
    YObjectLockManager manager;
    for (const Backup::YJobPath& path : paths.held)
        manager.LockObject(path, "j1");
    const Zyn::YString jobId = "j2";
    unsigned int i = 0;
    for (auto _ : state)
    {
        const Backup::YJobPath& path = paths.free[i++ % kFree];
        manager.LockObject(path, jobId);
        manager.UnlockObject(path, jobId);
    }
    for (const Backup::YJobPath& path : paths.held)
        manager.UnlockObject(path, "j1");
}

void BM_MutexMapInsertErase(benchmark::State& state)
{
    const Paths& paths = GetPaths();
    std::mutex mutex;
    std::map<Backup::YJobPath, Zyn::YString> table;
    for (const Backup::YJobPath& path : paths.held)
        table.emplace(path, "j1");
    const Zyn::YString jobId = "j2";
    unsigned int i = 0;
    for (auto _ : state)
    {
        const Backup::YJobPath& path = paths.free[i++ % kFree];
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!table.emplace(path, jobId).second)
                state.SkipWithError("path already held");
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            const auto found = table.find(path);
            if (found == table.end() || found->second != jobId)
                state.SkipWithError("path not held");
            table.erase(found);
        }
    }
}

BENCHMARK(BM_LockManagerLockUnlock)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_MutexMapInsertErase)->Repetitions(5)->ReportAggregatesOnly(true);
} // namespace
