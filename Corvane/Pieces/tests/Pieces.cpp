// Pieces: the JSON forms of the nine types checked by Python's json against a
// table written from the format, round trips, attachments inside a command,
// hash texts against hashlib, the metadata hash check and the refused forms.
#include "Corvane/Pieces/Pieces.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "Corvane/Pieces/tests/PieceTestSupport.h"
#include "Zyn/Crypto/YQovHasher.h"
#include "Zyn/IO/YCommand.h"
#include "Zyn/Util/Util.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"

namespace
{
using namespace Corvane::Pieces;
using Backup::YJobPath;

// The flag changes only the last component's first number, 1538 for a directory and 1539 for a
// file. The Python table spells out the same three components as path_dir and path_file, so a
// change here has to be made there too. The comma and percent sign in the leaf name must reach the
// JSON unaltered.
YJobPath SamplePath(bool directory)
{
    YJobPath path;
    path += YJobPath::Component("File Systems", "", 1814, 7);
    path += YJobPath::Component("home", "", 1538, 0);
    path += YJobPath::Component("a,b%", "", directory ? 1538u : 1539u, 0);
    return path;
}

// Does the same work as the helper of that name in PieceTest. That namespace is not imported here,
// so unqualified calls in this file reach this one.
Zyn::Crypto::Hash<36u> HashOf(const std::string& bytes)
{
    Zyn::Crypto::YQovHasher hasher;
    // The length is narrowed to unsigned int, which holds for the inputs of these tests, the
    // longest being 100000 bytes.
    hasher.Update(bytes.data(), static_cast<unsigned int>(bytes.size()));
    return hasher.Finalize();
}

// An empty text skips the copy and gives a heap of size 0, the form that the empty data piece and
// the empty hash case rely on.
Zyn::Memory::YHeap<unsigned char> Bytes(const std::string& text)
{
    Zyn::Memory::YHeap<unsigned char> heap(text.size());
    if (!text.empty())
        heap.Copy(0, text.data(), text.size());
    return heap;
}

// The length is passed along with the pointer, so zero bytes inside the data survive. An empty
// heap returns early, before its pointer is asked for.
std::string BytesOf(const Zyn::Memory::YHeap<unsigned char>& heap)
{
    if (heap.Size() == 0)
        return std::string();
    return std::string(reinterpret_cast<const char*>(heap.Cast<unsigned char>()), heap.Size());
}

// Of these values the JSON form carries 510 as log_type, 66 as both ccode and original_ccode, and
// the text as info. The 12, "f" and "g" have no key in the table's error object, which is compared
// whole, so they must not show up there.
Zyn::Exception::YError SampleError()
{
    return Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, 510, 66, 12, "f", "g",
                                      "gone away");
}

// One piece of each type with values that fill the widths: sequence ids above
// 2^32, a group id above 2^31.
struct Fixture
{
    // Kept as a member because the expected log text of the metadata piece is built from this
    // directory's path.
    ZynTest::TempDir dir;
    PieceTest::Described described;
    std::vector<boost::shared_ptr<YPieceBase>> pieces;
    // The explicit count keeps the zero byte: 5 + 1 + 5 = 11. Built from the literal alone, the
    // string would stop after "hello" with 5 bytes, and the sizes of 11 expected throughout would
    // not match.
    std::string data = std::string("hello\0world", 11);

