// Piece reader: pieces, read calls (counted at the file I/O), data and hashes
// of real files against cmp and hashlib; a file fed through a pipe, a file
// that grows while it is read, and the refused piece size.
#include "Corvane/Pieces/Unix/YPieceReader.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/pointer_cast.hpp>

#include "Corvane/Pieces/Pieces.h"
#include "Corvane/Pieces/tests/PieceTestSupport.h"
#include "Zyn/Util/Util.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"

namespace
{
using namespace Corvane::Pieces;

// Counts the reads of the file I/O it wraps and runs a hook before each.
class YCountingIo : public Backup::File::IFileIo
{
public:
    // reads is held by reference and must outlive this object; the tests declare it before the
    // reader that ends up owning the wrapper.
    YCountingIo(std::unique_ptr<Backup::File::IFileIo> inner, std::atomic<unsigned int>& reads)
        : m_inner(std::move(inner))
        , m_reads(reads)
    {
    }
    unsigned int Read(void* buffer, unsigned int size) override
    {
        // The hook gets the number of reads made so far, so 0 means it runs ahead of the first
        // one. It runs before the inner read, which therefore already sees what the hook did to
        // the file.
        if (m_beforeRead)
            m_beforeRead(m_reads.load());
        ++m_reads;
        return m_inner->Read(buffer, size);
    }
    void Write(const void* data, unsigned int size) override { m_inner->Write(data, size); }
    void Finish() override { m_inner->Finish(); }

    std::function<void(unsigned int)> m_beforeRead;

private:
    std::unique_ptr<Backup::File::IFileIo> m_inner;
    std::atomic<unsigned int>& m_reads;
};

// The read end of a pipe, read as the file I/O contract says: short only at
// the end.
class YPipeIo : public Backup::File::IFileIo
{
public:
    // Takes over fd and closes it in the destructor, so the caller must not close it as well.
    explicit YPipeIo(int fd)
        : m_fd(fd)
    {
    }
    ~YPipeIo() override { ::close(m_fd); }
    // A pipe hands over whatever has arrived, here often 100 bytes, so the loop goes on until size
    // is reached. Returning early would make YPieceReader take a short piece for the end of the
    // data.
    unsigned int Read(void* buffer, unsigned int size) override
    {
        unsigned int done = 0;
        while (done < size)
        {
            const ssize_t n = ::read(m_fd, static_cast<char*>(buffer) + done, size - done);
            if (n < 0 && errno == EINTR)
                continue;
            // A result of 0 means that the write end is closed and the pipe is drained; what was
            // gathered before it is still returned.
            if (n <= 0)
                break;
            done += static_cast<unsigned int>(n);
        }
        return done;
    }
    void Write(const void*, unsigned int) override {}
    void Finish() override {}

private:
    int m_fd;
};

struct Opened
{
    std::unique_ptr<YPieceReader> reader;
    // Borrowed from reader, which owns the wrapper: it dangles once reader is reset.
    YCountingIo* io = nullptr;
};

// The metadata is taken when the file is opened, so the recorded size is the one at this moment. A
// test that appends afterwards makes the file longer than its record.
Opened Open(const std::string& path, unsigned int pieceSize, std::atomic<unsigned int>& reads)
{
    PieceTest::Described described = PieceTest::Describe(path);
    auto file = std::make_unique<Backup::File::YFile>();
    file->Open(Backup::File::YFile::OPEN_MODE_BACKUP, Zyn::File::YPath(path),
               Backup::File::YFile::OPTION_BACKUP_SEMANTICS);
    auto counting = std::make_unique<YCountingIo>(std::move(file), reads);
    Opened opened;
    // The pointer has to be taken before the move below empties counting.
    opened.io = counting.get();
    opened.reader = std::make_unique<YPieceReader>(std::move(counting), described.metadata,
                                                   described.hash, pieceSize);
    return opened;
}

// Copies the bytes, so the text stays valid after the piece is changed or dropped.
std::string BytesOf(const YDataPiece& piece)
{
    return std::string(reinterpret_cast<const char*>(piece.m_data.Cast<unsigned char>()),
                       piece.m_data.Size());
}

// What one run of a reader gave. The entries of data follow the order of the data pieces within
// pieces, and end is the same object as the matching entry of pieces, null if no end piece came.
struct ReadAll
{
    boost::shared_ptr<YGroupMetadataPiece> metadata;
    std::vector<boost::shared_ptr<YPieceBase>> pieces; // after the metadata
    std::vector<std::string> data;
    boost::shared_ptr<YStreamEndPiece> end;
};

// Drives a reader in the order it requires: the metadata piece first, then GetNextPiece until it
// returns null.
ReadAll ReadEverything(IPieceReader& reader, GetNextPieceStats& stats)
{
    ReadAll all;
    all.metadata = boost::dynamic_pointer_cast<YGroupMetadataPiece>(reader.GetMetadataPiece("t"));
    while (boost::shared_ptr<YPieceBase> piece = reader.GetNextPiece(stats))
    {
        EXPECT_EQ(piece->m_sequenceId, 0u);
        EXPECT_EQ(piece->m_groupId, 0u);
        EXPECT_EQ(piece->m_subgroupId, 0u);
        all.pieces.push_back(piece);
        if (auto data = boost::dynamic_pointer_cast<YDataPiece>(piece))
            all.data.push_back(BytesOf(*data));
        if (auto end = boost::dynamic_pointer_cast<YStreamEndPiece>(piece))
            all.end = end;
    }
    // A finished reader must keep returning null rather than raise or start over.
    EXPECT_FALSE(reader.GetNextPiece(stats));
    EXPECT_FALSE(reader.GetNextPiece(stats));
    return all;
}

// Repeatable pseudo-random bytes: the same size and seed give the same text, so a failure can be
// reproduced. Size 0 gives an empty string.
std::string Pattern(unsigned long long size, unsigned int seed)
{
    std::string text(size, '\0');
    unsigned int x = seed * 2654435761u + 1;
    for (char& c : text)
    {
        x = x * 1103515245u + 12345u;
        // The byte comes from bits 16 to 23 because the low bits of such a generator repeat after
        // a few steps.
        c = static_cast<char>(x >> 16);
    }
    return text;
}

// Prints one line per piece and then one for the whole file, each the MD5 hex digits followed by
// the SHA-1 ones. A file of 3 * P + 5 bytes gives five lines: four pieces and the total.
const char kPieceHashes[] = R"(
import hashlib, sys
path, size = sys.argv[1], int(sys.argv[2])
data = open(path, "rb").read()
def h(b): return hashlib.md5(b).hexdigest() + hashlib.sha1(b).hexdigest()
for i in range(0, len(data), size): print(h(data[i:i + size]))
print(h(data))
)";

