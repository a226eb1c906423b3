// Piece writer: the writes, the finishing call and the scope's one run for
// each sequence of pieces, the refused pieces and their texts, the hash and
// size checks, and failures of the file I/O.
#include "Corvane/Pieces/Unix/YPieceWriter.h"
#include "Corvane/Pieces/tests/PieceTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Corvane/Pieces/Pieces.h"
#include "Zyn/Crypto/YQovHasher.h"
#include "ZynTest/ExpectYError.h"

namespace
{
using PieceTest::HashOf;
using namespace Corvane::Pieces;

// What the writer did to its file I/O.
struct Record
{
    // Holds one entry for each successful Write, zero-length ones included, so a test can check
    // where the pieces were split as well as their bytes.
    std::vector<std::string> writes;
    unsigned int finishes = 0;
    // Set when the file I/O object dies, which tells a released file I/O from one the writer still
    // holds.
    bool destroyed = false;
    unsigned int scopeRuns = 0;
    // A test sets the two failure flags itself; they stay in force for each later call.
    bool failWrite = false;
    bool failFinish = false;
};

// A file I/O that keeps no results of its own. The writer owns and destroys it, so what a test
// needs to see afterwards goes into the Record outside, which has to outlive it.
class YRecordingIo : public Backup::File::IFileIo
{
public:
    explicit YRecordingIo(Record& record)
        : m_record(record)
    {
    }
    ~YRecordingIo() override { m_record.destroyed = true; }
    unsigned int Read(void*, unsigned int) override { return 0; }
    void Write(const void* data, unsigned int size) override
    {
        // Throws before anything is recorded, so a failed write leaves `writes` as it was.
        if (m_record.failWrite)
            throw Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, 15, 28, __LINE__,
                                             "test", "Write", "No space left on device");
        // Built from pointer and size, not as a C string, because the large test pieces contain
        // zero bytes.
        m_record.writes.emplace_back(static_cast<const char*>(data), size);
    }
    void Finish() override
    {
        // Counted before the throw, so a finish that fails still counts as one call.
        ++m_record.finishes;
        if (m_record.failFinish)
            throw Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, 15, 5, __LINE__,
                                             "test", "Finish", "Input/output error");
    }

private:
    Record& m_record;
};

// Both the file I/O and the scope's function refer to `record`, so the record must be declared
// before the writer and die after it. With `withIo` false the writer gets a null file I/O.
std::unique_ptr<YPieceWriter> MakeWriter(Record& record, bool withIo)
{
    std::unique_ptr<Backup::File::IFileIo> io;
    if (withIo)
        io.reset(new YRecordingIo(record));
    return std::unique_ptr<YPieceWriter>(
        new YPieceWriter(std::move(io), Zyn::Util::YScope([&record] { ++record.scopeRuns; })));
}

// The data type is fixed and the stream type varies. A stream type other than 0 is what the
// refusal cases use.
YStreamBeginPiece Begin(unsigned int streamType = 0)
{
    return YStreamBeginPiece(1, 1, 0, ZEF_DATA_TYPE_FILE_DATA, streamType, "", 0);
}

// The hash is taken from `bytes`, not from the heap. A test that changes m_data afterwards
// therefore has a piece whose hash no longer fits.
YDataPiece Data(const std::string& bytes, unsigned int streamType = 0)
{
    Zyn::Memory::YHeap<unsigned char> heap(bytes.size());
    // An empty piece skips the copy, since memcpy must not be given a null pointer even for zero
    // bytes.
    if (!bytes.empty())
        std::memcpy(heap.Cast<unsigned char>(), bytes.data(), bytes.size());
    return YDataPiece(2, 1, 0, ZEF_DATA_TYPE_FILE_DATA, streamType, HashOf(bytes), std::move(heap));
}

// The end piece of a stream whose bytes were `whole`.
YStreamEndPiece End(unsigned long long size, bool groupEnd = true, unsigned int streamType = 0,
                    const std::string& whole = std::string())
{
    // `size` and `whole` are independent, so a test can make just one of them wrong. End(0)
    // describes an empty stream correctly: no bytes, and the hash of no bytes.
    return YStreamEndPiece(3, 1, 0, ZEF_DATA_TYPE_FILE_DATA, streamType, HashOf(whole), size,
                           groupEnd);
}

