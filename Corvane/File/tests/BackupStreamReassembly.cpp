// Backup stream, end to end: every reply of a stream over a real tree goes to
// an independent reassembler in Python (json, hashlib, the frame's
// attachments), which plays the appliance: it skips data it already holds,
// rebuilds every file from the pieces and checks that no skipped data piece
// was sent.
#include "Corvane/File/YBackupStream.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "Corvane/File/tests/StreamTestSupport.h"
#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"

namespace
{
using namespace Corvane::File;

// Replays the recorded frames in order, one group per file. A hash piece announces data, and the
// skip list sent with the following request decides where that data comes from: a listed hash is
// filled in from the script's own store under the announced data_sequence_id, and any other has to
// arrive as a data piece. Chunks are joined in sequence order, then checked against the size and
// hash of the end piece; a group whose metadata sets group_end must have neither content nor an
// end piece. Counting the ids of skipped data, the sequence ids must run from 1 without gap or
// repeat.
const char kReassembler[] = R"(
import hashlib, json, os, struct, sys
root, frames, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
def h(b): return hashlib.md5(b).hexdigest() + hashlib.sha1(b).hexdigest()
P = int(sys.argv[4])
# What the appliance already holds: every piece-sized chunk of every file.
store = {}
originals = {}
for dirpath, dirs, files in os.walk(root):
    for name in files:
        path = os.path.join(dirpath, name)
        data = open(path, "rb").read()
        originals[path] = data
        for i in range(0, len(data), P):
            store[h(data[i:i + P])] = data[i:i + P]
def read_frame(path):
    raw = open(path, "rb").read()
    n = struct.unpack(">I", raw[:4])[0]
    obj = json.loads(raw[4:4 + n])
    at = 4 + n
    k = struct.unpack(">I", raw[at:at + 4])[0]; at += 4
    blobs = []
    for _ in range(k):
        size = struct.unpack(">Q", raw[at:at + 8])[0]; at += 8
        blobs.append(raw[at:at + size]); at += size
    return obj, blobs
def unescape(name):
    out, i = bytearray(), 0
    b = name.encode("utf-8", "surrogateescape")
    while i < len(b):
        if b[i:i + 1] == b"%":
            out.append(int(b[i + 1:i + 3], 16)); i += 3
        else:
            out.append(b[i]); i += 1
    return bytes(out)
def fs_path(job_path):
    names = [unescape(c.split(",", 2)[2].split(",")[0]) for c in job_path.split("/")[1:]]
    return os.fsdecode(b"/" + b"/".join(names[1:]))
groups = {}
announced = []  # hash pieces of the previous reply
seq_seen = []
sent = skipped = 0
for i in range(count):
    skip = set(json.load(open(os.path.join(frames, "skip_%04d.json" % i))))
    obj, blobs = read_frame(os.path.join(frames, "frame_%04d.bin" % i))
    result = obj["result"]
    for key in ("no_more_files", "commit_required"):
        assert isinstance(result[key], bool)
    assert isinstance(result["warnings"], list)
    # Held data the appliance skipped comes from its store.
    for piece in announced:
        if piece["hash"] in skip:
            g = groups[piece["group_id"]]
            g["chunks"].append((piece["data_sequence_id"], store[piece["hash"]]))
            assert len(store[piece["hash"]]) == piece["data_size"]
            skipped += piece["data_size"]
            seq_seen.append(piece["data_sequence_id"])
    announced = []
    for piece in result["pieces"]:
        t = piece["piece_type"]
        seq_seen.append(piece["sequence_id"])
        if t == "group_metadata":
            assert h(piece["metadata"].encode("ascii")) == piece["hash"], "metadata hash"
            meta = json.loads(piece["metadata"])
            groups[piece["group_id"]] = {"path": fs_path(meta["job_paths"][0]), "chunks": [],
                                         "end": None, "group_end": piece["group_end"]}
        elif t == "hash":
            announced.append(piece)
        elif t == "data":
            assert piece["hash"] not in skip, "a skipped data piece was sent"
            ref = piece["data"]
            assert ref.startswith("BinaryIndex-")
            data = blobs[int(ref[len("BinaryIndex-"):])]
            assert h(data) == piece["hash"], "data hash"
            groups[piece["group_id"]]["chunks"].append((piece["sequence_id"], data))
            sent += len(data)
        elif t == "end":
            groups[piece["group_id"]]["end"] = (piece["size"], piece["hash"])
        elif t != "begin":
            raise AssertionError("unexpected piece " + t)
assert not announced or all(p["hash"] not in skip for p in announced)
assert sorted(seq_seen) == list(range(1, len(seq_seen) + 1)), "sequence ids"
rebuilt = {}
for gid, g in groups.items():
    content = b"".join(c for _, c in sorted(g["chunks"]))
    if g["group_end"]:
        assert g["end"] is None and content == b""
    else:
        assert g["end"] == (len(content), h(content)), g["path"]
    rebuilt[g["path"]] = content
assert set(rebuilt) == set(originals), sorted(set(rebuilt) ^ set(originals))
for path, data in originals.items():
    assert rebuilt[path] == data, path
print("ok %d %d" % (sent, skipped))
)";

// Returns the same bytes for the same size and seed on every run, since the standard fixes the
// output of mt19937, so a failure can be repeated.
std::string Pattern(unsigned long long size, unsigned int seed)
{
    std::mt19937 random(seed);
    std::string text(size, '\0');
    for (char& c : text)
        c = static_cast<char>(random());
    return text;
}

class BackupStreamReassembly : public ::testing::TestWithParam<bool>
{
};