    // The order of the pushes is a contract: the Python table and the log texts are matched by
    // position, and tests pick out index 0 as the metadata piece and index 7 as the file error.
    // Add new pieces at the end, or update all of these together.
    Fixture()
    {
        // The file has to exist before Describe opens it. The status is not taken from the file
        // but set by hand on the piece further down.
        ZynTest::WriteFile(dir / "file.txt", "content");
        described = PieceTest::Describe(dir / "file.txt");
        // In decimal this is 4294967301, so an id cut to 32 bits would come out as 5. In the same
        // way the group id 3000000000 would turn negative in a signed 32-bit field.
        const unsigned long long big = 0x100000005ULL;
        auto metadata = boost::make_shared<YGroupMetadataPiece>(big, 3000000000u, 1, 0x200000007ULL,
                                                                described.metadata->GetJSON(),
                                                                described.hash, false, "filemgr");
        metadata->m_fileStatus = Corvane::File::FILE_STATUS_NEW;
        pieces.push_back(metadata);
        pieces.push_back(boost::make_shared<YStreamBeginPiece>(big + 1, 3000000000u, 2,
                                                               ZEF_DATA_TYPE_FILE_DATA, 0, "", 0));
        // Built ahead of the hash piece, which is made from it: the table expects that piece to
        // report this one's hash, its size of 11 and its id big + 2 as data_sequence_id. The hash
        // piece still goes into the list first, although its own id big + 3 is the higher one.
        auto dataPiece = boost::make_shared<YDataPiece>(
            big + 2, 3000000000u, 2, ZEF_DATA_TYPE_FILE_DATA, 0, HashOf(data), Bytes(data));
        pieces.push_back(boost::make_shared<YHashPiece>(dataPiece, big + 3));
        pieces.push_back(dataPiece);
        pieces.push_back(boost::make_shared<YStreamEndPiece>(
            big + 4, 3000000000u, 2, ZEF_DATA_TYPE_FILE_DATA, 0, HashOf(data), 11, true));
        pieces.push_back(boost::make_shared<YRemovePiece>(big + 5, 7, 1, SamplePath(false),
                                                          0x300000009ULL, "removemgr"));
        pieces.push_back(
            boost::make_shared<YExcludePiece>(big + 6, 8, 1, SamplePath(true), "filemgr"));
        pieces.push_back(boost::make_shared<YFileErrorPiece>(big + 7, 9, 2, SamplePath(false),
                                                             SampleError(), "backupstream"));
        pieces.push_back(boost::make_shared<YEnumErrorPiece>(big + 8, 10, 1, SamplePath(true),
                                                             SampleError(), "filemgr"));
    }
};

// The format as the appliance reads it: per type, every key with its JSON
// type and value; nothing else may be there.
const char kGoldenCheck[] = R"(
import json, sys
lines = sys.stdin.read().split("\n")
data_hash, metadata_hash = lines[0], lines[1]
objects = [json.loads(l) for l in lines[2:] if l]
B = 0x100000005
G = 3000000000
path_file = {"components": [
    {"class_id": 1814, "subclass_id": 7, "name": "File Systems"},
    {"class_id": 1538, "subclass_id": 0, "name": "home"},
    {"class_id": 1539, "subclass_id": 0, "name": "a,b%"}]}
path_dir = json.loads(json.dumps(path_file))
path_dir["components"][2]["class_id"] = 1538
error = {"type": 0, "original_ccode": 66, "name": "ZYNERR_NOT_FOUND", "ccode": 66,
         "info": "gone away", "log_type": 510}
num = "number"
def common(t, seq, g, sg):
    return {"piece_type": ("string", t), "sequence_id": (num, seq), "group_id": (num, g),
            "subgroup_id": (num, sg)}
def stream(t, seq, sg):
    d = common(t, seq, G, sg)
    d.update({"data_type": (num, 5), "stream_type": (num, 0)})
    return d
expected = []
d = common("group_metadata", B, G, 1)
d.update({"database_id": (num, 0x200000007), "metadata_type": ("string", "unix"),
          "metadata": ("string", None), "hash": ("string", metadata_hash),
          "file_status": ("string", "new"), "group_end": ("bool", False),
          "source_tag": ("string", "filemgr")})
expected.append(d)
d = stream("begin", B + 1, 2); d.update({"stream_name": ("string", ""), "stream_size": (num, 0)})
expected.append(d)
d = stream("hash", B + 3, 2)
d.update({"hash": ("string", data_hash), "data_size": (num, 11),
          "data_sequence_id": (num, B + 2)})
expected.append(d)
d = stream("data", B + 2, 2); d.update({"hash": ("string", data_hash),
                                        "data": ("string", "BinaryIndex-0")})