// The sizes sit on both sides of the piece boundary, where the number of pieces and the number of
// reads change. Neither file grows here, so the one extra byte the reader may ask for does not
// arrive and adds no read.
TEST(PieceReader, PiecesReadsDataAndHashesOfFilesAroundThePieceSize)
{
    ZynTest::TempDir dir;
    for (unsigned int P : {4096u, 1048576u})
    {
        for (unsigned long long size : {0ull, 1ull, P - 1ull, 1ull * P, P + 1ull, 3ull * P + 5})
        {
            SCOPED_TRACE("P " + std::to_string(P) + " size " + std::to_string(size));
            const std::string path = dir / ("f" + std::to_string(size));
            ZynTest::WriteFile(path, Pattern(size, static_cast<unsigned int>(size)));
            std::atomic<unsigned int> reads(0);
            Opened opened = Open(path, P, reads);
            EXPECT_EQ(opened.reader->GetPieceSize(), P);
            GetNextPieceStats stats;
            // The counter is static and carries over from earlier rounds of the loops, so only the
            // difference belongs to this file.
            const unsigned long long hashedBefore = IPieceReader::GetHashedByteCount();
            ReadAll all = ReadEverything(*opened.reader, stats);
            ASSERT_TRUE(all.metadata);
            EXPECT_EQ(all.metadata->m_groupEnd, size == 0);
            EXPECT_EQ(all.metadata->m_databaseId, 0u);
            EXPECT_EQ(all.metadata->m_fileStatus, Corvane::File::FILE_STATUS_UNKNOWN);
            EXPECT_EQ(std::string(all.metadata->m_sourceTag), "t");
            // Rounded up: P + 1 bytes make two pieces, and 0 bytes make none.
            const unsigned long long pieces = (size + P - 1) / P;
            unsigned int expectedReads = 1;
            // A size that is a multiple of P needs one more read, which returns 0, to find the
            // end. Otherwise the short last piece ends the data, so P + 1 bytes take two reads. A
            // lone short piece still takes two, because the reader does not let its first read end
            // the data.
            if (size != 0)
                expectedReads = size % P == 0 ? pieces + 1 : (pieces == 1 ? 2 : pieces);
            EXPECT_EQ(reads.load(), expectedReads);
            if (size == 0)
            {
                // The metadata piece has closed the group, so there is neither a begin nor an end
                // piece to look at.
                EXPECT_TRUE(all.pieces.empty());
                continue;
            }
            // The two on top of the data pieces are the begin and the end piece.
            ASSERT_EQ(all.pieces.size(), pieces + 2);
            auto begin = boost::dynamic_pointer_cast<YStreamBeginPiece>(all.pieces.front());
            ASSERT_TRUE(begin);
            EXPECT_EQ(std::string(begin->m_streamName), "");
            EXPECT_EQ(begin->m_streamSize, 0u);
            ASSERT_TRUE(all.end);
            EXPECT_EQ(all.end, all.pieces.back());
            EXPECT_EQ(all.end->m_size, size);
            EXPECT_TRUE(all.end->m_groupEnd);
            ASSERT_EQ(all.data.size(), pieces);
            std::string joined;
            for (unsigned int index = 0; index < all.data.size(); ++index)
            {
                const std::string& data = all.data[index];
                // Only the last piece may be short: for 3 * P + 5 bytes the pieces are P, P, P and
                // 5.
                EXPECT_EQ(data.size(), index + 1 < pieces ? P : size - (pieces - 1) * P);
                joined += data;
            }
            for (const auto& piece : all.pieces)
            {
                auto stream = boost::dynamic_pointer_cast<YStreamPieceBase>(piece);
                ASSERT_TRUE(stream);
                EXPECT_EQ(stream->m_dataType, ZEF_DATA_TYPE_FILE_DATA);
                EXPECT_EQ(stream->m_streamType, 0u);
            }
            const std::string copy = dir / "joined";
            ZynTest::WriteFile(copy, joined);
            EXPECT_EQ(ZynTest::RunProgram({"cmp", "-s", path, copy}).exitStatus, 0);
            const std::vector<std::string> hashes =
                ZynTest::Lines(ZynTest::RunPython(kPieceHashes, "", {path, std::to_string(P)}));
            // This guards the indexing below: a script that failed would give too few lines.
            ASSERT_EQ(hashes.size(), pieces + 1);
            unsigned int dataIndex = 0;
            for (const auto& piece : all.pieces)
            {
                if (auto data = boost::dynamic_pointer_cast<YDataPiece>(piece))
                {
                    // The index moves on data pieces alone, so the begin and end pieces do not
                    // shift the match with the script's lines.
                    EXPECT_EQ(std::string(data->Hash()), hashes[dataIndex++]);
                }
            }
            EXPECT_EQ(std::string(all.end->Hash()), hashes.back());
            const unsigned long long hashed = IPieceReader::GetHashedByteCount() - hashedBefore;
            if (pieces == 1)
            {
                // One piece: hashed once for both hashes.
                EXPECT_EQ(std::string(all.end->Hash()), hashes[0]);
                EXPECT_EQ(hashed, size);
            }
            else
            {
                // The first piece is hashed once for both digests and each later byte twice. For P
                // + 1 bytes that is P + 2: P for the first piece and 1 + 1 for the last byte.
                EXPECT_EQ(hashed, 2 * size - P);
                EXPECT_GT(stats.pieceHashStream.AsNanoseconds(), 0u);
            }
            EXPECT_GT(stats.pieceFileRead.AsNanoseconds(), 0u);
            // The reads timed here happen inside GetNextPiece, so they are part of its total. The
            // read made by GetMetadataPiece is in neither figure.
            EXPECT_GE(stats.pieceTotal.AsNanoseconds(), stats.pieceFileRead.AsNanoseconds());
        }
    }
}

