// The per-thread block caches behind the values are given back when their
// thread ends. The sanitizer builds turn the caches off, so tools/test runs
// this program again in the optimised build (CTest label "optimised").

#include "Zyn/JSON/Parser.h"
#include "Zyn/JSON/YObject.h"
#include "Zyn/JSON/YValue.h"
#include "Zyn/Memory/YCachingAllocator.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <string>
#include <thread>

namespace
{

using Zyn::YString;
using Zyn::JSON::YArray;
using Zyn::JSON::YObject;
using Zyn::JSON::YValue;

// A listing reply of 1,000 pieces (about 190 KB): objects with members,
// nested objects and arrays, so that every block size of the values is used.
std::string ReplyText()
{
    YArray pieces;
    for (unsigned int i = 0; i < 1000; ++i)
    {
        YObject piece;
        piece.Set<YString>("name", YString("report_" + std::to_string(i) + ".txt"));
        piece.Set<YString>("path", YString("/home/user/documents/" + std::to_string(i % 40)));
        piece.Set<unsigned long long>("size", 1000003ull * i);
        piece.Set<bool>("hidden", i % 11 == 0);
        YObject attributes;
        attributes.Set<unsigned int>("mode", 0644);
        attributes.Set<YString>("owner", "user");
        piece.Set<YObject>("attrs", attributes);
        YArray tags{YValue::Create<YString>("backup"), YValue::Create<YString>("daily")};
        piece.Set<YArray>("tags", tags);
        pieces.push_back(YValue::Create<YObject>(piece));
    }
    YObject reply;
    reply.Set<YString>("command", "ListReply");
    reply.Set<YArray>("pieces", pieces);
    return static_cast<std::string>(reply.AsString(false));
}

long long HeapInUse()
{
    return static_cast<long long>(mallinfo2().uordblks);
}

TEST(JSONThreadEnd, ThreadsThatParseAndEndLeaveTheHeapAsTheyFoundIt)
{
    if (!Zyn::Memory::YCachingAllocator<YValue>::IsCaching())
        GTEST_SKIP() << "sanitizer build: the block caches are off (tools/test runs this "
                        "test again in the optimised build)";
    const std::string text = ReplyText();
    const auto parseAndEnd = [&text] {
        std::thread thread([&text] {
            const boost::shared_ptr<YValue> value = Zyn::JSON::Parse(text.c_str());
            ASSERT_EQ(value->AsObject().Get<YArray>("pieces", 15).size(), 1000u);
        });
        thread.join();
    };
    // The first threads set up what stays for the process (the allocator's
    // arenas, the library's own per-process state).
    for (int i = 0; i < 4; ++i)
        parseAndEnd();
    const long long before = HeapInUse();
    const int threads = 100;
    for (int i = 0; i < threads; ++i)
        parseAndEnd();
    const long long grown = HeapInUse() - before;
    // Each parse leaves close to 1 MB in its thread's caches: kept after the
    // threads' end, 100 threads would leave about 100 MB behind.
    EXPECT_LT(grown, 1ll << 20) << "heap grew by " << grown << " bytes over " << threads
                                << " threads";
}

} // namespace