expected.append(d)
d = stream("end", B + 4, 2)
d.update({"hash": ("string", data_hash), "size": (num, 11), "group_end": ("bool", True)})
expected.append(d)
d = common("remove", B + 5, 7, 1)
d.update({"path": ("object", path_file), "database_id": (num, 0x300000009),
          "source_tag": ("string", "removemgr")})
expected.append(d)
d = common("exclude", B + 6, 8, 1)
d.update({"path": ("object", path_dir), "source_tag": ("string", "filemgr")})
expected.append(d)
d = common("file_error", B + 7, 9, 2)
d.update({"path": ("object", path_file), "error": ("object", error),
          "source_tag": ("string", "backupstream")})
expected.append(d)
d = common("enum_error", B + 8, 10, 1)
d.update({"path": ("object", path_dir), "error": ("object", error),
          "source_tag": ("string", "filemgr")})
expected.append(d)
def kind(v):
    if isinstance(v, bool): return "bool"
    if isinstance(v, int): return "number"
    if isinstance(v, str): return "string"
    if isinstance(v, dict): return "object"
    return type(v).__name__
assert len(objects) == len(expected), (len(objects), len(expected))
for obj, exp in zip(objects, expected):
    assert set(obj) == set(exp), (obj.get("piece_type"), sorted(set(obj) ^ set(exp)))
    for key, (k, value) in exp.items():
        assert kind(obj[key]) == k, (obj["piece_type"], key, obj[key])
        if value is not None:
            assert obj[key] == value, (obj["piece_type"], key, obj[key], value)
    if obj["piece_type"] == "group_metadata":
        assert json.loads(obj["metadata"])["metadata_type"] == "unix"
print("ok")
)";

// The nine JSON texts are judged by a foreign parser, so a mistake shared by this library's writer
// and reader cannot hide. A failed assert in the script ends it before it prints, and the output
// then differs from "ok".
TEST(Pieces, TheNineFormsMatchTheTableAsPythonReadsThem)
{
    Fixture f;
    // The script takes its first two lines as the data hash and the metadata hash, in that order,
    // since neither can be a constant in the table: the metadata hash depends on the file just
    // created.
    std::string input =
        std::string(HashText(HashOf(f.data))) + "\n" + std::string(f.described.hash) + "\n";
    // The script splits its input at newlines, so each compact text must stay on one line. It
    // drops the blank entry after the last newline.
    for (const auto& piece : f.pieces)
        input += std::string(piece->ToJSON().AsString(false)) + "\n";
    EXPECT_EQ(ZynTest::RunPython(kGoldenCheck, input), "ok\n");
}

// The check compares text with text, so a key lost in reading shows up when the piece is written
// again.
TEST(Pieces, ToJsonTextAndBackGiveTheSameText)
{
    Fixture f;
    for (const auto& piece : f.pieces)
    {
        Zyn::JSON::YObject object = piece->ToJSON();
        const Zyn::YString text = object.AsString(false);
        Zyn::JSON::YObject parsed(text);
        // The text of a data piece holds only the name BinaryIndex-0, not the bytes. The
        // attachments must therefore be handed over before the piece is constructed from the
        // parsed object.
        parsed.SetData(object.GetData());
        const boost::shared_ptr<YPieceBase> again = YPieceBase::ConstructFromJson(parsed);
        EXPECT_EQ(again->PieceType(), piece->PieceType());
        EXPECT_EQ(std::string(again->ToJSON().AsString(false)), std::string(text));
        // An error read back has no origin of its own: compare up to it.
        const std::string log = again->GetLogString();
        // Both logs are cut at the position found in the re-read one. When it has no " Location: "
        // the search gives npos, and substr then keeps the whole text, so pieces without an error
        // are compared in full.
        EXPECT_EQ(log.substr(0, log.find(" Location: ")),
                  std::string(piece->GetLogString()).substr(0, log.find(" Location: ")));
        // The hash and end pieces also carry an 11 in their JSON, but that describes the data of
        // another piece, and they count as 0 here.
        EXPECT_EQ(again->GetDataSize(), piece->PieceType() == "data" ? 11u : 0u);
    }
}

