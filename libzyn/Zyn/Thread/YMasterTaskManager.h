#pragma once

#include "Zyn/Thread/YTaskManager.h"

namespace Zyn
{
namespace Thread
{

// The process-wide task manager, "Master task manager". Besides running tasks
// like any manager it holds the spare workers of the process: other managers
// borrow its idle workers and hand back the ones that stay idle too long; only
// the master ends idle workers for good.
class YMasterTaskManager : public YTaskManager
{
public:
    explicit YMasterTaskManager(YTaskManager::Param param);
    // Deinitialises while the object is still a master task manager.
    ~YMasterTaskManager() override;

    // Lends the most recently idled worker to manager; empty when none is idle.
    ThreadPtr GetThread(YTaskManager* manager);
    // Takes a worker back; it is idle here from now on, whatever the maximum.
    void PutThread(ThreadPtr thread);

protected:
    // Always empty: the master starts its own workers.
    ThreadPtr GetThreadFromMaster() override;
    // Tells the expired worker to terminate.
    void CancelExpiredThread(ThreadPtr thread) override;
    // Terminates and joins the expired worker.
    void StopExpiredThread(ThreadPtr thread) override;
};

} // namespace Thread
} // namespace Zyn
