/*
 * Keeps compiled statements in one array ordered by last use and hands them out by exact text.
 * Acquire searches from the recent end and moves a hit there, while Add appends, so eviction can
 * simply cut from the front. Whatever is evicted is first moved into a local vector under the
 * mutex and destroyed by Drop after the mutex is released, since destroying a statement may
 * finalise it. Add, SetCapacity, Clear and the timer's Prune all follow this pattern.
 */
#include "Zyn/Db/YStatementCache.h"

#include <algorithm>
#include <cstring>

#include "Zyn/Db/YStatementBase.h"
#include "Zyn/Stats/Stats.h"
#include "Zyn/ZynFoundation/boostapi.h"

namespace Zyn
{
namespace Db
{

namespace
{

// How many statements stay when one more is to fit in capacity: an empty
// cache takes a statement whatever the capacity.
std::size_t KeepFor(unsigned long long capacity)
{
    // Capacity 3 keeps 2, leaving room for one more. Capacity 0 is handled apart because 0 - 1
    // would wrap to a huge count and evict nothing; it therefore behaves like capacity 1.
    return capacity == 0 ? 0 : static_cast<std::size_t>(capacity - 1);
}

} // namespace

YStatementCache::YStatementCache(unsigned long long capacity, const Time::YDuration& pruneInterval)
    : m_capacity(capacity)
    , m_prunerStarted(false)
    , m_pruner(
          "Cache pruner thread", [this]() { Prune(); }, pruneInterval, true, nullptr)
{
}

YStatementCache::~YStatementCache()
{
    try
    {
        // Stopped before Clear, so that no prune run works on the array while it is taken down. An
        // error must not leave the destructor.
        m_pruner.Stop(true);
    }
    catch (const Exception::YError&)
    {
    }
    Clear();
}

boost::shared_ptr<YStatementBase> YStatementCache::Acquire(const Zyn::YString& sql, bool& found)
{
    const char* const text = sql.data();
    const std::size_t length = sql.size();
    std::lock_guard<std::mutex> lock(m_mutex);
    for (std::size_t i = m_entries.size(); i-- != 0;)
    {
        const Entry& entry = m_entries[i];
        if (entry.length != length || std::memcmp(entry.text, text, length) != 0)
            continue;
        // Set before the attempt to acquire, so a null result with found true tells the caller
        // that the text is cached but busy. The order of use is left alone in that case.
        found = true;
        // A live query (an outer row loop, say) is using it: sharing it would
        // reset that query under its feet.
        if (!entry.statement->TryAcquire())
            return boost::shared_ptr<YStatementBase>();
        boost::shared_ptr<YStatementBase> statement = entry.statement;
        // Moves the hit to the end and keeps the others in order: with A B C D, a hit on B gives A
        // C D B.
        if (i + 1 != m_entries.size())
            std::rotate(m_entries.begin() + static_cast<std::ptrdiff_t>(i),
                        m_entries.begin() + static_cast<std::ptrdiff_t>(i + 1), m_entries.end());
        return statement;
    }
    found = false;
    return boost::shared_ptr<YStatementBase>();
}

bool YStatementCache::Add(const boost::shared_ptr<YStatementBase>& statement)
{
    bool started;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        started = m_prunerStarted;
    }
    if (!started)
    {
        // Outside the mutex: the pruner's run takes it. Two first additions
        // may both start it; the second start does nothing.
        m_pruner.Start();
        std::lock_guard<std::mutex> lock(m_mutex);
        // Reached only if Start did not throw, so after a failure the next addition tries again.
        m_prunerStarted = true;
    }

    const Zyn::YString& sql = statement->GetSql();
    std::vector<Entry> evicted;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Checked under the same lock as the insertion, because another thread may have added the
        // same text since the caller's look-up missed.
        for (const Entry& entry : m_entries)
        {
            if (entry.length == sql.size() && std::memcmp(entry.text, sql.data(), sql.size()) == 0)
                return false;
        }
        EvictLocked(KeepFor(m_capacity), evicted);
        // The entry points into the statement's own text without copying it; the shared pointer
        // beside it keeps that text alive.
        m_entries.push_back(Entry{sql.data(), sql.size(), statement});
        ++Stats::Get(Stats::db_statement_cache_count);
    }
    Drop(evicted);
    return true;
}

void YStatementCache::SetCapacity(unsigned long long capacity)
{
    std::vector<Entry> evicted;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_capacity = capacity;
        // Leaves room for one addition: setting capacity 3 on 3 cached statements drops the oldest
        // and leaves 2.
        EvictLocked(KeepFor(capacity), evicted);
    }
    Drop(evicted);
}

unsigned long long YStatementCache::GetCapacity() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_capacity;
}

unsigned int YStatementCache::GetCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return Util::NumericCast<unsigned int>(m_entries.size());
}

void YStatementCache::Clear()
{
    std::vector<Entry> evicted;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The swap empties the array in constant time, so the mutex is held only briefly.
        evicted.swap(m_entries);
    }
    Drop(evicted);
}

void YStatementCache::Prune()
{
    std::vector<Entry> evicted;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_entries.empty())
            EvictLocked(m_entries.size() - 1, evicted);
    }
    if (evicted.empty())
    {
        // Nothing was left to evict, so the zero interval ends the pruner's periodic runs.
        m_pruner.SetWaitInterval(Time::YDuration::Zero());
        return;
    }
    Drop(evicted);
}

void YStatementCache::EvictLocked(std::size_t keep, std::vector<Entry>& evicted)
{
    if (m_entries.size() <= keep)
        return;
    // With 5 entries and keep 3, end lies 2 past the beginning, so the two least recently used
    // entries move out.
    const auto end = m_entries.end() - static_cast<std::ptrdiff_t>(keep);
    evicted.insert(evicted.end(), std::make_move_iterator(m_entries.begin()),
                   std::make_move_iterator(end));
    m_entries.erase(m_entries.begin(), end);
}

void YStatementCache::Drop(std::vector<Entry>& evicted)
{
    if (evicted.empty())
        return;
    Stats::Get(Stats::db_statement_cache_count) -= evicted.size();
    // A statement in use stays with its user, who drops it last.
    evicted.clear();
}

} // namespace Db
} // namespace Zyn