// Follows a whole stream through one writer: begin, three data pieces, end, then pieces that come
// too late. The counts are checked again once the writer is gone, to show that its destructor adds
// neither a finish nor a scope run.
TEST(PieceWriter, WritesEachDataPieceInOrderAndFinishesOnceAtTheEnd)
{
    Record record;
    {
        auto writer = MakeWriter(record, true);
        auto begin = Begin();
        writer->StreamBeginPiece(begin);
        // The empty piece in the middle is valid and must still lead to a write of its own, with
        // no bytes.
        for (const char* bytes : {"abcd", "", "efghijk"})
        {
            auto data = Data(bytes);
            writer->DataPiece(data);
        }
        // 4 + 0 + 7 bytes make 11, and the hash covers the three pieces joined in order.
        auto end = End(11, true, 0, "abcdefghijk");
        writer->StreamEndPiece(end);
        EXPECT_EQ(writer->GetState(), YPieceWriter::ENDED);
        // A successful end gives up the file I/O and runs the scope at once, while the writer is
        // still alive.
        EXPECT_FALSE(writer->HasFileIo());
        EXPECT_TRUE(record.destroyed);
        EXPECT_EQ(record.scopeRuns, 1u);

        // After the end: begin and data ignored, another valid end changes nothing.
        writer->StreamBeginPiece(begin);
        auto more = Data("zz");
        writer->DataPiece(more);
        writer->StreamEndPiece(end);
    }
    EXPECT_EQ(record.writes, (std::vector<std::string>{"abcd", "", "efghijk"}));
    EXPECT_EQ(record.finishes, 1u);
    EXPECT_EQ(record.scopeRuns, 1u);
}

// Gives each refused piece to a fresh writer. The error must have the right code and text, and the
// state, the file I/O and the scope must be untouched.
TEST(PieceWriter, RefusedPiecesLeaveTheWriterAsItWas)
{
    const char* const kNotBegun = "Unexpected stream end piece";
    const std::string kGroupEnd = "Group end must be set for unix file stream since there is only "
                                  "one  stream in unix files.";
    struct Case
    {
        const char* name;
        // Also the state expected after the refusal, since the numbers 0 and 1 are compared with
        // GetState().
        unsigned int stateBefore; // pieces given first: 0 none, 1 begin
        std::function<void(YPieceWriter&)> call;
        unsigned int code;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"second begin", 1,
         [](YPieceWriter& w) {
             auto p = Begin();
             w.StreamBeginPiece(p);
         },
         58, "Unexpected stream begin piece"},
        {"data before begin", 0,
         [](YPieceWriter& w) {
             auto p = Data("x");
             w.DataPiece(p);
         },
         58, "Unexpected data piece"},
        {"end before begin", 0,
         [](YPieceWriter& w) {
             auto p = End(0);
             w.StreamEndPiece(p);
         },
         58, kNotBegun},
        {"begin of stream type 1", 0,
         [](YPieceWriter& w) {
             auto p = Begin(1);
             w.StreamBeginPiece(p);
         },
         58,
         "Begin piece has invalid DataType and Stream type for unix restore: DataType: 5 "
         "StreamType: 1"},
        {"data of stream type 2", 1,
         [](YPieceWriter& w) {
             auto p = Data("x", 2);
             w.DataPiece(p);
         },
         58,
         "Data piece has invalid DataType and Stream type for unix restore: DataType: 5 "
         "StreamType: 2"},
        {"end without group end", 1,
         [](YPieceWriter& w) {
             // Size 0 and the empty hash fit a stream without data, so the missing group end is
             // the one thing wrong.
             auto p = End(0, false);
             w.StreamEndPiece(p);
         },
         58, kGroupEnd},
        {"end of stream type 3", 1,
         [](YPieceWriter& w) {
             auto p = End(0, true, 3);
             w.StreamEndPiece(p);
         },
         58,
         "End piece has invalid DataType and Stream type for unix restore: DataType: 5 "
         "StreamType: 3"},
        {"data whose bytes differ from its hash", 1,
         [](YPieceWriter& w) {
             auto p = Data("right");
             // The hash still belongs to "right" while the data now reads "wight".
             p.m_data.Cast<unsigned char>()[0] = 'w';
             w.DataPiece(p);
         },
         32, "Data piece does not match its hash"},
        {"end whose size differs from the bytes written", 1,
         [](YPieceWriter& w) {
             // The hash of no bytes is correct here, which leaves the size, 5 against 0, as the
             // reason for the refusal.
             auto p = End(5);
             w.StreamEndPiece(p);
         },
         32, "Stream end piece gives 5 bytes where 0 were written"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Record record;
        {
            auto writer = MakeWriter(record, true);
            if (c.stateBefore == 1)
            {
                auto begin = Begin();
                writer->StreamBeginPiece(begin);
            }
            const auto caught = ZynTest::CatchYError([&] { c.call(*writer); });
            // Stops the test when nothing was raised, because the fields read below would then
            // mean nothing.
            ASSERT_TRUE(caught.raised);
            EXPECT_EQ(caught.code, c.code);
            EXPECT_EQ(caught.mask, 510u);
            EXPECT_EQ(caught.file, "Corvane/Pieces/Unix/YPieceWriter");
            // Compares just the start of the info, so it may go on after the expected text. On a
            // mismatch the whole info is printed.
            EXPECT_EQ(caught.info.compare(0, c.text.size(), c.text), 0) << caught.info;
            EXPECT_EQ(writer->GetState(), c.stateBefore);
            EXPECT_TRUE(writer->HasFileIo());
            EXPECT_TRUE(record.writes.empty());
            EXPECT_EQ(record.scopeRuns, 0u);
        }
        // Destroyed without finishing: the file I/O is dropped, the scope runs once.
        EXPECT_EQ(record.finishes, 0u);
        EXPECT_TRUE(record.destroyed);
        EXPECT_EQ(record.scopeRuns, 1u);
    }
}

