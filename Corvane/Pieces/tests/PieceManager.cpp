// Piece manager: numbering and queues of real files' pieces, the removes of
// items that changed between file and directory, the byte budget across files
// and batches, the one-piece actions, cancellation and the refused types.
#include "Corvane/Pieces/YPieceManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "Corvane/Pieces/Pieces.h"
#include "Corvane/Pieces/Unix/YPieceReader.h"
#include "Corvane/Pieces/tests/PieceTestSupport.h"
#include "Zyn/JSON/YObject.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/TempDir.h"
#include "zovIzizod/Core/YFatalError.h"

namespace
{
using namespace Corvane::Pieces;
using Corvane::File::YFileAction;

// Counts reads of the file it wraps.
class YCountingIo : public Backup::File::IFileIo
{
public:
    // Owns the wrapped file but only refers to the counter, which must outlive this object.
    YCountingIo(std::unique_ptr<Backup::File::IFileIo> inner, unsigned int& reads)
        : m_inner(std::move(inner))
        , m_reads(reads)
    {
    }
    unsigned int Read(void* buffer, unsigned int size) override
    {
        // Counts calls, not bytes, and counts before the call, so a read that fails or returns
        // nothing is included.
        ++m_reads;
        return m_inner->Read(buffer, size);
    }
    void Write(const void* data, unsigned int size) override { m_inner->Write(data, size); }
    void Finish() override { m_inner->Finish(); }

private:
    std::unique_ptr<Backup::File::IFileIo> m_inner;
    unsigned int& m_reads;
};

// A temporary directory with a read counter shared by all readers that Include makes. Declare it
// before the manager: the manager may still own a reader that refers to the counter, and locals
// are destroyed in reverse order.
struct Tree
{
    ZynTest::TempDir dir;
    unsigned int reads = 0;

    // Writes a file of the given size and returns its path.
    std::string Make(const std::string& name, unsigned long long size)
    {
        std::string text(size, '\0');
        // The bytes depend on the position and the length of the name: for "two" they start 3, 34,
        // 65. As 31 is odd, the pattern repeats after 256 bytes, so the full 4096-byte blocks of
        // one file are equal.
        for (unsigned long long i = 0; i < size; ++i)
            text[i] = static_cast<char>(i * 31 + name.size());
        ZynTest::WriteFile(dir / name, text);
        return dir / name;
    }

    // Builds an INCLUDE action over a real open file, with the reader wrapped in the counter. The
    // default piece size of 4096 is what the expected piece counts below are worked out from.
    YFileAction Include(const std::string& path, unsigned int groupId,
                        Corvane::File::FILE_STATUS status, unsigned int pieceSize = 4096)
    {
        const PieceTest::Described described = PieceTest::Describe(path);
        auto file = std::make_unique<Backup::File::YFile>();
        file->Open(Backup::File::YFile::OPEN_MODE_BACKUP, Zyn::File::YPath(path),
                   Backup::File::YFile::OPTION_BACKUP_SEMANTICS);
        YFileAction action = YFileAction::Include(Zyn::File::YPath(path), false, "filemgr");
        action.m_jobPath = PieceTest::JobPathOf(Zyn::File::YPath(path), false);
        action.m_groupId = groupId;
        action.m_fileStatus = status;
        // Nonzero, so that a test can tell a kept database id from one reset to 0.
        action.m_databaseId = 77;
        action.m_pieceReader =
            std::make_unique<YPieceReader>(std::make_unique<YCountingIo>(std::move(file), reads),
                                           described.metadata, described.hash, pieceSize);
        return action;
    }
};

// The part of a piece that the numbering tests compare, in one form for both queues.
struct Seen
{
    std::string type;
    unsigned long long sequence;
    unsigned int group;
    unsigned int subgroup;
};

// Empties the ready queue as a side effect, so a second call shows only what was queued since.
std::vector<Seen> Ready(YPieceManager& manager)
{
    std::vector<Seen> seen;
    for (const auto& value : manager.GetReadyPieces())
    {
        const Zyn::JSON::YObject& o = value->AsObject();
        seen.push_back(
            {o.Get<Zyn::YString>("piece_type", 15), o.Get<unsigned long long>("sequence_id", 15),
             o.Get<unsigned int>("group_id", 15), o.Get<unsigned int>("subgroup_id", 15)});
    }
    return seen;
}

// Empties the waiting queue in the same way; here the pieces are still objects and need no JSON
// lookup.
std::vector<Seen> Waiting(YPieceManager& manager)
{
    std::vector<Seen> seen;
    for (const auto& piece : manager.GetWaitingPieces())
        seen.push_back(
            {piece->PieceType(), piece->m_sequenceId, piece->m_groupId, piece->m_subgroupId});
    return seen;
}

void ExpectPieces(const std::vector<Seen>& got, const std::vector<Seen>& expected)
{
    // The fatal check leaves this helper on a size mismatch, which keeps the loop from indexing
    // past the shorter list. The calling test goes on.
    ASSERT_EQ(got.size(), expected.size());
    for (unsigned int i = 0; i < got.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].type, expected[i].type);
        EXPECT_EQ(got[i].sequence, expected[i].sequence);
        EXPECT_EQ(got[i].group, expected[i].group);
        EXPECT_EQ(got[i].subgroup, expected[i].subgroup);
    }
}

