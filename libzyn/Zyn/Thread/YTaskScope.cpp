/*
 * Tracks tasks through weak pointers in one shared list. An operation that touches a task turns
 * its entry into a strong pointer for just as long as it needs it, and passes over an entry whose
 * task is gone. The destructor cancels before it joins, so that it waits only for tasks already
 * asked to stop.
 */
#include "Zyn/Thread/YTaskScope.h"

#include <vector>

namespace Zyn
{
namespace Thread
{

YTaskScope::YTaskScope(const TaskPtr& first)
{
    m_tasks.Initialize();
    if (first)
        Add(first);
}

YTaskScope::~YTaskScope()
{
    try
    {
        Cancel();
        Join(false);
        Clear();
    }
    catch (const Exception::YError&)
    {
    }
}

YTaskScope::TaskPtr YTaskScope::Add(const TaskPtr& task)
{
    m_tasks.PushBack(Entry(task));
    Prune();
    return task;
}

void YTaskScope::Prune() const
{
    m_tasks.RemoveIf([](const Entry& entry) { return entry.expired(); });
}

unsigned int YTaskScope::GetSize(const YTask* skip) const
{
    auto lock = m_tasks.GetMutex().Lock();
    Prune();
    if (skip == nullptr)
        return m_tasks.GetSize();
    unsigned int count = 0;
    m_tasks.ForEach([&count, skip](const Entry& entry) {
        const TaskPtr task = entry.lock();
        if (task && task.get() != skip)
            ++count;
    });
    return count;
}

void YTaskScope::Cancel(const YTask* skip)
{
    m_tasks.ForEach([skip](const Entry& entry) {
        const TaskPtr task = entry.lock();
        if (task && task.get() != skip)
            task->Cancel();
    });
}

void YTaskScope::Join(bool rethrow, const YTask* skip)
{
    Exception::YError failure;
    // Waiting on a copy keeps the list free for other threads; a task added after this point is
    // not waited for.
    const std::vector<Entry> snapshot = m_tasks.GetAll();
    for (const Entry& entry : snapshot)
    {
        const TaskPtr task = entry.lock();
        if (!task || task.get() == skip)
            continue;
        try
        {
            task->Join(Time::YDuration::Zero());
        }
        catch (const Exception::YError& error)
        {
            // A failure does not end the loop: if the first and third tasks fail, all are still
            // joined and the third's error is kept.
            failure = error;
        }
    }
    if (rethrow && failure.IsErrorSet())
        throw failure;
}

void YTaskScope::Clear()
{
    m_tasks.Clear();
}

} // namespace Thread
} // namespace Zyn