// The piece starts with all three ids at 0 and gets them through its public fields. Both the JSON
// and the log text must show the later values, so neither may be fixed at construction.
TEST(Pieces, BeginPieceOfTheReaderNumberedLater)
{
    YStreamBeginPiece begin(0, 0, 0, ZEF_DATA_TYPE_FILE_DATA, kStreamTypeFileData, "", 0);
    begin.m_sequenceId = 3;
    begin.m_groupId = 2;
    begin.m_subgroupId = 2;
    // The keys are expected in alphabetical order, which makes an exact comparison of the text
    // possible. The metadata hash depends on such stable text as well.
    EXPECT_EQ(std::string(begin.ToJSON().AsString(false)),
              "{\"data_type\":5,\"group_id\":2,\"piece_type\":\"begin\",\"sequence_id\":3,"
              "\"stream_name\":\"\",\"stream_size\":0,\"stream_type\":0,\"subgroup_id\":2}");
    EXPECT_EQ(std::string(begin.GetLogString()),
              "type: begin sequence: 3 group:2 subgroup:2 data_type: 5 stream_type: 0 "
              "stream_name:  stream_size: 0");
    Zyn::YStream stream;
    stream << begin;
    EXPECT_EQ(std::string(Zyn::YString(stream)), std::string(begin.GetLogString()));
}

// The first seven pieces are compared with complete log lines, by their position in the fixture.
// The file error is checked in two parts, its opening and its error summary.
TEST(Pieces, LogTextsOfTheOtherTypes)
{
    Fixture f;
    const std::string dataHash = HashText(HashOf(f.data));
    const std::string B = "4294967301";
    // The directory path begins with a slash and the text before it already ends in one, so
    // substr(1) drops the first character: "/tmp/x" becomes "File Systems/tmp/x/file.txt".
    const std::vector<std::string> expected = {
        "type: group_metadata sequence: " + B +
            " group:3000000000 subgroup:1 source_tag: filemgr path: File Systems/" +
            f.dir.Path().substr(1) +
            "/file.txt database_id: 8589934599 file_status: new "
            "group_end: 0 hash(of metadata): " +
            std::string(f.described.hash),
        "type: begin sequence: 4294967302 group:3000000000 subgroup:2 data_type: 5 "
        "stream_type: 0 stream_name:  stream_size: 0",
        "type: hash sequence: 4294967304 group:3000000000 subgroup:2 data_type: 5 "
        "stream_type: 0 data_sequence_id: 4294967303 data_size: 11 hash: " +
            dataHash,
        "type: data sequence: 4294967303 group:3000000000 subgroup:2 data_type: 5 "
        "stream_type: 0 data_size: 11 hash: " +
            dataHash,
        "type: end sequence: 4294967305 group:3000000000 subgroup:2 data_type: 5 "
        "stream_type: 0 size(accumulated): 11 group_end: 1 hash: " +
            dataHash,
        "type: remove sequence: 4294967306 group:7 subgroup:1 source_tag: removemgr path: " +
            std::string(Zyn::YString(SamplePath(false))) + " database_id: 12884901897",
        "type: exclude sequence: 4294967307 group:8 subgroup:1 source_tag: filemgr path: " +
            std::string(Zyn::YString(SamplePath(true))),
    };
    for (unsigned int index = 0; index < expected.size(); ++index)
        EXPECT_EQ(std::string(f.pieces[index]->GetLogString()), expected[index]);
    const std::string error = f.pieces[7]->GetLogString();
    // A position of 0 means that the log starts with this text. Finding it further in would not be
    // enough.
    EXPECT_EQ(error.find("type: file_error sequence: 4294967308 group:9 subgroup:2 source_tag: "
                         "backupstream path: "),
              0u);
    Zyn::YStream summary;
    summary << SampleError();
    EXPECT_NE(error.find(" error: " + std::string(Zyn::YString(summary))), std::string::npos);
}