// With no file I/O the writer accepts begin and data pieces that it would otherwise refuse for
// their order or stream type. Data hashes, the group end and the whole stream's hash still count.
TEST(PieceWriter, WithoutFileIoOnlyTheEndPieceCounts)
{
    Record record;
    auto writer = MakeWriter(record, false);
    // Stream type 7 and the second begin would each fail with code 58 if there were a file I/O.
    auto begin = Begin(7);
    writer->StreamBeginPiece(begin);
    writer->StreamBeginPiece(begin);
    auto data = Data("dropped", 9);
    writer->DataPiece(data);
    // Bytes that do not match their hash fail even when they are dropped.
    data.m_data.Cast<unsigned char>()[0] = 'D';
    EXPECT_EQ(ZynTest::CatchYError([&] { writer->DataPiece(data); }).code, 32u);
    // Refused for its group end, and the writer must still accept the proper end piece afterwards.
    auto noGroupEnd = End(0, false);
    EXPECT_EQ(ZynTest::CatchYError([&] { writer->StreamEndPiece(noGroupEnd); }).code, 58u);
    EXPECT_EQ(record.scopeRuns, 0u);
    // The size is not checked when nothing is written; the bytes that were
    // checked still make the whole stream's hash, which a refused piece
    // leaves as it was.
    auto end = End(123, true, 0, "dropped");
    // The piece says 123 bytes where 7 were given, and it passes. The second call finds the stream
    // ended and must not run the scope again.
    writer->StreamEndPiece(end);
    writer->StreamEndPiece(end);
    EXPECT_EQ(writer->GetState(), YPieceWriter::ENDED);
    EXPECT_EQ(record.scopeRuns, 1u);
    writer.reset();
    EXPECT_EQ(record.scopeRuns, 1u);
}

// The scope has to run even if no piece ever came, with or without a file I/O, while finishing is
// left to an end piece.
TEST(PieceWriter, AWriterDroppedAtOnceRunsItsScopeOnceAndWritesNothing)
{
    for (bool withIo : {false, true})
    {
        Record record;
        MakeWriter(record, withIo).reset();
        EXPECT_TRUE(record.writes.empty());
        EXPECT_EQ(record.finishes, 0u);
        EXPECT_EQ(record.scopeRuns, 1u);
    }
}

