/*
 * Holds the threading module's shared state: a per-thread slot for the YThread object, the
 * main-thread pointer, the shut-down flag and a locked set of task managers. Functions about the
 * calling thread look its object up in the slot and forward to it; on a thread without one they do
 * nothing or return a default. Cancellation is cooperative: a flag is set on a runnable, and
 * TerminateCheck, called by the code that runs, turns it into an exception. Initialize and
 * Deinitialize bracket the use of the master task manager, and their inner order matters because
 * joins depend on the shut-down flag.
 */
#include "Zyn/Thread/Thread.h"

#include <atomic>
#include <ctime>
#include <set>
#include <unistd.h>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/Stats/Stats.h"
#include "Zyn/Thread/IRunnable.h"
#include "Zyn/Thread/TaskLayer.h"
#include "Zyn/Thread/Unix/Linux/ThreadName.h"
#include "Zyn/Thread/Unix/YThreadData.h"
#include "Zyn/Thread/YMainThread.h"
#include "Zyn/Thread/YMutex.h"
#include "Zyn/Thread/YThread.h"
#include "Zyn/ZynFoundation/boostapi.h"

namespace Zyn
{
namespace Thread
{

namespace
{

// The calling thread's framework thread object. Never destroyed, so threads
// still running at process exit can ask for it.
YThreadData<YThread>& Threads()
{
    static YThreadData<YThread>* s_threads = new YThreadData<YThread>(
        boost::function<YThread*()>(), boost::function<void(YThread*)>(), false);
    return *s_threads;
}

// The set sorts by pointer value, which is what lets IterateTaskManagers find its place again
// after a callback.
struct TaskManagerRegistry
{
    YMutex m_mutex;
    std::set<YTaskManager*> m_managers;
};

// Made on first use and never deleted, so a manager destroyed late in process exit can still
// deregister.
TaskManagerRegistry& Registry()
{
    static TaskManagerRegistry* s_registry = new TaskManagerRegistry();
    return *s_registry;
}

YThread* g_mainThread = nullptr;
std::atomic<bool> g_shutDown(false);

} // namespace

void Initialize()
{
    // The master ticker, then the master task manager.
    InitializeTaskLayer();

    // The slot takes the offered object only when it is empty and returns whatever it then holds,
    // so comparing the two pointers tells who owns the new object.
    YMainThread* mainThread = new YMainThread();
    YThread* entry = Threads().GetThreadSpecificData(false, mainThread);
    if (entry != mainThread)
    {
        // The calling thread already has its object (an earlier Initialize).
        delete mainThread;
    }
    g_mainThread = entry;
    // Cleared last: if a step above throws after an earlier Deinitialize, the module still counts
    // as shut down.
    g_shutDown.store(false);
}

void Deinitialize()
{
    // Workers are joined while the module still counts as up, so joins wait.
    DeinitializeTaskLayer();
    // Only the pointer is dropped. The object stays in its thread's slot, where a later Initialize
    // on that thread finds it and uses it again.
    g_mainThread = nullptr;
    g_shutDown.store(true);
}

YThread* GetMainThread()
{
    return g_mainThread;
}

bool IsShutDown()
{
    // Relaxed is enough because the flag stands alone; no other data is published through it.
    return g_shutDown.load(std::memory_order_relaxed);
}

YThread* GetThread()
{
    return Threads().GetThreadSpecificData(false, nullptr);
}

bool HasThreadObject()
{
    return GetThread() != nullptr;
}

pid_t GetProcessId()
{
    return getpid();
}

Zyn::YString GetName()
{
    YThread* thread = GetThread();
    return thread ? thread->GetName() : Zyn::YString();
}

void SetName(const Zyn::YString& name)
{
    SetSystemThreadName(name);
}

bool IsMainThread()
{
    YThread* thread = GetThread();
    return !thread || thread->IsMain();
}

void Attach(YThread* thread)
{
    // The slot keeps an existing entry, so it must be emptied first or the given object would be
    // ignored.
    Threads().Deallocate();
    Threads().GetThreadSpecificData(false, thread);
}

void Detach()
{
    Threads().Deallocate();
}

void AddCleanupCallback(boost::function<void()> callback)
{
    if (YThread* thread = GetThread())
    {
        thread->AddCleanupCallback(std::move(callback));
    }
}

void PushRunnable(IRunnable* runnable)
{
    if (YThread* thread = GetThread())
    {
        thread->PushRunnable(runnable);
    }
}

void PopRunnable(IRunnable* runnable)
{
    if (YThread* thread = GetThread())
    {
        thread->PopRunnable(runnable);
    }
}

void Cancel()
{
    if (YThread* thread = GetThread())
    {
        thread->Cancel();
    }
}

bool IsTerminated()
{
    YThread* thread = GetThread();
    if (!thread)
    {
        return false;
    }
    if (thread->IsTerminated())
    {
        return true;
    }
    // A nested runnable can be told to terminate while the thread itself is not, and the code
    // running inside it has to notice that too.
    for (IRunnable* child : thread->GetChildRunnables())
    {
        if (child->IsTerminated())
        {
            return true;
        }
    }
    return false;
}

void TerminateCheck()
{
    if (IsTerminated())
    {
        throw Zyn::Exception::MakeYError(
            Zyn::Exception::EXCEPTION_TYPE_CCODE, 15, ZYNERR_OPERATOR_CANCEL, __LINE__,
            "libzyn/Zyn/Thread/Thread", "TerminateCheck", Zyn::YString());
    }
}

void TerminateCheckPoll()
{
    // The check comes before the pause, so a request that arrives during the pause is seen at the
    // next call.
    TerminateCheck();
    Poll();
}

void TerminateCheckSleep(const Zyn::Time::YDuration& duration)
{
    const unsigned long long total = duration.AsMilliseconds(false);
    const unsigned long long slice = total < 50 ? total : 50;
    // The step stays 50 and the slice is fixed: 120 ms runs at elapsed 0, 50 and 100, three sleeps
    // or 150 ms in all, while 30 ms is one sleep of 30 ms.
    for (unsigned long long elapsed = 0; elapsed < total; elapsed += 50)
    {
        Sleep(Zyn::Time::YDuration(Zyn::Time::PRECISION_MILLISECOND, slice));
        TerminateCheck();
    }
}

void Sleep(const Zyn::Time::YDuration& duration)
{
    struct timespec request;
    request.tv_sec = static_cast<time_t>(duration.AsSeconds(false));
    // Only the part below one second goes here: 1234 ms gives 1 s and 234,000,000 ns, within the
    // limit of 999,999,999 that nanosleep accepts.
    request.tv_nsec = static_cast<long>((duration.AsMilliseconds(false) % 1000ULL) * 1000000ULL);
    (void)nanosleep(&request, nullptr);
}

void Poll()
{
    Yield();
    Sleep(Zyn::Time::YDuration(Zyn::Time::PRECISION_MILLISECOND, 10));
}

void ReportThreadActive()
{
    Zyn::Stats::Get(Zyn::Stats::thread_current).Increment();
    // This counter is not lowered when a thread ends. After five starts and three ends
    // thread_current is 2 and thread_count, which GetCount returns, is 5.
    Zyn::Stats::Get(Zyn::Stats::thread_count).Increment();
}

void ReportThreadInactive()
{
    Zyn::Stats::Get(Zyn::Stats::thread_current).Decrement();
}

unsigned int GetCount()
{
    return Zyn::Util::NumericCast<unsigned int>(Zyn::Stats::Get(Zyn::Stats::thread_count).Get());
}

void RegisterTaskManager(YTaskManager* manager)
{
    TaskManagerRegistry& registry = Registry();
    YMutex::YLock lock = registry.m_mutex.Lock();
    registry.m_managers.insert(manager);
}

void DeRegisterTaskManager(YTaskManager* manager)
{
    TaskManagerRegistry& registry = Registry();
    YMutex::YLock lock = registry.m_mutex.Lock();
    registry.m_managers.erase(manager);
}

void IterateTaskManagers(const boost::function<void(YTaskManager*)>& function)
{
    TaskManagerRegistry& registry = Registry();
    YMutex::YLock lock = registry.m_mutex.Lock();
    auto it = registry.m_managers.begin();
    while (it != registry.m_managers.end())
    {
        // Copied out because the callback may erase this element, which would invalidate the
        // iterator.
        YTaskManager* manager = *it;
        // Checked inside the loop, so an empty function goes unnoticed while no manager is
        // registered.
        Zyn::Exception::RequireFunction(function);
        function(manager);
        // The callback may have changed the registry on this thread: go on
        // from the first manager above this one.
        it = registry.m_managers.upper_bound(manager);
    }
}

} // namespace Thread
} // namespace Zyn