// 4196 bytes in pieces of 4096 give data of 4096 and 100 bytes. With metadata, begin, two hashes
// and end that makes seven pieces, numbered in the order of creation and not by queue.
TEST(PieceManager, AFileOfTwoDataPiecesGivesTheSevenPieces)
{
    Tree tree;
    // The budget is far above the sizes used, so one ProcessAction call finishes a file.
    YPieceManager manager(1u << 30, "bs1", boost::function<bool()>());
    EXPECT_EQ(std::string(manager.GetStreamId()), "bs1");
    manager.SetAction(
        tree.Include(tree.Make("two", 4096 + 100), 5, Corvane::File::FILE_STATUS_NEW));
    EXPECT_EQ(manager.GetGroupIdForCurrentAction(), 5u);
    Corvane::Pieces::GetNextPieceStats stats;
    EXPECT_EQ(manager.ProcessAction(stats), 1);
    // Group 0 shows that the finished action was replaced by an empty one.
    EXPECT_EQ(manager.GetGroupIdForCurrentAction(), 0u);
    EXPECT_TRUE(manager.HasReadyPieces());
    // The gaps at 3 and 5 are the data pieces, which took their numbers just before their hashes.
    ExpectPieces(
        Ready(manager),
        {{"group_metadata", 1, 5, 1}, {"begin", 2, 5, 2}, {"hash", 4, 5, 2}, {"hash", 6, 5, 2}});
    EXPECT_FALSE(manager.HasReadyPieces());
    ExpectPieces(Waiting(manager), {{"data", 3, 5, 2}, {"data", 5, 5, 2}, {"end", 7, 5, 2}});
    EXPECT_TRUE(Waiting(manager).empty());
    // One read for each data piece; the end of the file took no extra read.
    EXPECT_EQ(tree.reads, 2u);

    // The numbering goes on with the next file.
    manager.SetAction(tree.Include(tree.Make("one", 10), 9, Corvane::File::FILE_STATUS_CHANGED));
    EXPECT_EQ(manager.ProcessAction(stats), 1);
    ExpectPieces(Ready(manager),
                 {{"group_metadata", 8, 9, 1}, {"begin", 9, 9, 2}, {"hash", 11, 9, 2}});
    ExpectPieces(Waiting(manager), {{"data", 10, 9, 2}, {"end", 12, 9, 2}});
}