// Errors from the file I/O must come out of the writer with their own codes, 28 for the write and
// 5 for the finish, rather than being replaced by one of the writer's.
TEST(PieceWriter, FailedWritesAndFinishesReachTheCaller)
{
    {
        Record record;
        record.failWrite = true;
        auto writer = MakeWriter(record, true);
        auto begin = Begin();
        writer->StreamBeginPiece(begin);
        auto data = Data("abc");
        EXPECT_EQ(ZynTest::CatchYError([&] { writer->DataPiece(data); }).code, 28u);
        // The bytes never reached the file, so the end piece's size no longer matches.
        auto end = End(3);
        EXPECT_EQ(ZynTest::CatchYError([&] { writer->StreamEndPiece(end); }).code, 32u);
    }
    {
        Record record;
        record.failFinish = true;
        auto writer = MakeWriter(record, true);
        auto begin = Begin();
        writer->StreamBeginPiece(begin);
        // An end that fits the empty stream passes the checks, so Finish() is reached and is what
        // fails.
        auto end = End(0);
        EXPECT_EQ(ZynTest::CatchYError([&] { writer->StreamEndPiece(end); }).code, 5u);
        // The stream has ended, the file I/O is still held and the scope not released.
        EXPECT_EQ(writer->GetState(), YPieceWriter::ENDED);
        EXPECT_TRUE(writer->HasFileIo());
        EXPECT_EQ(record.scopeRuns, 0u);
        // After a failed finish a repeated end piece is refused, whereas after a successful one it
        // is ignored. Finish() is not tried a second time.
        EXPECT_EQ(ZynTest::CatchYError([&] { writer->StreamEndPiece(end); }).info,
                  "Unexpected stream end piece");
        writer.reset();
        // Still 1, the failed call: destroying the writer does not finish the file again. The
        // scope, held back until now, runs here.
        EXPECT_EQ(record.finishes, 1u);
        EXPECT_EQ(record.scopeRuns, 1u);
    }
}
} // namespace

namespace
{
TEST(PieceWriter, LargePiecesAreCheckedAsSmallOnesAre)
{
    // Around the size from which the two digests are made at once; a
    // changed byte at either end of a piece is found, and nothing of it is
    // written.
    std::string bytes(300 * 1024, '\0');
    // i * 131 alone repeats every 256 bytes in a char. The i / 977 term shifts the pattern by one
    // every 977 bytes, so blocks at different places differ.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 131 + i / 977);
    // One byte below 128 KiB, exactly 128 KiB, and 300 KiB.
    for (std::size_t size : {std::size_t(128 * 1024 - 1), std::size_t(128 * 1024), bytes.size()})
    {
        const std::string piece = bytes.substr(0, size);
        SCOPED_TRACE(size);
        {
            Record record;
            auto writer = MakeWriter(record, true);
            auto begin = Begin();
            writer->StreamBeginPiece(begin);
            auto data = Data(piece);
            writer->DataPiece(data);
            // A large piece must reach the file in a single write. The check is fatal because
            // writes[0] is read next.
            ASSERT_EQ(record.writes.size(), 1u);
            // Compared inside EXPECT_TRUE so that a failure does not print hundreds of kilobytes.
            EXPECT_TRUE(record.writes[0] == piece);
        }
        for (std::size_t at : {std::size_t(0), size - 1})
        {
            Record record;
            auto writer = MakeWriter(record, true);
            auto begin = Begin();
            writer->StreamBeginPiece(begin);
            auto data = Data(piece);
            // XOR with a non-zero value changes the byte whatever it held, so the damage is
            // certain.
            data.m_data.Cast<unsigned char>()[at] ^= 0x40;
            EXPECT_EQ(ZynTest::CatchYError([&] { writer->DataPiece(data); }).code, 32u) << at;
            EXPECT_TRUE(record.writes.empty());
        }
    }
}
} // namespace

