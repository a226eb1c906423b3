#include "Corvane/File/StreamTasks.h"

#include <mutex>

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

namespace Corvane
{
namespace File
{
namespace
{
std::mutex s_managerMutex;
boost::weak_ptr<Zyn::Thread::YTaskManager> s_manager;
unsigned int s_holders = 0;

Zyn::Thread::YTaskManager::Param StreamTaskParam(unsigned int streams)
{
    Zyn::Thread::YTaskManager::Param param;
    param.threadTimeout = Zyn::Time::YDuration(Zyn::Time::PRECISION_SECOND, 10);
    param.maxThreadCount = streams == 0 ? 1 : streams;
    return param;
}
} // namespace

YStreamTaskSlot::YStreamTaskSlot()
{
    std::lock_guard<std::mutex> lock(s_managerMutex);
    m_manager = s_manager.lock();
    ++s_holders;
    if (!m_manager)
    {
        m_manager = boost::make_shared<Zyn::Thread::YTaskManager>("Backup stream tasks",
                                                                  StreamTaskParam(s_holders));
        s_manager = m_manager;
    }
    else
    {
        m_manager->Reconfigure(StreamTaskParam(s_holders));
    }
}

YStreamTaskSlot::~YStreamTaskSlot()
{
    boost::shared_ptr<Zyn::Thread::YTaskManager> last;
    {
        std::lock_guard<std::mutex> lock(s_managerMutex);
        --s_holders;
        if (s_holders != 0)
        {
            // Fewer workers from now on: idle ones retire.
            m_manager->Reconfigure(StreamTaskParam(s_holders));
            return;
        }
        last.swap(m_manager);
    }
    // The last holder: the manager is destroyed outside the lock.
}
} // namespace File
} // namespace Corvane
