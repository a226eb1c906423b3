#pragma once

#include <boost/function.hpp>

#include "Zyn/String/YString.h"
#include "Zyn/Thread/YAtomic.h"

namespace Zyn
{
namespace Stats
{

// The process-wide counters; each starts at 0 when the library is loaded.
enum StatType : unsigned int
{
    mem_heap = 0,
    thread_current = 1,
    thread_count = 2,
    task_current = 3,
    io_current = 4,
    io_count = 5,
    curl_current = 6,
    curl_count = 7,
    io_command_current = 8,
    io_command_count = 9,
    session_current = 10,
    json_current = 11,
    pathtree_node = 12,
    db_transactions = 13,
    db_queries = 14,
    db_retries = 15,
    db_connections = 16,
    db_statement_cache_count = 17,
    db_statement_cache_hits = 18,
    STAT_TYPE_COUNT = 19
};

typedef Thread::YAtomic<unsigned long long> YStatCounter;

// The counter of a type, to add to, subtract from and read, lock-free.
// A type outside 0-18 raises YError 58.
YStatCounter& Get(StatType type);

// Calls function once per type, in the order 0 to 18, with the type's name,
// description and counter. An empty function raises the framework's error for
// a call to an empty function; an error raised by function stops the walk.
void Iterate(
    const boost::function<void(const YString&, const YString&, const YStatCounter&)>& function);

} // namespace Stats
} // namespace Zyn