// The metadata describes an empty file, so the recorded size is 0 and each piece starts as a
// one-byte read that is then filled up. The 12295 bytes must come out as three pieces of 4096 and
// one of 7, whatever the record says.
TEST(PieceReader, APipeFedAFewBytesAtATimeYieldsItsWholeContent)
{
    ZynTest::TempDir dir;
    ZynTest::WriteFile(dir / "empty", "");
    const PieceTest::Described described = PieceTest::Describe(dir / "empty");
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const std::string content = Pattern(3 * 4096 + 7, 9);
    // Closing the write end when the loop is over is what lets the reader see the end; with it
    // still open the last read would block. The final chunk is 95 bytes, as substr stops at the
    // end of the text.
    std::thread writer([&] {
        for (std::string::size_type at = 0; at < content.size(); at += 100)
        {
            const std::string chunk = content.substr(at, 100);
            EXPECT_EQ(::write(fds[1], chunk.data(), chunk.size()),
                      static_cast<ssize_t>(chunk.size()));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ::close(fds[1]);
    });
    YPieceReader reader(std::make_unique<YPipeIo>(fds[0]), described.metadata, described.hash,
                        4096);
    GetNextPieceStats stats;
    ReadAll all = ReadEverything(reader, stats);
    // The reader can finish only after the write end is closed, so the thread has little left to
    // do here.
    writer.join();
    std::string joined;
    for (const std::string& data : all.data)
    {
        EXPECT_LE(data.size(), 4096u);
        joined += data;
    }
    EXPECT_TRUE(joined == content);
    ASSERT_TRUE(all.end);
    EXPECT_EQ(all.end->m_size, content.size());
    EXPECT_EQ(std::string(all.end->Hash()), std::string(PieceTest::QovHashText(content)));
}

// The file has 10 bytes on record and 8502 after the first growth. Read 0 asks for 11 and gets
// them, read 1 asks for the other 4085, and read 2 begins the second piece, where the file grows
// again.
TEST(PieceReader, AFileThatGrowsWhileItIsReadNeverGivesAPieceOverThePieceSize)
{
    ZynTest::TempDir dir;
    const std::string path = dir / "growing";
    std::string content = Pattern(10, 1);
    ZynTest::WriteFile(path, content);
    std::atomic<unsigned int> reads(0);
    Opened opened = Open(path, 4096, reads);
    // Recorded as 10 bytes; grows before the first read and again later.
    const std::string more = Pattern(2 * 4096 + 300, 2);
    // Setting the hook after Open is early enough, since the constructor reads nothing. A failed
    // ASSERT in here leaves only the lambda, and the test goes on.
    opened.io->m_beforeRead = [&](unsigned int before) {
        if (before == 0 || before == 2)
        {
            // A separate descriptor in append mode leaves the reader's own file position alone.
            const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
            ::close(fd);
            content += more;
        }
    };
    GetNextPieceStats stats;
    ReadAll all = ReadEverything(*opened.reader, stats);
    std::string joined;
    for (const std::string& data : all.data)
    {
        EXPECT_LE(data.size(), 4096u);
        joined += data;
    }
    EXPECT_EQ(all.data.front().size(), 4096u);
    // The data must be a prefix of what was written, with nothing skipped or repeated. The next
    // check asks for at least the first growth and leaves open how much of the second one is seen.
    EXPECT_TRUE(joined == content.substr(0, joined.size()));
    EXPECT_GE(joined.size(), 10u + more.size());
}

TEST(PieceReader, ImpossibleUsesAreRefused)
{
    ZynTest::TempDir dir;
    ZynTest::WriteFile(dir / "f", "abc");
    const PieceTest::Described described = PieceTest::Describe(dir / "f");
    // Opens the file anew on each call, because a reader takes over the file I/O it is given.
    auto file = [&] {
        auto opened = std::make_unique<Backup::File::YFile>();
        opened->Open(Backup::File::YFile::OPEN_MODE_BACKUP, Zyn::File::YPath(dir / "f"),
                     Backup::File::YFile::OPTION_BACKUP_SEMANTICS);
        return opened;
    };
    const ZynTest::CaughtError zero = ZynTest::ExpectYError(
        [&] { YPieceReader reader(file(), described.metadata, described.hash, 0); });
    EXPECT_EQ(zero.code, 58u);
    EXPECT_EQ(zero.mask, 510u);

    // GetMetadataPiece is left out here, so no piece is held. The first call still gives the begin
    // piece and moves to SENDING_DATA; the second finds the slot empty and raises.
    YPieceReader reader(file(), described.metadata, described.hash, 4096);
    GetNextPieceStats stats;
    auto first = reader.GetNextPiece(stats);
    ASSERT_TRUE(first);
    EXPECT_EQ(std::string(first->PieceType()), "begin");
    const ZynTest::CaughtError e = ZynTest::ExpectYError([&] { reader.GetNextPiece(stats); });
    EXPECT_EQ(e.code, 58u);
    EXPECT_EQ(e.info, "m_nextPieceToReturn is not set in SENDING_DATA state");
    EXPECT_EQ(e.function, "GetNextPiece");
    EXPECT_EQ(e.file, "Corvane/Pieces/Unix/YPieceReader");
}

// A read error reaches the caller and leaves the held piece held.
class YFailingIo : public Backup::File::IFileIo
{
public:
    // Only the second call fails. The others fill the whole buffer and no end ever comes, so a
    // test must stop asking by itself.
    unsigned int Read(void* buffer, unsigned int size) override
    {
        if (++m_calls == 2)
            throw Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_ERRNO, 510, 5, 1, "t",
                                             "Read", "disk went away");
        std::memset(buffer, 'x', size);
        return size;
    }
    void Write(const void*, unsigned int) override {}
    void Finish() override {}
    unsigned int m_calls = 0;
};

