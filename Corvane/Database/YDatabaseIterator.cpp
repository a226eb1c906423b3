/*
 * Walks stored items with two page buffers: the consumer reads m_current while a worker task fills
 * m_next. Joining the task hands the buffer over, after which the next load is submitted with the
 * new last path.
 */
#include "Corvane/Database/YDatabaseIterator.h"

#include <utility>

#include <boost/bind/bind.hpp>

#include "Zyn/Exception/YError.h"
#include "Zyn/Thread/YTask.h"
#include "Zyn/Thread/YTaskManager.h"
#include "Zyn/Time/YDuration.h"

namespace Corvane
{
namespace Database
{
namespace
{
// Room for one page of the remove pass.
const std::size_t s_pageReserve = 1024;
} // namespace

YDatabaseIterator::YDatabaseIterator(ItemType itemType, Loader loader,
                                     boost::shared_ptr<Zyn::Thread::YTaskManager> taskManager)
    : m_itemType(itemType)
    , m_done(false)
    , m_index(0)
    , m_lastPath(Zyn::YString())
    , m_firstPage(true)
    , m_loader(std::move(loader))
    , m_taskManager(std::move(taskManager))
{
    m_current.reserve(s_pageReserve);
    m_next.reserve(s_pageReserve);
    // The current page is empty: this takes the first one.
    Step();
}

YDatabaseIterator::~YDatabaseIterator()
{
    // The task is bound to a plain this, so it must end before the members go.
    StopLoad();
}

void YDatabaseIterator::Step()
{
    // With a page of three, the index moves through 1 and 2, and 3 fetches the next page. In the
    // constructor it becomes 1 against an empty page, which forces the first load.
    ++m_index;
    if (m_index < m_current.size())
        return;
    LoadNextBatchFromDatabase();
}

void YDatabaseIterator::Reinitialize(ItemType itemType)
{
    StopLoad();
    m_task.reset();
    m_itemType = itemType;
    m_lastPath = Zyn::File::YPath(Zyn::YString());
    m_firstPage = true;
    m_done = false;
    m_current.clear();
    m_next.clear();
    m_index = 0;
    LoadNextBatchFromDatabase();
}

bool YDatabaseIterator::LoadNextBatchFromDatabase()
{
    if (!m_task)
        SubmitLoad();
    // Raises the load's error; a cancelled load leaves its page empty.
    m_task->Join(Zyn::Time::YDuration());
    if (m_next.empty())
    {
        m_done = true;
        return false;
    }
    // Clearing before the swap leaves m_next empty, so a load that stores nothing reads as the
    // end, not as an old page.
    m_current.clear();
    m_current.swap(m_next);
    m_index = 0;
    m_lastPath = m_current.back().path;
    m_firstPage = false;
    // Submitted last, because the worker reads m_lastPath and m_firstPage.
    SubmitLoad();
    return true;
}

void YDatabaseIterator::SubmitLoad()
{
    Zyn::Thread::YTask::Param param;
    param.taskManager = m_taskManager.get();
    m_task =
        m_taskManager->Submit("results task", boost::bind(&YDatabaseIterator::Load, this), param);
}

void YDatabaseIterator::Load()
{
    // A loader that throws leaves m_next untouched.
    std::vector<PathDbId> page = m_loader(m_itemType, m_firstPage, m_lastPath);
    m_next.swap(page);
}

void YDatabaseIterator::StopLoad() noexcept
{
    if (!m_task)
        return;
    try
    {
        m_task->Stop();
    }
    catch (const Zyn::Exception::YError&)
    {
    }
    catch (...)
    {
    }
}
} // namespace Database
} // namespace Corvane
