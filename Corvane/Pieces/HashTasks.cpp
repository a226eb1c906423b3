/*
 * Shares one hash worker pool among its callers, keeping only a weak reference so that the last
 * holder ends it.
 */
#include "Corvane/Pieces/HashTasks.h"

#include <mutex>
#include <thread>

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

namespace Corvane
{
namespace Pieces
{
namespace
{
std::mutex s_managerMutex;
boost::weak_ptr<Zyn::Thread::YTaskManager> s_manager;

Zyn::Thread::YTaskManager::Param HashTaskParam()
{
    Zyn::Thread::YTaskManager::Param param;
    param.threadTimeout = Zyn::Time::YDuration(Zyn::Time::PRECISION_SECOND, 10);
    const unsigned int cores = std::thread::hardware_concurrency();
    // A count of 0 means unknown and gives one worker; 8 gives 8.
    param.maxThreadCount = cores == 0 ? 1 : cores;
    return param;
}
} // namespace

boost::shared_ptr<Zyn::Thread::YTaskManager> AcquireHashTaskManager()
{
    // Held across the check and the creation, so two first callers cannot each make a manager.
    std::lock_guard<std::mutex> lock(s_managerMutex);
    boost::shared_ptr<Zyn::Thread::YTaskManager> manager = s_manager.lock();
    if (!manager)
    {
        manager =
            boost::make_shared<Zyn::Thread::YTaskManager>("Stream hash tasks", HashTaskParam());
        s_manager = manager;
    }
    return manager;
}
} // namespace Pieces
} // namespace Corvane
