// The pieces of a backup stream's batches are made in the slab arena on the
// batch's worker, and once the replies and the stream are gone no slab stays
// held by what the batches made. The sanitizer builds turn the caches off, so
// tools/test runs this program again in the optimised build (CTest label
// "optimised").
#include "Corvane/File/YBackupStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "Corvane/File/tests/StreamTestSupport.h"
#include "Zyn/JSON/YValue.h"
#include "Zyn/Memory/YCachingAllocator.h"
#include "Zyn/Memory/YSlabArena.h"
#include "ZynTest/TempDir.h"

namespace
{
using Corvane::File::YBackupStream;
using StreamTest::YTestObject;
using Zyn::Memory::YSlabArena;
typedef Zyn::IO::YCommand::Ptr CommandPtr;

std::size_t InUse()
{
    return YSlabArena::Statistics().bytesInUse;
}

TEST(BackupStreamSlabs, BatchPiecesComeFromTheArenaAndLeaveNoSlabHeld)
{
    if (!Zyn::Memory::YCachingAllocator<Zyn::JSON::YValue>::IsCaching())
        GTEST_SKIP() << "sanitizer build: blocks go straight to the heap (tools/test runs this "
                        "test again in the optimised build)";
    ZynTest::TempDir dir;
    const unsigned int kFiles = 1500;
    std::vector<std::string> files;
    for (unsigned int i = 0; i < kFiles; ++i)
    {
        files.push_back(dir / ("file" + std::to_string(i)));
        ZynTest::WriteFile(files.back(), std::string(100, static_cast<char>('a' + i % 26)));
    }

    const std::size_t before = InUse();
    std::size_t held = 0;
    {
        YTestObject object;
        object.AddFiles(files);
        YBackupStream stream("bs1", 1u << 20, 100, 50, object, boost::function<bool()>());
        // Every reply is kept, so that what the batches made is all alive at
        // once.
        std::vector<CommandPtr> replies;
        unsigned int pieces = 0;
        unsigned int outside = 0;
        bool ended = false;
        for (unsigned int request = 0; request < 10 * kFiles && !ended; ++request)
        {
            CommandPtr reply;
            stream.ServiceCommand(StreamTest::PiecesRequest({}), reply);
            for (const auto& piece : reply->GetReplyResult<Zyn::JSON::YArray>("pieces"))
            {
                ++pieces;
                if (!YSlabArena::Owns(piece.get()))
                    ++outside;
            }
            ended = reply->GetReplyResult<bool>("no_more_files");
            replies.push_back(reply);
        }
        ASSERT_TRUE(ended);
        // Metadata, begin, data and hash pieces of each file.
        EXPECT_GE(pieces, 4 * kFiles);
        EXPECT_EQ(outside, 0u);
        held = InUse();
        EXPECT_GT(held, before + 16 * YSlabArena::SlabSize);
    }
    // What stays in use is at most the slabs the workers' threads are still
    // cutting from: a block kept alive from every batch would hold one slab
    // of each (about thirty).
    const std::size_t after = InUse();
    EXPECT_LE(after - std::min(after, before), 8 * YSlabArena::SlabSize)
        << "before " << before << ", while held " << held << ", after " << after;
}

} // namespace
