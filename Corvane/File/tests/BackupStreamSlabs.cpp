// What a backup stream's batches make for their replies: the pieces come from
// the slab arena on the batch's worker and leave no slab held once the
// replies and the stream are gone, and the live-value statistic, which a
// batch adds to once at its end, comes back to where it was. The sanitizer
// builds turn the caches off, so tools/test runs this program again in the
// optimised build (CTest label "optimised").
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
#include "Zyn/Stats/Stats.h"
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

std::vector<std::string> SmallFiles(const ZynTest::TempDir& dir, unsigned int count)
{
    std::vector<std::string> files;
    for (unsigned int i = 0; i < count; ++i)
    {
        files.push_back(dir / ("file" + std::to_string(i)));
        ZynTest::WriteFile(files.back(), std::string(100, static_cast<char>('a' + i % 26)));
    }
    return files;
}

// Asks a stream of the files for pieces until it has no more files, keeping
// every reply, so that what the batches made is all alive at once.
std::vector<CommandPtr> BackUp(YBackupStream& stream, unsigned int files)
{
    std::vector<CommandPtr> replies;
    for (unsigned int request = 0; request < 10 * files; ++request)
    {
        CommandPtr reply;
        stream.ServiceCommand(StreamTest::PiecesRequest({}), reply);
        replies.push_back(reply);
        if (reply->GetReplyResult<bool>("no_more_files"))
            return replies;
    }
    ADD_FAILURE() << "the stream did not end";
    return replies;
}

const unsigned int kFiles = 1500;

TEST(BackupStreamSlabs, BatchPiecesComeFromTheArenaAndLeaveNoSlabHeld)
{
    if (!Zyn::Memory::YCachingAllocator<Zyn::JSON::YValue>::IsCaching())
        GTEST_SKIP() << "sanitizer build: blocks go straight to the heap (tools/test runs this "
                        "test again in the optimised build)";
    ZynTest::TempDir dir;
    const std::vector<std::string> files = SmallFiles(dir, kFiles);
    const std::size_t before = InUse();
    std::size_t held = 0;
    {
        YTestObject object;
        object.AddFiles(files);
        YBackupStream stream("bs1", 1u << 20, 100, 50, object, boost::function<bool()>());
        const std::vector<CommandPtr> replies = BackUp(stream, kFiles);
        unsigned int pieces = 0;
        unsigned int outside = 0;
        for (const CommandPtr& reply : replies)
        {
            for (const auto& piece : reply->GetReplyResult<Zyn::JSON::YArray>("pieces"))
            {
                ++pieces;
                if (!YSlabArena::Owns(piece.get()))
                    ++outside;
            }
        }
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

TEST(BackupStreamSlabs, TheLiveValueCountComesBackOnceTheRepliesAreGone)
{
    ZynTest::TempDir dir;
    const std::vector<std::string> files = SmallFiles(dir, kFiles);
    Zyn::Stats::YStatCounter& live = Zyn::Stats::Get(Zyn::Stats::json_current);
    const unsigned long long before = live.Get();
    {
        YTestObject object;
        object.AddFiles(files);
        YBackupStream stream("bs1", 1u << 20, 100, 50, object, boost::function<bool()>());
        const std::vector<CommandPtr> replies = BackUp(stream, kFiles);
        // Each piece is at least its object and two members, counted by the
        // end of the batch that made it.
        EXPECT_GT(live.Get(), before + 3 * 4 * kFiles);
    }
    EXPECT_EQ(live.Get(), before);
}

} // namespace