// The file on disk supplies just the metadata; the bytes come from YFailingIo. GetMetadataPiece
// makes read 1, the begin piece needs none, and the following call makes read 2, which throws
// before the held piece is handed out.
TEST(PieceReader, AReadErrorPropagatesAndKeepsTheHeldPiece)
{
    ZynTest::TempDir dir;
    ZynTest::WriteFile(dir / "f", Pattern(3 * 4096, 3));
    const PieceTest::Described described = PieceTest::Describe(dir / "f");
    YPieceReader reader(std::make_unique<YFailingIo>(), described.metadata, described.hash, 4096);
    GetNextPieceStats stats;
    EXPECT_FALSE(
        boost::dynamic_pointer_cast<YGroupMetadataPiece>(reader.GetMetadataPiece("t"))->m_groupEnd);
    EXPECT_EQ(std::string(reader.GetNextPiece(stats)->PieceType()), "begin");
    const ZynTest::CaughtError e = ZynTest::ExpectYError([&] { reader.GetNextPiece(stats); });
    EXPECT_EQ(e.info, "disk went away");
    // The next call hands out the held piece and reads again.
    EXPECT_EQ(std::string(reader.GetNextPiece(stats)->PieceType()), "data");
}
// Feeds pieces to UpdateHashes as a reader does and reads the stream digest.
class YFeedingReader : public IPieceReader
{
public:
    boost::shared_ptr<YPieceBase> GetMetadataPiece(Zyn::YString) override { return {}; }
    boost::shared_ptr<YPieceBase> GetNextPiece(GetNextPieceStats&) override { return {}; }
    unsigned int GetPieceSize() const override { return 1u << 20; }

