/*
 * Shares one task manager per kind among all open streams and sizes it by their number. A slot
 * counts itself in on construction and out on destruction, reconfiguring the shared manager each
 * time under that kind's mutex.
 */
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
// The shared manager of one kind and how many streams hold it.
struct SharedManager
{
    explicit SharedManager(const char* name_)
        : name(name_)
    {
    }

    const char* name;
    std::mutex mutex;
    // Weak, so this static entry never keeps a manager alive; the slots own it.
    boost::weak_ptr<Zyn::Thread::YTaskManager> manager;
    unsigned int holders = 0;
};

SharedManager s_batches("Backup stream tasks");
SharedManager s_databaseCommands("Stream database tasks");

SharedManager& SharedOf(YStreamTaskSlot::Kind kind)
{
    return kind == YStreamTaskSlot::Kind::Batches ? s_batches : s_databaseCommands;
}

Zyn::Thread::YTaskManager::Param StreamTaskParam(unsigned int streams)
{
    Zyn::Thread::YTaskManager::Param param;
    param.threadTimeout = Zyn::Time::YDuration(Zyn::Time::PRECISION_SECOND, 10);
    param.maxThreadCount = streams == 0 ? 1 : streams;
    return param;
}
} // namespace

YStreamTaskSlot::YStreamTaskSlot(Kind kind)
    : m_kind(kind)
{
    SharedManager& shared = SharedOf(m_kind);
    std::lock_guard<std::mutex> lock(shared.mutex);
    m_manager = shared.manager.lock();
    // Counted before the manager is made or reconfigured, so the limit includes this slot: the
    // third holder sets a maximum of 3.
    ++shared.holders;
    if (!m_manager)
    {
        m_manager = boost::make_shared<Zyn::Thread::YTaskManager>(shared.name,
                                                                  StreamTaskParam(shared.holders));
        shared.manager = m_manager;
    }
    else
    {
        m_manager->Reconfigure(StreamTaskParam(shared.holders));
    }
}

YStreamTaskSlot::~YStreamTaskSlot()
{
    SharedManager& shared = SharedOf(m_kind);
    // Declared outside the locked block, so the reference is dropped after the mutex is free and a
    // stream opening meanwhile does not wait for the manager's end.
    boost::shared_ptr<Zyn::Thread::YTaskManager> last;
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        --shared.holders;
        if (shared.holders != 0)
        {
            // Fewer workers from now on: idle ones retire.
            m_manager->Reconfigure(StreamTaskParam(shared.holders));
            return;
        }
        last.swap(m_manager);
    }
    // The last holder: the manager is destroyed outside the lock.
}
} // namespace File
} // namespace Corvane
