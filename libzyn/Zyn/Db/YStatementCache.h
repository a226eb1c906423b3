#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "Zyn/String/YString.h"
#include "Zyn/Thread/YTimer.h"
#include "Zyn/Time/YDuration.h"

namespace Zyn
{
namespace Db
{

class YStatementBase;

// The compiled statements of one connection, found by their exact text. They
// sit in one array in order of last use, the most recent last, and a look-up
// compares lengths, then bytes, from the most recent back: the statement a
// loop runs again and again is found at the first try, with no hashing of
// its text. The capacity counts statements. A pruner ("Cache pruner
// thread", on the global task manager, started by the first addition) evicts
// the least recently used statement once per prune interval and stops for
// good the first time it finds the cache empty.
//
// Any thread may call any operation. One plain mutex guards the array; it is
// never held while a statement is compiled or finalised, nor while the
// pruner is started or stopped. The statistic of cached statements follows
// every addition and removal.
class YStatementCache
{
public:
    YStatementCache(unsigned long long capacity, const Time::YDuration& pruneInterval);
    // Stops the pruner (waiting for a run in progress), then drops every
    // statement.
    ~YStatementCache();

    YStatementCache(const YStatementCache&) = delete;
    YStatementCache& operator=(const YStatementCache&) = delete;
    YStatementCache(YStatementCache&&) = delete;
    YStatementCache& operator=(YStatementCache&&) = delete;

    // The cached statement of the text, acquired for the caller (see
    // YStatementBase::TryAcquire) and made the most recently used; null when
    // none is cached (found false) or the cached one is in use (found true).
    boost::shared_ptr<YStatementBase> Acquire(const Zyn::YString& sql, bool& found);
    // Adds a statement whose text is not cached yet, first evicting the least
    // recently used ones while the cache is full; a text cached meanwhile
    // keeps its statement and nothing is added (false). The first addition
    // starts the pruner: YError 22 without a task manager, nothing added.
    bool Add(const boost::shared_ptr<YStatementBase>& statement);

    // Stores the capacity and evicts while the count is not below it.
    void SetCapacity(unsigned long long capacity);
    unsigned long long GetCapacity() const;
    unsigned int GetCount() const;
    // Drops every statement.
    void Clear();

private:
    struct Entry
    {
        // The statement's own text, which lives as long as the statement.
        const char* text;
        std::size_t length;
        boost::shared_ptr<YStatementBase> statement;
    };

    // Evicts one least recently used statement; false when the cache is empty.
    void Prune();
    // Moves entries out for the caller to drop once the mutex is released:
    // the oldest ones while the count exceeds keep.
    void EvictLocked(std::size_t keep, std::vector<Entry>& evicted);
    // Removes the evicted statements from the statistic and drops them.
    static void Drop(std::vector<Entry>& evicted);

    mutable std::mutex m_mutex;
    // Least recently used first.
    std::vector<Entry> m_entries;
    unsigned long long m_capacity;
    bool m_prunerStarted;
    Thread::YTimer m_pruner;
};

} // namespace Db
} // namespace Zyn