// Served directly (false) and through later replies (true).
INSTANTIATE_TEST_SUITE_P(Replies, BackupStreamReassembly, ::testing::Values(false, true));

// Each turn of the loop sends one request, stores its skip list and reply under the same index,
// and draws the next skip list from that reply. The script runs only once the stream has ended,
// and its byte totals are then compared with the stream's own statistics.
TEST_P(BackupStreamReassembly, RepliesRebuildEveryFileUnderRandomSkipLists)
{
    const bool deferred = GetParam();
    ZynTest::TempDir tree;
    ZynTest::TempDir frames;
    // The test object and the script must get the same piece size: the script cuts its store into
    // chunks of P bytes, and with another size the announced hashes would not be found there.
    const unsigned int P = 4096;
    std::vector<std::string> files;
    // Lengths on and around the piece boundaries: 3 * P + 5 is 12293 bytes, which makes three full
    // chunks and one of 5 bytes, while 0 makes none.
    const unsigned long long sizes[] = {0, 1, P - 1, P, P + 1, 3 * P + 5, 10 * P, 17, 2 * P};
    unsigned int n = 0;
    // Four rounds of nine sizes give 36 files. The seed is n, so files of equal size are filled
    // from different seeds.
    for (int round = 0; round < 4; ++round)
    {
        for (unsigned long long size : sizes)
        {
            // Every fifth name ends in the byte 0xff, which is not valid UTF-8. Such a path can't
            // stand in JSON text as it is, so the script decodes %XX escapes back to bytes before
            // it compares paths.
            const std::string path = tree / ("f" + std::to_string(n) + (n % 5 == 0 ? "\xff" : ""));
            ZynTest::WriteFile(path, Pattern(size, n));
            files.push_back(path);
            ++n;
        }
    }
    StreamTest::YTestObject object(P);
    object.AddFiles(files);
    YBackupStream stream("bs1", 3 * P, 1000, 7, object, boost::function<bool()>());

    std::mt19937 random(41);
    std::vector<std::string> skip;
    unsigned int count = 0;
    bool done = false;
    // The limit of 500 ends the loop if the stream never reports its end. The increment also runs
    // after the last reply, so count is the number of frames: when reply 12 is the last, count is
    // 13 and the script reads 0 to 12.
    for (; count < 500 && !done; ++count)
    {
        Zyn::IO::YCommand::Ptr reply;
        if (deferred)
            reply = StreamTest::ServeDeferred(stream, StreamTest::PiecesRequest(skip));
        else
            stream.ServiceCommand(StreamTest::PiecesRequest(skip), reply);
        ASSERT_TRUE(reply);
        ASSERT_FALSE(reply->GetError().IsErrorSet());
        // Saves the list this request was sent with, so it has to happen before skip is cleared
        // below. The zeros pad the index to four digits as the script's %04d does: 7 gives
        // skip_0007.json.
        ZynTest::WriteFile(frames / ("skip_" + std::string(4 - std::to_string(count).size(), '0') +
                                     std::to_string(count) + ".json"),
                           [&] {
                               // Hashes are plain hex, so they need no JSON escaping; an empty
                               // list becomes [].
                               std::string text = "[";
                               for (unsigned int i = 0; i < skip.size(); ++i)
                                   text += (i ? ",\"" : "\"") + skip[i] + "\"";
                               return text + "]";
                           }());
        char name[32];
        std::snprintf(name, sizeof name, "frame_%04u.bin", count);
        done = reply->GetReplyResult<bool>("no_more_files");
        // The next request skips a random part of the data just announced,
        // and names a hash that matches nothing.
        skip.clear();
        const Zyn::JSON::YArray pieces = reply->GetReplyResult<Zyn::JSON::YArray>("pieces");
        for (const auto& piece : pieces)
        {
            const Zyn::JSON::YObject& o = piece->AsObject();
            // A number is drawn only for hash pieces, and about two in five of them are skipped.
            if (o.Get<Zyn::YString>("piece_type", 15) == "hash" && random() % 5 < 2)
                skip.push_back(o.Get<Zyn::YString>("hash", 15));
        }
        // 72 digits is the length of a real hash here, 32 for MD5 and 40 for SHA-1, so only the
        // value is unknown.
        if (count % 3 == 0)
            skip.push_back(std::string(72, 'f'));
        StreamTest::WriteFrame(reply, frames / name);
    }
    ASSERT_TRUE(done);
    const std::string out = ZynTest::RunPython(
        kReassembler, "", {tree.Path(), frames.Path(), std::to_string(count), std::to_string(P)});
    // The script prints its ok line after its last assert, so output without this prefix means
    // that a check did not pass.
    ASSERT_EQ(out.substr(0, 3), "ok ");
    const StreamStats stats = stream.GetStreamStats();
    EXPECT_EQ(stats.sizeData, stats.sizeSent + stats.sizeSkipped);
    // Both totals must be above zero, or the run would have exercised only one of the two ways
    // data reaches a file.
    EXPECT_GT(stats.sizeSkipped, 0u);
    EXPECT_GT(stats.sizeSent, 0u);
    // The script counts these bytes from the frames alone, which makes it an independent check of
    // the statistics; the newline is the one print adds.
    EXPECT_EQ(out, "ok " + std::to_string(stats.sizeSent) + " " +
                       std::to_string(stats.sizeSkipped) + "\n");
    EXPECT_EQ(std::string(stats.streamId), "bs1");
    EXPECT_GT(stats.timeInBackground.AsNanoseconds(), 0u);
    EXPECT_GT(stats.pieceReaderStats.pieceFileRead.AsNanoseconds(), 0u);
}
} // namespace
