/*
 * Tests the statistics table through Get and Iterate, and the heap counter through the heap's
 * resize reports. The counters belong to the whole process, so the heap test compares with a value
 * read at its start instead of expecting absolute numbers.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Zyn/Exception/YError.h"
#include "Zyn/Memory/HeapStats.h"
#include "Zyn/Stats/Stats.h"

namespace
{

TEST(Stats, IterateReportsAllNineteenInOrder)
{
    std::vector<std::string> names, descriptions;
    Zyn::Stats::Iterate([&](const Zyn::YString& name, const Zyn::YString& description,
                            const Zyn::Stats::YStatCounter& counter) {
        names.push_back(name);
        descriptions.push_back(description);
        // The name was just added, so size() - 1 is the index of this call. Comparing addresses
        // shows that Iterate passes the very counters Get returns, not copies.
        EXPECT_EQ(&counter, &Zyn::Stats::Get(static_cast<Zyn::Stats::StatType>(names.size() - 1)));
    });
    ASSERT_EQ(names.size(), 19U);
    EXPECT_EQ(names[0], "mem_heap");
    EXPECT_EQ(descriptions[0], "Size of allocated memory");
    EXPECT_EQ(names[3], "task_current");
    EXPECT_EQ(descriptions[3], "Number of active tasks ");
    EXPECT_EQ(names[11], "json_current");
    EXPECT_EQ(names[18], "db_statement_cache_hits");
    EXPECT_EQ(descriptions[18], "Number of times a statement in the cache was re-used");
    // Kept by nobody.
    EXPECT_EQ(Zyn::Stats::Get(Zyn::Stats::curl_current).Get(), 0ULL);
    EXPECT_EQ(Zyn::Stats::Get(Zyn::Stats::curl_count).Get(), 0ULL);
    EXPECT_EQ(Zyn::Stats::Get(Zyn::Stats::pathtree_node).Get(), 0ULL);
}

TEST(Stats, IterateFailures)
{
    try
    {
        // The braces make an empty boost::function.
        Zyn::Stats::Iterate({});
        ADD_FAILURE() << "no error for an empty function";
    }
    catch (const Zyn::Exception::YError& e)
    {
        EXPECT_EQ(e.GetCcode(), Zyn::ZYNERR_UNEXPECTED_OS_ERROR);
        EXPECT_EQ(std::string(e.GetInfo()), "call to empty boost::function");
    }

    int calls = 0;
    EXPECT_THROW(Zyn::Stats::Iterate([&](const Zyn::YString&, const Zyn::YString&,
                                         const Zyn::Stats::YStatCounter&) {
                     // Throws in the third call; a count of 3 afterwards shows that the walk did
                     // not go on to the other types.
                     if (++calls == 3)
                         throw Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, 15,
                                                          Zyn::ZYNERR_NOT_FOUND, __LINE__, "test",
                                                          "test", "stop");
                 }),
                 Zyn::Exception::YError);
    EXPECT_EQ(calls, 3);
    // 19 equals STAT_TYPE_COUNT, the first value past the last type.
    EXPECT_THROW(Zyn::Stats::Get(static_cast<Zyn::Stats::StatType>(19)), Zyn::Exception::YError);
}

TEST(Stats, HeapResizeMovesTheHeapCounter)
{
    Zyn::Stats::YStatCounter& heap = Zyn::Stats::Get(Zyn::Stats::mem_heap);
    const unsigned long long before = heap.Get();
    // The report takes the old and the new size: 0 to 100 adds 100, 100 to 40 takes off 60, which
    // leaves 40. The last report, 40 to 0, brings the counter back to its start.
    Zyn::Memory::ReportHeapResize(0, 100);
    Zyn::Memory::ReportHeapResize(100, 40);
    EXPECT_EQ(heap.Get() - before, 40ULL);
    Zyn::Memory::ReportHeapResize(40, 0);
    EXPECT_EQ(heap.Get(), before);
}

} // namespace