// Two pieces that each call their attachment 0 are put into one reply, where the names would clash
// unless the second is renumbered. The test then plays the receiver and reads the pieces twice,
// first by copying the bytes and then by taking them.
TEST(Pieces, TwoDataPiecesSurviveAttachmentRenumberingInACommand)
{
    const std::string first(100000, 'a');
    std::string second;
    // Multiplying by an odd number makes each run of 256 steps visit every byte value once, zero
    // included: i = 0 gives 3, i = 36 gives 255 and i = 37 wraps to 6. Length and content both
    // differ from the first block, so swapped attachments are noticed.
    for (int i = 0; i < 70000; ++i)
        second.push_back(static_cast<char>(i * 7 + 3));
    YDataPiece a(1, 1, 2, ZEF_DATA_TYPE_FILE_DATA, 0, HashOf(first), Bytes(first));
    YDataPiece b(3, 1, 2, ZEF_DATA_TYPE_FILE_DATA, 0, HashOf(second), Bytes(second));
    // Each piece numbers its own attachment 0.
    EXPECT_EQ(std::string(a.ToJSON().Get<Zyn::YString>("data", 15)), "BinaryIndex-0");

    Zyn::IO::YCommand::Ptr request = Zyn::IO::YCommand::CreateRequest("stream_pieces_get");
    request->SetCommandId("7");
    Zyn::IO::YCommand::Ptr reply = Zyn::IO::YCommand::CreateReply(request, true);
    Zyn::JSON::YArray pieces;
    pieces.push_back(Zyn::JSON::YValue::Create<Zyn::JSON::YObject>(a.ToJSON()));
    pieces.push_back(Zyn::JSON::YValue::Create<Zyn::JSON::YObject>(b.ToJSON()));
    reply->SetReplyResult<Zyn::JSON::YArray>("pieces", std::move(pieces));
    const Zyn::JSON::YObject::AttachmentListPtr list = reply->GetData();
    ASSERT_EQ(list->size(), 2u);
    const Zyn::YString text = reply->AsString(false);
    EXPECT_NE(text.find("BinaryIndex-1"), std::string::npos);

    // As the receiving side: the text and a fresh list of the same bytes.
    auto received = boost::make_shared<Zyn::JSON::AttachmentList>();
    // The bytes are copied into new heaps, so the received command shares no storage with the
    // reply. The names are left empty, which means the order of the list has to be enough to match
    // BinaryIndex-1 with the second entry.
    for (const auto& attachment : *list)
        received->emplace_back(
            Zyn::YString(),
            boost::make_shared<Zyn::Memory::YHeap<unsigned char>>(*attachment.second));
    Zyn::IO::YCommand::Ptr command = Zyn::IO::YCommand::Create(Zyn::JSON::YObject(text));
    // The list must be attached before the pieces are read, because the parsed text alone has no
    // bytes to give them.
    command->SetData(received);
    const Zyn::JSON::YArray& got = command->GetReplyResult<Zyn::JSON::YArray>("pieces");
    ASSERT_EQ(got.size(), 2u);
    const std::string expected[] = {first, second};
    for (unsigned int index = 0; index < 2; ++index)
    {
        const boost::shared_ptr<YPieceBase> piece =
            YPieceBase::ConstructFromJson(got[index]->AsObject());
        auto data = boost::dynamic_pointer_cast<YDataPiece>(piece);
        ASSERT_TRUE(data);
        // The plain comparison inside EXPECT_TRUE keeps a failure from printing up to 100000
        // bytes.
        EXPECT_TRUE(BytesOf(data->m_data) == expected[index]);
        EXPECT_EQ(data->Hash(), index == 0 ? a.Hash() : b.Hash());
    }
    // Taken instead of copied: the same piece, and the command's bytes are
    // gone once taken.
    for (unsigned int index = 0; index < 2; ++index)
    {
        // Taking empties the object's attachment, so it needs a mutable object, while the reply
        // result is handed out as const. This loop has to follow the copying one, which still
        // needs the bytes in place.
        auto& object = const_cast<Zyn::JSON::YObject&>(got[index]->AsObject());
        const boost::shared_ptr<YDataPiece> taken = YDataPiece::TakeFromJSON(object);
        EXPECT_TRUE(BytesOf(taken->m_data) == expected[index]);
        EXPECT_EQ(taken->Hash(), index == 0 ? a.Hash() : b.Hash());
        EXPECT_EQ(taken->m_sequenceId, index == 0 ? 1u : 3u);
        EXPECT_EQ(taken->m_subgroupId, 2u);
        EXPECT_EQ(taken->ToJSON().AsString(false), (index == 0 ? a : b).ToJSON().AsString(false));
        // The attachment entry is still there after the take, but with size 0.
        EXPECT_EQ(object.Get<Zyn::Memory::YHeap<unsigned char>>("data", 15).Size(), 0u);
    }
}