// Checks that a changed item first yields a remove of its old class and then metadata that no
// longer refers to the old database entry.
TEST(PieceManager, ItemsThatChangedKindRemoveTheOldFormFirst)
{
    // The class id expected in the remove is that of the old form, so a directory that became a
    // file gives the directory's 1538.
    const struct
    {
        Corvane::File::FILE_STATUS status;
        unsigned int classId;
    } kCases[] = {{Corvane::File::FILE_STATUS_DIR_TO_FILE, 1538},
                  {Corvane::File::FILE_STATUS_FILE_TO_DIR, 1539}};
    for (const auto& c : kCases)
    {
        Tree tree;
        YPieceManager manager(1u << 30, "bs1", boost::function<bool()>());
        YFileAction action = tree.Include(tree.Make("f", 5), 12, c.status);
        // Differs from the group 12 of the action, so the test can see which of the two ids each
        // piece uses.
        action.m_groupIdForRemove = 11;
        // Copied now because the action is moved into the manager on the next line.
        const Backup::YJobPath jobPath = action.m_jobPath;
        manager.SetAction(std::move(action));
        const std::list<boost::shared_ptr<YPieceBase>> waiting = manager.GetWaitingPieces();
        ASSERT_EQ(waiting.size(), 1u);
        auto remove = boost::dynamic_pointer_cast<YRemovePiece>(waiting.front());
        ASSERT_TRUE(remove);
        EXPECT_EQ(remove->m_sequenceId, 1u);
        EXPECT_EQ(remove->m_groupId, 11u);
        EXPECT_EQ(remove->m_subgroupId, 1u);
        // The remove keeps the id 77 that the metadata gives up below.
        EXPECT_EQ(remove->m_databaseId, 77u);
        EXPECT_EQ(std::string(remove->SourceTag()), "filemgr");
        ASSERT_EQ(remove->m_path.GetComponentCount(), jobPath.GetComponentCount());
        // Class id and name are checked apart: the first must be replaced, the second kept.
        EXPECT_EQ(remove->m_path.GetLeaf().m_classId, c.classId);
        EXPECT_EQ(std::string(remove->m_path.GetLeaf().m_name),
                  std::string(jobPath.GetLeaf().m_name));
        const auto ready = manager.GetReadyPieces();
        ASSERT_EQ(ready.size(), 1u);
        const Zyn::JSON::YObject& metadata = ready[0]->AsObject();
        EXPECT_EQ(metadata.Get<unsigned long long>("database_id", 15), 0u);
        // The remove took number 1. Both pieces have subgroup 1, as the counter moves only after
        // the metadata.
        EXPECT_EQ(metadata.Get<unsigned long long>("sequence_id", 15), 2u);
        EXPECT_EQ(metadata.Get<unsigned int>("group_id", 15), 12u);
        EXPECT_EQ(metadata.Get<unsigned int>("subgroup_id", 15), 1u);
        EXPECT_EQ(std::string(metadata.Get<Zyn::YString>("file_status", 15)),
                  std::string(Corvane::File::FileStatusToString(c.status)));
    }
}

// Three blocks of 4096 against a budget of 8192: the sum after the second block is 8192, which is
// no longer below the budget, so the call returns 2.
TEST(PieceManager, TheBudgetEndsABatchAfterThePieceThatReachesIt)
{
    Tree tree;
    YPieceManager manager(8192, "bs1", boost::function<bool()>());
    Corvane::Pieces::GetNextPieceStats stats;
    manager.SetAction(tree.Include(tree.Make("a", 3 * 4096), 1, Corvane::File::FILE_STATUS_NEW));
    EXPECT_EQ(manager.ProcessAction(stats), 2);
    // Two data pieces; taking them here also clears the queue for the next count.
    EXPECT_EQ(Waiting(manager).size(), 2u);
    // The action is still current, which is what lets the next call resume the file.
    EXPECT_EQ(manager.GetGroupIdForCurrentAction(), 1u);
    // The next batch starts from 0 and finishes the file with 4096 counted.
    EXPECT_EQ(manager.ProcessAction(stats), 1);
    // The third data piece and the end piece.
    EXPECT_EQ(Waiting(manager).size(), 2u);
    // That count carries to the next file, which then stops after one piece.
    manager.SetAction(tree.Include(tree.Make("b", 3 * 4096), 2, Corvane::File::FILE_STATUS_NEW));
    // The 4096 bytes left from the first file plus the first block of this one make 8192.
    EXPECT_EQ(manager.ProcessAction(stats), 2);
    EXPECT_EQ(Waiting(manager).size(), 1u);

    // A budget of 0 stops after every data piece.
    YPieceManager zero(0, "bs2", boost::function<bool()>());
    zero.SetAction(tree.Include(tree.Make("c", 2 * 4096), 1, Corvane::File::FILE_STATUS_NEW));
    // Any total fails the test against 0, so two data pieces take two calls and a third call
    // delivers the end.
    EXPECT_EQ(zero.ProcessAction(stats), 2);
    EXPECT_EQ(zero.ProcessAction(stats), 2);
    EXPECT_EQ(zero.ProcessAction(stats), 1);
}

