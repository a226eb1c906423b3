#pragma once

#include <vector>

#include <boost/function.hpp>

#include "Zyn/String/YString.h"
#include "Zyn/Thread/IRunnable.h"
#include "Zyn/Thread/YSpinLock.h"

namespace Zyn
{
namespace Thread
{

// What every framework thread object has in common: start and stop under a
// re-entrant spin lock, the stack of runnables executing inside the thread
// (tasks, cancellation scopes) and the clean-up functions run when the
// thread's current run ends. The child stack and the clean-up list belong to
// the running thread and are used only from it.
class YThreadBase : public IRunnable
{
public:
    YThreadBase(Zyn::YString name, boost::function<void()> body);
    ~YThreadBase() override;

    // SetTerminate(true); takes no lock.
    void Cancel() override;
    // Runs the clean-up functions in registration order (each YError dropped),
    // clears them, then ends the run's bookkeeping.
    void Postflight() override;

    // Starts the operating-system thread unless the object is already active.
    // Raises the error of Allocate (code 37) after marking the object inactive.
    virtual void Start();
    // Tells the thread to terminate; with wait, also joins it and drops the
    // run error.
    virtual void Stop(bool wait);
    // Waits for the thread's end and raises its run error (not code 68).
    virtual void Join() = 0;
    // Creates the operating-system thread.
    virtual void Allocate() = 0;
    // Runs on the new thread before the body: attaches this object to it.
    virtual void Initialize();
    // Runs on the thread after the body: detaches this object from it.
    virtual void Deinitialize();
    virtual bool IsMain() const;

    // Appends a runnable to the child stack; called from the running thread.
    void PushRunnable(IRunnable* runnable);
    // Removes a runnable from the child stack, the innermost one first; a
    // runnable that is not on the stack is a broken invariant and aborts.
    void PopRunnable(IRunnable* runnable);
    // Appends a function to run on this thread when its current run ends.
    void AddCleanupCallback(boost::function<void()> callback);
    // The runnables executing inside this thread, innermost last.
    const std::vector<IRunnable*>& GetChildRunnables() const { return m_childRunnables; }
    // Gives the system thread its own name again when nothing runs inside it;
    // called from the running thread.
    void RestoreName();

protected:
    // When set, the thread keeps the name of the last runnable that ran in
    // it until RestoreName is called, so that a worker running one task
    // after another renames itself only when the name changes (each rename
    // is a system call) rather than twice per task.
    void SetKeepRunnableName(bool keep) { m_keepRunnableName = keep; }

    std::vector<IRunnable*> m_childRunnables;
    YSpinLock m_startStopLock;
    std::vector<boost::function<void()>> m_cleanupCallbacks;

private:
    bool m_keepRunnableName;
};

} // namespace Thread
} // namespace Zyn
