#pragma once

#include <vector>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "Corvane/Database/YDatabaseItem.h"
#include "Zyn/File/YPath.h"
#include "Zyn/Time/YUtc.h"

namespace Zyn
{
namespace Thread
{
class YTask;
class YTaskManager;
} // namespace Thread
} // namespace Zyn

namespace Corvane
{
namespace Database
{
// A walk over the stored items of one kind, in the loader's order (the agent
// database's is descending stored path, so every path comes before its
// parent), read in pages: while the caller consumes one page, a task reads
// the next. Serves one consumer thread; at most one load is in flight.
//
// Use: make it; while Done() is false, read the current item and Step().
class YDatabaseIterator
{
public:
    // The page of kind itemType that follows startAfter (the last path of the
    // previous page), or the first page when firstPage is set (startAfter is
    // then empty and means nothing). An empty page ends the walk. Runs on a
    // worker of the iterator's task manager; a thread asked to stop may end it
    // with OPERATOR_CANCEL (68).
    typedef boost::function<std::vector<PathDbId>(ItemType itemType, bool firstPage,
                                                  const Zyn::File::YPath& startAfter)>
        Loader;

    // Loads the first page ("results task" on taskManager, never the master
    // task manager, whose workers may be the consumers) and stands on its
    // first item, or is Done() when there is none. An error of the load is
    // raised here. The caller checks beforehand that the walk may start (the
    // agent database requires its in-memory table to be empty).
    YDatabaseIterator(ItemType itemType, Loader loader,
                      boost::shared_ptr<Zyn::Thread::YTaskManager> taskManager);
    // Cancels a load still in flight and waits for it; its errors are dropped.
    ~YDatabaseIterator();

    YDatabaseIterator(const YDatabaseIterator&) = delete;
    YDatabaseIterator& operator=(const YDatabaseIterator&) = delete;

    // Moves to the next item, taking the prefetched page when the current one
    // is used up. A failed load raises its error here, in the caller's thread;
    // the iterator keeps its state, and a further Step raises it again. A load
    // ended by cancellation raises nothing and ends the walk.
    void Step();
    // True when no item is left.
    bool Done() const { return m_done; }
    // Restarts the walk from the first page of itemType (a load still in
    // flight is cancelled and dropped first). Errors as for the constructor.
    void Reinitialize(ItemType itemType);

    // The current item's fields; only while Done() is false.
    const Zyn::File::YPath& GetPath() const { return m_current[m_index].path; }
    unsigned long long GetDatabaseId() const { return m_current[m_index].databaseId; }
    bool IsDirectory() const { return m_current[m_index].isDirectory; }
    const Zyn::Time::YUtc& GetBackupSessionTime() const
    {
        return m_current[m_index].backupSessionTime;
    }

private:
    // Takes the next page (waiting for its load, submitting it first when
    // none is in flight) and starts the load of the one after; false when the
    // walk is done.
    bool LoadNextBatchFromDatabase();
    void SubmitLoad();
    // The body of a load: reads m_itemType, m_firstPage and m_lastPath,
    // writes m_next; the consumer touches those only after joining it.
    void Load();
    // Cancels and waits for the load in flight, dropping its errors.
    void StopLoad() noexcept;

    ItemType m_itemType;
    bool m_done;
    std::vector<PathDbId> m_current;
    std::vector<PathDbId> m_next;
    boost::shared_ptr<Zyn::Thread::YTask> m_task;
    unsigned long long m_index;
    Zyn::File::YPath m_lastPath;
    // Set until the walk's first page was taken: the next load is the first.
    bool m_firstPage;
    Loader m_loader;
    boost::shared_ptr<Zyn::Thread::YTaskManager> m_taskManager;
};
} // namespace Database
} // namespace Corvane