// An entry without data has no begin or end piece; its metadata carries the group end and goes to
// the waiting queue.
TEST(PieceManager, AnEmptyFileGivesOneWaitingMetadataPiece)
{
    Tree tree;
    YPieceManager manager(1u << 20, "bs1", boost::function<bool()>());
    manager.SetAction(tree.Include(tree.Make("empty", 0), 3, Corvane::File::FILE_STATUS_NEW));
    // SetAction has already queued the metadata, but not as ready.
    EXPECT_FALSE(manager.HasReadyPieces());
    Corvane::Pieces::GetNextPieceStats stats;
    EXPECT_EQ(manager.ProcessAction(stats), 1);
    const auto waiting = manager.GetWaitingPieces();
    ASSERT_EQ(waiting.size(), 1u);
    auto metadata = boost::dynamic_pointer_cast<YGroupMetadataPiece>(waiting.front());
    ASSERT_TRUE(metadata);
    EXPECT_TRUE(metadata->m_groupEnd);
    EXPECT_EQ(metadata->m_sequenceId, 1u);
    EXPECT_TRUE(manager.GetReadyPieces().empty());
    // A single read was enough to find the file empty, and ProcessAction added none.
    EXPECT_EQ(tree.reads, 1u);
}

// Sets the flag between SetAction and ProcessAction, so the metadata exists but the reader has not
// been asked for a piece.
TEST(PieceManager, ACancelledJobStopsWithinOnePiece)
{
    Tree tree;
    std::atomic<bool> cancelled(false);
    YPieceManager manager(1u << 30, "bs1", [&] { return cancelled.load(); });
    manager.SetAction(tree.Include(tree.Make("big", 8 * 4096), 1, Corvane::File::FILE_STATUS_NEW));
    // Taken after SetAction, so reads made while preparing the metadata do not count.
    const unsigned int readsBefore = tree.reads;
    cancelled = true;
    Corvane::Pieces::GetNextPieceStats stats;
    bool fatal = false;
    // The inner handler notes the concrete type and rethrows, so that the outer helper can still
    // examine code, text and function.
    const ZynTest::CaughtError e = ZynTest::ExpectYError([&] {
        try
        {
            manager.ProcessAction(stats);
        }
        catch (const Backup::YFatalError&)
        {
            fatal = true;
            throw;
        }
    });
    EXPECT_TRUE(fatal);
    EXPECT_EQ(e.code, 514u);
    EXPECT_EQ(e.info, "Aborting stream_pieces_get (in read pieces) due to job cancellation.");
    EXPECT_EQ(e.function, "ReadPieces");
    EXPECT_EQ(tree.reads, readsBefore);
    // The action stays for the caller to abort.
    EXPECT_EQ(manager.GetGroupIdForCurrentAction(), 1u);
    Zyn::Exception::YError error(510, 5, Zyn::Exception::EXCEPTION_TYPE_ERRNO, "read failed", 1,
                                 "f", "g");
    // The job path is passed as a copy, so clearing the action inside the call does not affect it.
    manager.AbortActionWithFileError(manager.GetJobPathForCurrentAction(), error, "backupstream");
    EXPECT_EQ(manager.GetGroupIdForCurrentAction(), 0u);
    // The metadata queued before the cancellation survives. The error follows as sequence 2, since
    // the cancelled read took no number, and as subgroup 2 of the same group.
    ExpectPieces(Ready(manager), {{"group_metadata", 1, 1, 1}, {"file_error", 2, 1, 2}});
}