namespace
{
// A stream of large pieces: each piece's digests are checked as it comes and
// the whole stream's are made beside them from the pieces that check out. In
// order it is whole; two pieces swapped fail at the end; a damaged piece
// fails alone and the stream goes on as if it had not come; a writer
// dropped midway ends cleanly.
TEST(PieceWriter, AStreamOfLargePiecesIsCheckedPieceByPieceAndWhole)
{
    std::vector<std::string> pieces;
    for (unsigned int p = 0; p < 4; ++p)
    {
        // The lengths run from 204800 to 204803 and p * 7 shifts the contents, so no two pieces
        // are alike and swapping them changes the stream. Together they have 819206 bytes.
        std::string bytes(200 * 1024 + p, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>(i * 131 + i / 977 + p * 7);
        pieces.push_back(bytes);
    }
    const std::string whole = pieces[0] + pieces[1] + pieces[2] + pieces[3];
    struct Case
    {
        const char* name;
        bool withIo;
        std::vector<unsigned int> order;
        int damaged; // index into order, or -1
        // 0 means that the end piece is accepted.
        unsigned int endCode;
    };
    // A swap keeps the total at 819206 bytes and each piece passes its own check, so just the hash
    // of the whole stream can reveal it. In the damaged rows index 2 is the first sending of piece
    // 2, and index 3 sends it again intact.
    const std::vector<Case> cases = {
        {"in order", true, {0, 1, 2, 3}, -1, 0},
        {"in order, dropped", false, {0, 1, 2, 3}, -1, 0},
        {"swapped", true, {0, 2, 1, 3}, -1, 32},
        {"swapped, dropped", false, {0, 1, 3, 2}, -1, 32},
        {"damaged, then sent again", true, {0, 1, 2, 2, 3}, 2, 0},
        {"damaged, dropped, then sent again", false, {0, 1, 2, 2, 3}, 2, 0},
    };
    for (const Case& row : cases)
    {
        SCOPED_TRACE(row.name);
        Record record;
        auto writer = MakeWriter(record, row.withIo);
        auto begin = Begin();
        writer->StreamBeginPiece(begin);
        for (std::size_t i = 0; i < row.order.size(); ++i)
        {
            auto data = Data(pieces[row.order[i]]);
            if (static_cast<int>(i) == row.damaged)
            {
                // Changes the copy in `data`; the original in `pieces` stays good for the second
                // sending.
                data.m_data.Cast<unsigned char>()[1000] ^= 0x40;
                EXPECT_EQ(ZynTest::CatchYError([&] { writer->DataPiece(data); }).code, 32u);
            }
            else
                writer->DataPiece(data);
        }
        // Gives the size and hash of the stream in its right order, whatever order was sent.
        auto end = End(whole.size(), true, 0, whole);
        if (row.endCode == 0)
        {
            writer->StreamEndPiece(end);
            EXPECT_EQ(record.scopeRuns, 1u);
            std::string written;
            for (const std::string& bytes : record.writes)
                written += bytes;
            // Without a file I/O there are no writes, so the joined text must be empty.
            EXPECT_TRUE(written == (row.withIo ? whole : std::string()));
            EXPECT_EQ(record.finishes, row.withIo ? 1u : 0u);
        }
        else
        {
            EXPECT_EQ(ZynTest::CatchYError([&] { writer->StreamEndPiece(end); }).code, row.endCode);
            // The swapped pieces may already have been written, but a stream that fails its last
            // check must not be finished.
            EXPECT_EQ(record.finishes, 0u);
        }
    }
    // Dropped before the end piece.
    Record record;
    auto writer = MakeWriter(record, true);
    auto begin = Begin();
    writer->StreamBeginPiece(begin);
    for (const std::string& bytes : pieces)
    {
        auto data = Data(bytes);
        writer->DataPiece(data);
    }
    // All four pieces were accepted but no end piece came, so the file must not be finished, and
    // the scope still runs.
    writer.reset();
    EXPECT_EQ(record.finishes, 0u);
    EXPECT_EQ(record.scopeRuns, 1u);
}
} // namespace
