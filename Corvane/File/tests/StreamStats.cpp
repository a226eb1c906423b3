// Stream statistics: the JSON forms as Python reads them, every duration in
// nanoseconds and every size a number, however large.
#include "Corvane/File/StreamStats.h"

#include <gtest/gtest.h>

#include "Zyn/JSON/YObject.h"
#include "ZynTest/RunProgram.h"

namespace
{
using Corvane::File::StreamStats;
using Zyn::Time::YDuration;

// Gives every field its own value, so two members swapped in the JSON, or written under each
// other's key, fail the comparison.
TEST(StreamStats, JsonFormsAreNumbersAndTexts)
{
    StreamStats stats;
    // Needs more than 32 bits: cut to its low half, 0x100000001 would read as 1. The three sizes
    // below would likewise shrink to 2, 0 and 2.
    stats.interval = YDuration(0x100000001ULL);
    stats.sizeData = 0x200000002ULL;
    stats.sizeSent = 0x100000000ULL;
    stats.sizeSkipped = 0x100000002ULL;
    stats.timeInPieces = YDuration(5);
    stats.timeWaitingForBackground = YDuration(6);
    stats.timeInBackground = YDuration(7);
    stats.timeInNextFile = YDuration(8);
    stats.timeWaitingForFirstAction = YDuration(9);
    stats.pieceReaderStats.pieceTotal = YDuration(10);
    stats.pieceReaderStats.pieceFileRead = YDuration(11);
    stats.pieceReaderStats.pieceHashTotal = YDuration(12);
    stats.pieceReaderStats.pieceHashPiece = YDuration(13);
    // The largest 64-bit value, 2**64 - 1. Passing through a signed type would print it as -1, and
    // a double would round it up to 2**64.
    stats.pieceReaderStats.pieceHashStream = YDuration(0xFFFFFFFFFFFFFFFFULL);
    stats.currentFile = "/tmp/a b";
    stats.streamId = "bs3";
    // The JSON is made from a copy, so a field lost in copying fails here too.
    const StreamStats copy(stats);
    const Zyn::YString text =
        Zyn::JSON::YValue::Create<StreamStats>(copy)->AsObject().AsString(false);
    // Python treats 5 == 5.0 as true, hence the extra type checks. Comparing the key sets catches
    // missing and additional keys alike.
    const std::string check = ZynTest::RunPython(R"(
import json, sys
o = json.loads(sys.stdin.read())
expected = {"interval": 0x100000001, "size_data": 0x200000002, "size_sent": 0x100000000,
            "size_skipped": 0x100000002, "time_in_pieces": 5, "time_waiting_for_background": 6,
            "time_in_background": 7, "time_in_next_file": 8, "time_waiting_for_first_action": 9,
            "current_file": "/tmp/a b", "stream_id": "bs3"}
reader = {"piece_total": 10, "piece_file_read": 11, "piece_hash_total": 12,
          "piece_hash_piece": 13, "piece_hash_stream": 2**64 - 1}
assert set(o) == set(expected) | {"piece_reader_stats"}, sorted(o)
for k, v in expected.items():
    assert o[k] == v and type(o[k]) is type(v), (k, o[k])
assert o["piece_reader_stats"] == reader, o["piece_reader_stats"]
assert all(type(v) is int for v in o["piece_reader_stats"].values())
print("ok")
)",
                                                 text);
    EXPECT_EQ(check, "ok\n");
}
} // namespace