// Runs the four kinds of action that make one piece through the same manager, then two types that
// SetAction refuses.
TEST(PieceManager, OnePieceActionsAndRefusedTypes)
{
    Tree tree;
    YPieceManager manager(1u << 20, "bs1", boost::function<bool()>());
    Corvane::Pieces::GetNextPieceStats stats;
    const Zyn::File::YPath path(tree.dir / "x");
    const Zyn::Exception::YError error(510, 13, Zyn::Exception::EXCEPTION_TYPE_ERRNO, "denied", 1,
                                       "f", "g");
    // What each action should give: the piece type, the result of ProcessAction and the queue that
    // holds the piece.
    struct Row
    {
        YFileAction action;
        const char* type;
        int result;
        bool waiting;
    };
    std::vector<Row> rows;
    rows.push_back({YFileAction::Exclude(path, false, "filemgr"), "exclude", 0, false});
    rows.push_back(
        {YFileAction::FileError(path, false, error, "objectbase"), "file_error", 0, false});
    rows.push_back({YFileAction::EnumError(path, error, "filemgr"), "enum_error", 0, false});
    // A remove differs from the others in all three ways: result 1, waiting queue and an action
    // that stays current.
    rows.push_back({YFileAction::Remove(path, false, 99, "removemgr"), "remove", 1, true});
    unsigned int groupId = 10;
    for (Row& row : rows)
    {
        SCOPED_TRACE(row.type);
        row.action.m_jobPath = PieceTest::JobPathOf(path, false);
        // A new group for each row, 11 to 14, so a piece left over from an earlier row would show.
        row.action.m_groupId = ++groupId;
        manager.SetAction(std::move(row.action));
        EXPECT_EQ(manager.ProcessAction(stats), row.result);
        // Tells a cleared action, with group 0, from a remove that is still current.
        EXPECT_EQ(manager.GetGroupIdForCurrentAction(), row.waiting ? groupId : 0u);
        const std::vector<Seen> ready = Ready(manager);
        const std::vector<Seen> waiting = Waiting(manager);
        // Taken over both queues, so a piece must not turn up in the two at once.
        ASSERT_EQ(ready.size() + waiting.size(), 1u);
        const Seen& seen = row.waiting ? waiting[0] : ready[0];
        EXPECT_EQ(seen.type, row.type);
        EXPECT_EQ(seen.group, groupId);
        EXPECT_EQ(seen.subgroup, 1u);
    }

    // The number in the text is the enum value of the refused type.
    const ZynTest::CaughtError set =
        ZynTest::ExpectYError([&] { manager.SetAction(YFileAction::NoMoreFiles("objectbase")); });
    EXPECT_EQ(set.code, 212u);
    EXPECT_EQ(set.info, "SetAction called for unrecognized file action: 1");
    // A refused action remains current but does not block the manager; the next valid one replaces
    // it.
    manager.SetAction(YFileAction::Exclude(path, false, "filemgr"));
    EXPECT_EQ(manager.ProcessAction(stats), 0);
    const ZynTest::CaughtError flush =
        ZynTest::ExpectYError([&] { manager.SetAction(YFileAction::FlushReply("x")); });
    EXPECT_EQ(flush.info, "SetAction called for unrecognized file action: 2");
    // Works on the action just refused: SetAction made it current before throwing, so
    // ProcessAction meets the same type 2 and raises its own error.
    const ZynTest::CaughtError process =
        ZynTest::ExpectYError([&] { manager.ProcessAction(stats); });
    EXPECT_EQ(process.code, 212u);
    EXPECT_EQ(process.info, "Trying to process unrecognized file action: 2");
}

// The status is checked while the group is opened, so the error comes from SetAction and not from
// ProcessAction.
TEST(PieceManager, AStatusThatAMetadataPieceMayNotCarryIsRefused)
{
    Tree tree;
    YPieceManager manager(1u << 20, "bs1", boost::function<bool()>());
    const ZynTest::CaughtError e = ZynTest::ExpectYError([&] {
        manager.SetAction(tree.Include(tree.Make("f", 3), 1, Corvane::File::FILE_STATUS_UNKNOWN));
    });
    EXPECT_EQ(e.code, 58u);
    EXPECT_EQ(e.info, "Invalid fileStatus value: unknown");
    // The check runs before the metadata is queued, so nothing of the refused item can reach a
    // reply.
    EXPECT_FALSE(manager.HasReadyPieces());
}
} // namespace
