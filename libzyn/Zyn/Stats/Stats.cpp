/*
 * Keeps one fixed table of process-wide counters and gives access to it by type. Get returns a
 * reference into the table, so callers change the shared counter itself, and Iterate walks the
 * same table together with a second one that holds the texts. Both are indexed by StatType, so the
 * enum and the texts must keep the same order.
 */
#include "Zyn/Stats/Stats.h"

#include <boost/function/function_base.hpp>

#include "Zyn/Exception/YError.h"
#include "Zyn/ZynFoundation/boostapi.h"

namespace Zyn
{
namespace Stats
{

namespace
{

// Constant-initialised, so counters are usable from any static initialiser.
YStatCounter g_stats[STAT_TYPE_COUNT];

struct StatText
{
    const char* name;
    const char* description;
};

// Row n describes type n; row 3, for example, is task_current. A row too few would still compile
// and leave null pointers at the end.
const StatText s_statTexts[STAT_TYPE_COUNT] = {
    {"mem_heap", "Size of allocated memory"},
    {"thread_current", "Number of active threads"},
    {"thread_count", "Total of threads activated"},
    {"task_current", "Number of active tasks "},
    {"io_current", "Number of open IO objects"},
    {"io_count", "Total of IO objects opened"},
    {"curl_current", "Number of open curl objects"},
    {"curl_count", "Total number of curl objects instantiated"},
    {"io_command_current", "Active io command objects"},
    {"io_command_count", "Total number of active + inactive io command objects"},
    {"session_current", "Active session objects"},
    {"json_current", "Active json objects"},
    {"pathtree_node", "Active path tree nodes"},
    {"db_transactions", "Total number of active database transactions"},
    {"db_queries", "Total number of active database queries"},
    {"db_retries", "Total number of times the db has retried a transactor"},
    {"db_connections", "Number of open database connections"},
    {"db_statement_cache_count", "Number of cached statements"},
    {"db_statement_cache_hits", "Number of times a statement in the cache was re-used"},
};

} // namespace

YStatCounter& Get(StatType type)
{
    // The enum is unsigned, so this one comparison covers every bad value: 18 passes, 19 is
    // refused.
    if (type >= STAT_TYPE_COUNT)
        throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 15, ZYNERR_INVALID_PARAM,
                                    __LINE__, "libzyn/Zyn/Stats/Stats", "Get",
                                    "Invalid statistics type");
    return g_stats[type];
}

void Iterate(
    const boost::function<void(const YString&, const YString&, const YStatCounter&)>& function)
{
    Exception::RequireFunction(function);
    for (unsigned int type = 0; type < STAT_TYPE_COUNT; ++type)
    {
        const YString name(s_statTexts[type].name);
        const YString description(s_statTexts[type].description);
        // Hands out the live counter, not a snapshot, so its value can change during the walk.
        function(name, description, g_stats[type]);
    }
}

} // namespace Stats
} // namespace Zyn
