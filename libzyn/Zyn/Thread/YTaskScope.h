#pragma once

#include <list>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "Zyn/Container/YSequenceContainer.h"
#include "Zyn/Thread/YTask.h"

namespace Zyn
{
namespace Thread
{

// A group of tasks held only weakly, so that their owner can count the live
// ones, ask all of them to stop and wait for all of them without keeping
// any alive. A task is live while some owner still holds it. Any thread may
// call any operation; the list has its own recursive lock, which Cancel
// holds while it cancels, and Join does not hold while it waits.
class YTaskScope
{
public:
    typedef boost::shared_ptr<YTask> TaskPtr;

    // An empty scope; a non-empty first task is added.
    explicit YTaskScope(const TaskPtr& first = TaskPtr());
    // Cancels, joins without raising and clears; never raises.
    ~YTaskScope();

    YTaskScope(const YTaskScope&) = delete;
    YTaskScope& operator=(const YTaskScope&) = delete;

    // Records the task (an empty pointer records nothing live), drops the
    // entries of tasks that are gone, and returns the task.
    TaskPtr Add(const TaskPtr& task);
    // The number of live entries, after dropping the others. An entry of the
    // task skip is not counted (a task that drains the scope it is in).
    unsigned int GetSize(const YTask* skip = nullptr) const;
    // Drops the entries of tasks that are gone.
    void Prune() const;
    // Asks every live task but skip to stop; waits for nothing.
    void Cancel(const YTask* skip = nullptr);
    // Waits until every task but skip that was live at the call has
    // finished. With rethrow, raises the last failure a join reported (never
    // a cancellation).
    void Join(bool rethrow, const YTask* skip = nullptr);
    // Forgets every entry.
    void Clear();

private:
    typedef boost::weak_ptr<YTask> Entry;
    typedef std::list<Entry> Entries;

    mutable Container::YSequenceContainer<Entry, Entries> m_tasks;
};

} // namespace Thread
} // namespace Zyn
