#pragma once

#include <sys/types.h>

#include <boost/function.hpp>

#include "Zyn/String/YString.h"
#include "Zyn/Thread/ThreadId.h"
#include "Zyn/Time/YDuration.h"

namespace Zyn
{
namespace Thread
{

class IRunnable;
class YThread;
class YTask;
class YTaskManager;

// Process-wide threading state. Initialize starts the master ticker and the
// master task manager and attaches a main-thread object to the calling thread
// (an existing entry stays); Deinitialize deinitialises and destroys the
// master task manager, stops the ticker, clears the main-thread pointer and
// marks the module shut down, after which joins no longer wait. Neither takes a lock: call them while no other thread uses the
// module.
void Initialize();
void Deinitialize();
// The master task manager; null outside Initialize..Deinitialize. Defined
// with the task managers.
YTaskManager* GetGlobalTaskManager();
YThread* GetMainThread();
// True after Deinitialize and until the next Initialize.
bool IsShutDown();

// The calling thread's framework thread object, or null.
YThread* GetThread();
bool HasThreadObject();
pid_t GetProcessId();
// A copy of the calling thread object's name; empty without one.
Zyn::YString GetName();
// Shows the name as the calling thread's system name (the main thread keeps
// the program's name).
void SetName(const Zyn::YString& name);
// True without a thread object; otherwise the object's IsMain().
bool IsMainThread();
// Makes the object the calling thread's entry; nothing is destroyed.
void Attach(YThread* thread);
void Detach();
// Runs the function on this thread when its thread object's current run
// ends; dropped without a call on a thread without an object.
void AddCleanupCallback(boost::function<void()> callback);
void PushRunnable(IRunnable* runnable);
void PopRunnable(IRunnable* runnable);
// Cancels the calling thread's object, if any.
void Cancel();

// True when the calling thread's object, or any runnable on its child stack,
// has been told to terminate. Lock-free.
bool IsTerminated();
// Raises the cancellation error (code 68) when IsTerminated().
void TerminateCheck();
void TerminateCheckPoll();
// Sleeps in 50 ms slices (a duration below 50 ms in one slice) with a
// TerminateCheck after each; below 1 ms returns at once.
void TerminateCheckSleep(const Zyn::Time::YDuration& duration);
// One sleep of the whole seconds plus whole milliseconds of the duration.
void Sleep(const Zyn::Time::YDuration& duration);
// Yield, then sleep 10 ms.
void Poll();

// The innermost runnable of the calling thread when it is a task; raises
// code 66 "No current task" otherwise. Defined with the tasks.
YTask* GetTask();
YTaskManager* GetTaskManager();

// Thread statistics, kept by every thread object as its thread starts and ends.
void ReportThreadActive();
void ReportThreadInactive();
// Total of threads activated; raises code 111 when it does not fit.
unsigned int GetCount();

// The process-wide registry of task managers, ordered by address.
void RegisterTaskManager(YTaskManager* manager);
void DeRegisterTaskManager(YTaskManager* manager);
// Calls the function for every registered manager in address order while
// holding the registry's lock.
void IterateTaskManagers(const boost::function<void(YTaskManager*)>& function);

} // namespace Thread
} // namespace Zyn