// An MD5 digest has 16 bytes and a SHA-1 digest 20, which fills the 36 bytes of the hash and gives
// 32 + 40 = 72 hexadecimal digits. The inputs cover no bytes, plain text, a long run of high
// bytes, and a zero byte.
TEST(Pieces, HashTextsAreMd5ThenSha1AsHashlibWritesThem)
{
    for (const std::string& bytes :
         {std::string(), std::string("abc"), std::string(5000, '\xfe'), std::string("\0\1", 2)})
    {
        // Empty input bypasses the conversion, and Python turns the blank text into zero bytes, so
        // both sides hash the same thing.
        const std::string hex =
            bytes.empty() ? std::string() : Zyn::Util::DataToHex(bytes.data(), bytes.size());
        const std::string text = HashText(HashOf(bytes));
        EXPECT_EQ(text.size(), 72u);
        EXPECT_EQ(text, ZynTest::RunPython(PieceTest::kPythonQovHash, hex));
        YDataPiece piece(1, 1, 2, ZEF_DATA_TYPE_FILE_DATA, 0, HashOf(bytes), Bytes(bytes));
        EXPECT_EQ(std::string(piece.Hash()), text);
    }
}

// No data still means one attachment, of size 0, and the usual name in the text. A reader can thus
// resolve every data piece in the same way.
TEST(Pieces, EmptyDataPieceHasAnEmptyAttachment)
{
    YDataPiece piece(1, 1, 2, ZEF_DATA_TYPE_FILE_DATA, 0, HashOf(""), Bytes(""));
    Zyn::JSON::YObject object = piece.ToJSON();
    EXPECT_EQ(std::string(object.Get<Zyn::YString>("data", 15)), "BinaryIndex-0");
    ASSERT_EQ(object.GetAttachments()->size(), 1u);
    EXPECT_EQ(object.GetAttachments()->at(0).second->Size(), 0u);
    EXPECT_EQ(piece.GetDataSize(), 0u);
}

// The piece keeps the hash it was given and hashes its metadata again on each conversion. The
// first call shows that the two agree before the change, so the later failure can only come from
// the new uid.
TEST(Pieces, ChangedMetadataFailsTheConversionWithBothHashes)
{
    Fixture f;
    auto& metadata = static_cast<YGroupMetadataPiece&>(*f.pieces[0]);
    EXPECT_NO_THROW(metadata.ToJSON());
    metadata.m_metadata.Set<unsigned long long>("uid", 4242);
    const std::string rehash = PieceTest::QovHashText(metadata.m_metadata.AsString(false));
    const ZynTest::CaughtError e = ZynTest::ExpectYError([&] { metadata.ToJSON(); });
    EXPECT_EQ(e.code, 58u);
    EXPECT_EQ(e.mask, 510u);
    EXPECT_EQ(e.function, "ToJSON");
    EXPECT_EQ(e.file, "Corvane/Pieces/YGroupMetadataPiece");
    EXPECT_EQ(e.info,
              "Different hash found when metadata was re-hashed in YGroupMetadataPiece than the "
              "hash passed in from YObjectBase::BackupFileOpen.  rehash was: " +
                  rehash + " BackupFileOpen hash was: " + std::string(f.described.hash));
    // Without "metadata_type" the conversion fails with 59.
    metadata.m_metadata.Remove("metadata_type");
    // Renewing the stored hash rules out the mismatch error 58, leaving the absent field as the
    // cause of the failure.
    metadata.MetadataHash(PieceTest::QovHashText(metadata.m_metadata.AsString(false)));
    EXPECT_EQ(ZynTest::ExpectYError([&] { metadata.ToJSON(); }).code, 59u);
}

