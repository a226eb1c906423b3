/*
 * Keeps one task manager for all current holders through a weak reference, so that this file never
 * keeps it alive itself.
 */
#include "Corvane/Database/DatabaseTasks.h"

#include <mutex>

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

namespace Corvane
{
namespace Database
{
namespace
{
std::mutex s_managerMutex;
boost::weak_ptr<Zyn::Thread::YTaskManager> s_manager;

Zyn::Thread::YTaskManager::Param DatabaseTaskParam()
{
    Zyn::Thread::YTaskManager::Param param;
    param.threadTimeout = Zyn::Time::YDuration(Zyn::Time::PRECISION_SECOND, 10);
    param.maxThreadCount = 4;
    return param;
}
} // namespace

boost::shared_ptr<Zyn::Thread::YTaskManager> AcquireDatabaseTaskManager()
{
    // Held over both the look-up and the store; otherwise two first callers could each make a
    // manager.
    std::lock_guard<std::mutex> lock(s_managerMutex);
    boost::shared_ptr<Zyn::Thread::YTaskManager> manager = s_manager.lock();
    if (!manager)
    {
        manager = boost::make_shared<Zyn::Thread::YTaskManager>("Agent database tasks",
                                                                DatabaseTaskParam());
        // Only the weak reference is stored; once the last holder lets go, lock() yields null and
        // the next call makes a new manager.
        s_manager = manager;
    }
    return manager;
}
} // namespace Database
} // namespace Corvane