    // Opens the base class's hashing to the tests, without a file or the piece states in between.
    void Feed(const Zyn::Memory::YHeap<unsigned char>& data, GetNextPieceStats& stats)
    {
        UpdateHashes(data, stats);
    }
    std::string StreamDigest(GetNextPieceStats& stats)
    {
        // Same order as in YPieceReader: stream hashing still under way has to be joined before
        // the digest is taken.
        JoinStreamHash(stats);
        return std::string(HashText(m_streamHasher.Finalize()));
    }
};

const char kFileHash[] = R"(
import hashlib, sys
data = open(sys.argv[1], "rb").read()
print(hashlib.md5(data).hexdigest() + hashlib.sha1(data).hexdigest())
)";

// Gives an empty string when the script printed nothing, so the comparison fails instead of
// indexing an empty list.
std::string PythonHash(const std::string& path)
{
    const std::vector<std::string> lines =
        ZynTest::Lines(ZynTest::RunPython(kFileHash, "", {path}));
    return lines.empty() ? std::string() : lines[0];
}

TEST(PieceReader, StreamDigestKeepsEachPieceAsGivenWhileItsBufferIsOverwrittenAndFreed)
{
    ZynTest::TempDir dir;
    // Straight through UpdateHashes: each buffer is scribbled over and freed
    // as soon as the call returns, while the stream hash of that piece may
    // still be running; the digest must still be that of the bytes as they
    // were given, in the order given.
    const std::vector<std::vector<unsigned long long>> streams = {
        {1u << 20, 1u << 20, 1u << 20, 1u << 20, 12345},
        {4096, 1u << 20, 7, 1u << 20, 3 << 18},
        {100, 200},
    };
    unsigned int seed = 40;
    for (const std::vector<unsigned long long>& sizes : streams)
    {
        SCOPED_TRACE("stream of " + std::to_string(sizes.size()) + " pieces");
        YFeedingReader reader;
        GetNextPieceStats stats;
        std::string given;
        for (unsigned long long size : sizes)
        {
            // A new seed for each piece gives each its own bytes, so pieces hashed in the wrong
            // order would change the digest.
            const std::string bytes = Pattern(size, ++seed);
            given += bytes;
            auto piece = std::make_unique<Zyn::Memory::YHeap<unsigned char>>(size);
            piece->Copy(0, reinterpret_cast<const unsigned char*>(bytes.data()), size);
            reader.Feed(*piece, stats);
            // If the stream hash still looked at the caller's buffer, it would now take in these
            // bytes or freed memory, and the digest would differ from the one computed from the
            // file.
            std::memset(piece->Cast<unsigned char>(), 0xEE, size);
            piece.reset();
        }
        const std::string path = dir / "given";
        ZynTest::WriteFile(path, given);
        EXPECT_EQ(reader.StreamDigest(stats), PythonHash(path));
        EXPECT_GT(stats.pieceHashStream.AsNanoseconds(), 0u);
    }

    // Through the file reader: every data piece is overwritten and dropped
    // as it comes, and a reader dropped halfway ends its hashing cleanly.
    const std::string path = dir / "file";
    // Five full pieces and one of 999 bytes, enough for the halfway case to stop with data still
    // unread.
    ZynTest::WriteFile(path, Pattern(5 * 1048576 + 999, 77));
    for (bool whole : {true, false})
    {
        SCOPED_TRACE(whole ? "whole file" : "dropped halfway");
        std::atomic<unsigned int> reads(0);
        Opened opened = Open(path, 1048576, reads);
        GetNextPieceStats stats;
        // The piece itself is not needed, but the call makes the first read, without which
        // GetNextPiece would raise after the begin piece.
        opened.reader->GetMetadataPiece("t");
        boost::shared_ptr<YStreamEndPiece> end;
        unsigned int dataPieces = 0;
        while (boost::shared_ptr<YPieceBase> piece = opened.reader->GetNextPiece(stats))
        {
            if (auto data = boost::dynamic_pointer_cast<YDataPiece>(piece))
            {
                // The piece after this one has already been read and is held by the reader, so
                // overwriting here must not reach it or the stream hash.
                std::memset(data->m_data.Cast<unsigned char>(), 0x11, data->m_data.Size());
                data->m_data.Resize(0);
                // Stops after the third of six data pieces, with the fourth held by the reader.
                if (!whole && ++dataPieces == 3)
                    break;
            }
            if (auto last = boost::dynamic_pointer_cast<YStreamEndPiece>(piece))
                end = last;
        }
        if (!whole)
        {
            EXPECT_FALSE(end);
            // Destroys the reader in mid-stream, possibly with a piece still being hashed; the
            // test passes if this returns without a crash or a hang.
            opened.reader.reset();
            continue;
        }
        ASSERT_TRUE(end);
        EXPECT_EQ(end->m_size, 5u * 1048576u + 999u);
        EXPECT_EQ(std::string(end->Hash()), PythonHash(path));
    }
}

} // namespace