// Neither 0xff nor 0xc3 followed by "n" is valid UTF-8. The name must still come back byte for
// byte after passing through JSON text that is pure ASCII.
TEST(Pieces, MetadataOfANameThatIsNotUtf8RoundTrips)
{
    ZynTest::TempDir dir;
    const std::string name = std::string("bad\xff\xc3name");
    ZynTest::WriteFile(dir / name, "x");
    const PieceTest::Described described = PieceTest::Describe(dir / name);
    YGroupMetadataPiece piece(1, 1, 1, 0, described.metadata->GetJSON(), described.hash, false,
                              "filemgr");
    piece.m_fileStatus = Corvane::File::FILE_STATUS_CHANGED;
    const Zyn::YString text = piece.ToJSON().AsString(false);
    // The wire text is plain ASCII; the bytes travel as escapes.
    for (unsigned char c : std::string(text))
        EXPECT_LT(c, 0x80);
    // The byte 0xff is carried as the lone surrogate U+DCFF. The search leaves out the backslash
    // because the metadata is a JSON text inside a JSON string, where the backslash is itself
    // escaped.
    EXPECT_NE(text.find("uDCFF"), std::string::npos) << text;
    const boost::shared_ptr<YPieceBase> again =
        YPieceBase::ConstructFromJson(Zyn::JSON::YObject(text));
    auto metadata = boost::dynamic_pointer_cast<YGroupMetadataPiece>(again);
    ASSERT_TRUE(metadata);
    EXPECT_EQ(std::string(metadata->ToJSON().AsString(false)), std::string(text));
    const auto readBack = Backup::File::YMetadataBase::ConstructFromJson(metadata->m_metadata);
    EXPECT_EQ(std::string(readBack->GetJobPath(0).GetLeaf().m_name), name);
    // Python reads it and hashes the same text.
    const std::string check =
        ZynTest::RunPython("import json,sys,hashlib\n"
                           "o = json.loads(sys.stdin.read())\n"
                           "m = json.loads(o['metadata'])\n"
                           "sys.stdout.write(str(any('\\udcff' in p for p in m['job_paths'])))\n",
                           text);
    EXPECT_EQ(check, "True");
}

