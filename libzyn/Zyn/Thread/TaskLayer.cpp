#include "Zyn/Thread/TaskLayer.h"

#include <atomic>
#include <memory>

#include "Zyn/Thread/Thread.h"
#include "Zyn/Thread/YMasterTaskManager.h"
#include "Zyn/Thread/YMasterTicker.h"

namespace Zyn
{
namespace Thread
{

namespace
{

// Owns the master task manager; readers on any thread see the raw pointer.
struct MasterTaskManagerHolder
{
    std::unique_ptr<YMasterTaskManager> owner;
    std::atomic<YTaskManager*> current{nullptr};

    ~MasterTaskManagerHolder()
    {
        current.store(nullptr);
        owner.reset();
    }
};

MasterTaskManagerHolder g_masterTaskMgr;

} // namespace

YTaskManager::Param GetMasterTaskManagerParam()
{
    YTaskManager::Param param;
    param.threadTimeout = Time::YDuration(Time::PRECISION_SECOND, 10);
    param.itemTimeout = Time::YDuration(Time::PRECISION_MILLISECOND, 500);
    param.limitThreadAllocation = false;
    param.strictThreadMaximum = false;
    param.minThreadCount = 0;
    param.maxThreadCount = 5;
    return param;
}

void InitializeTaskLayer()
{
    InitializeTaskLayer(GetMasterTaskManagerParam());
}

void InitializeTaskLayer(const YTaskManager::Param& masterParam)
{
    InitMasterTicker();
    std::unique_ptr<YMasterTaskManager> master(new YMasterTaskManager(masterParam));
    g_masterTaskMgr.current.store(master.get());
    std::swap(master, g_masterTaskMgr.owner);
    // A master installed before is destroyed here, after the new one is in place.
}

void DeinitializeTaskLayer()
{
    if (g_masterTaskMgr.owner)
    {
        g_masterTaskMgr.owner->Deinitialize();
        g_masterTaskMgr.current.store(nullptr);
        g_masterTaskMgr.owner.reset();
    }
    DeinitMasterTicker();
}

YTaskManager* GetGlobalTaskManager()
{
    return g_masterTaskMgr.current.load();
}

} // namespace Thread
} // namespace Zyn