// Refused and accepted forms, one row each: a JSON text, the error code (0
// when accepted) and the error text or, when accepted, a check of the piece.
TEST(Pieces, ReadingRefusesAndAcceptsAsTheFormatSays)
{
    Fixture f;
    const std::string metadataJson = std::string(f.pieces[0]->ToJSON().AsString(false));
    // Starts from a valid piece and swaps only the status, so a refusal can have no other cause.
    // The key must match the compact text exactly: if it were not found, replace would throw
    // std::out_of_range.
    auto withStatus = [&](const std::string& status) {
        std::string text = metadataJson;
        const std::string key = "\"file_status\":\"new\"";
        text.replace(text.find(key), key.size(), "\"file_status\":\"" + status + "\"");
        return text;
    };
    const std::string path = "{\"components\":[]}";
    auto errorPiece = [&](const std::string& error) {
        return "{\"piece_type\":\"file_error\",\"sequence_id\":1,\"group_id\":1,"
               "\"subgroup_id\":1,\"path\":" +
               path + ",\"error\":" + error + ",\"source_tag\":\"t\"}";
    };
    // An empty info on a refused row means that only the code is compared, as in the last row with
    // its 164.
    struct Row
    {
        std::string json;
        unsigned int code;
        std::string info;
    };
    // Type names are case-sensitive, so "Data" is refused. Three known statuses fail as a value,
    // while "bogus" fails as a string. An empty error object reads as code 0, but a partly filled
    // one must have its type. An info that is a number reads as empty text.
    const std::vector<Row> rows = {
        {"{\"piece_type\":\"Data\"}", 58, "Invalid piece type: Data"},
        {"{\"sequence_id\":1}", 59, "Required field missing piece_type"},
        {withStatus("unknown"), 58, "Invalid fileStatus value: unknown"},
        {withStatus("duplicate"), 58, "Invalid fileStatus value: duplicate"},
        {withStatus("removed"), 58, "Invalid fileStatus value: removed"},
        {withStatus("bogus"), 58, "Invalid fileStatus string: bogus"},
        {withStatus("new"), 0, "status 1"},
        {withStatus("changed"), 0, "status 2"},
        {withStatus("dir_to_file"), 0, "status 6"},
        {withStatus("file_to_dir"), 0, "status 7"},
        {withStatus("legacy_ods"), 0, "status 8"},
        {errorPiece("{}"), 0, "error 0 "},
        {errorPiece("{\"ccode\":66,\"original_ccode\":66,\"log_type\":510}"), 59,
         "Required field missing type"},
        {errorPiece("{\"ccode\":66,\"type\":0,\"original_ccode\":66,\"log_type\":510,"
                    "\"info\":7,\"name\":\"WRONG\"}"),
         0, "error 66 "},
        {errorPiece("{\"ccode\":66,\"type\":0,\"original_ccode\":66,\"log_type\":510,"
                    "\"info\":\"why\",\"name\":\"WRONG\"}"),
         0, "error 66 why"},
        {"{\"piece_type\":\"begin\",\"sequence_id\":1,\"group_id\":1,\"subgroup_id\":2,"
         "\"data_type\":7,\"stream_type\":3,\"stream_name\":\"\",\"stream_size\":0}",
         0, "types 7 3"},
        {"{\"piece_type\":\"end\",\"sequence_id\":1,\"group_id\":1,\"subgroup_id\":2,"
         "\"data_type\":5,\"stream_type\":0,\"hash\":\"x\",\"size\":12,\"group_end\":[]}",
         164, ""},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.json);
        boost::shared_ptr<YPieceBase> piece;
        // The parse sits inside the lambda together with the construction, so an error from either
        // step is caught and compared with the row.
        const ZynTest::CaughtError e = ZynTest::CatchYError(
            [&] { piece = YPieceBase::ConstructFromJson(Zyn::JSON::YObject(row.json)); });
        EXPECT_EQ(e.code, row.code);
        if (row.code != 0)
        {
            if (!row.info.empty())
            {
                EXPECT_EQ(e.info, row.info);
            }
            // A refused row leaves the piece null, so the checks below must not be reached.
            continue;
        }
        ASSERT_TRUE(piece);
        // The type of the piece picks the summary, which is rebuilt from its fields and compared
        // with the row: a status of 6 gives "status 6".
        if (auto metadata = boost::dynamic_pointer_cast<YGroupMetadataPiece>(piece))
        {
            EXPECT_EQ("status " + std::to_string(metadata->m_fileStatus), row.info);
            EXPECT_EQ(metadata->m_metadata.AsString(false),
                      f.described.metadata->GetJSON().AsString(false));
        }
        else if (auto error = boost::dynamic_pointer_cast<YErrorPieceBase>(piece))
        {
            EXPECT_EQ("error " + std::to_string(error->m_error.GetCcode()) + " " +
                          std::string(error->m_error.GetInfo()),
                      row.info);
            // The row with the empty error object has code 0 and so no name or mask to compare.
            if (error->m_error.GetCcode() != 0)
            {
                // The rows say "WRONG" as the name, so this shows that the name follows from the
                // code and not from the text read.
                EXPECT_EQ(std::string(error->m_error.GetName()), "ZYNERR_NOT_FOUND");
                EXPECT_EQ(error->m_error.GetMessageMask(), 510u);
            }
        }
        else if (auto begin = boost::dynamic_pointer_cast<YStreamBeginPiece>(piece))
        {
            EXPECT_EQ("types " + std::to_string(begin->m_dataType) + " " +
                          std::to_string(begin->m_streamType),
                      row.info);
        }
    }
}
} // namespace
