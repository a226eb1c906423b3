/*
 * Checks the conversions of YFileRecord: to and from JSON, from a database row, to text, and its
 * equality operator. Python and the sqlite3 program act as independent writers and readers, so a
 * mistake made in the same way on both sides of a round trip still shows. The plain tests work on
 * values alone. The row tests need the task layer running and a database open, which their fixture
 * sets up and takes down in reverse order. Paths that are not UTF-8 appear throughout, because
 * they must survive each conversion byte for byte.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Corvane/Database/YFileRecord.h"
#include "Zyn/Db/Db.h"
#include "Zyn/JSON/YObject.h"
#include "Zyn/Thread/TaskLayer.h"
#include "Zyn/Time/DisplayString.h"

#include "ZynTest/Bytes.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"

using Corvane::Database::YFileRecord;
using Zyn::File::YPath;
using Zyn::Time::YUtc;

namespace
{
YPath Path(const std::string& text)
{
    return YPath(Zyn::YString(text));
}

std::string Text(const YPath& path)
{
    // The length is passed along with the pointer, so the copy does not rely on a terminator.
    return std::string(path.AsUnixPath().c_str(), path.AsUnixPath().size());
}

// Python's reading of a JSON text: the keys in document order, then each
// value, the path as the bytes it stands for (the framework writes a byte
// that is not UTF-8 as \udc80 plus the byte, Python's surrogateescape).
std::string PythonReading(const std::string& json)
{
    // The type name is printed beside each value because Python would otherwise hide the
    // difference between a number and a string of digits.
    return ZynTest::RunPython("import json, sys\n"
                              "o = json.loads(sys.stdin.read())\n"
                              "print(list(o))\n"
                              "for k, v in o.items():\n"
                              "    if isinstance(v, str):\n"
                              "        v = v.encode('utf-8', 'surrogateescape').hex()\n"
                              "    print(k, type(v).__name__, v)\n",
                              json);
}

TEST(FileRecordTest, TheJsonFormIsWhatPythonReads)
{
    // Three bytes here are not valid UTF-8. Each hex escape is followed by another escape or a
    // character that is not a hex digit, which would otherwise be taken into the escape.
    const std::string latin = "/Users/x/caf\xe9/\x80\xff name";
    // The size is 2^64 - 1, the largest 64-bit value, so a signed or floating-point step on the
    // way would change the digits Python prints.
    const YFileRecord record(Path(latin), true, YUtc(1700000000), 18446744073709551615ULL, 42,
                             "hash\xc3\xa9", "bs1", 9);
    const std::string json = record.ToJSON().AsString(false).c_str();
    // The keys come out in alphabetical order, and the stream and group have no key at all.
    EXPECT_EQ(PythonReading(json),
              "['backup_session_time', 'database_id', 'is_directory', 'metadata_hash', "
              "'metadata_size', 'path']\n"
              "backup_session_time int 1700000000\n"
              "database_id int 42\n"
              "is_directory bool True\n"
              "metadata_hash str " +
                  ZynTest::ToHex("hash\xc3\xa9") +
                  "\n"
                  "metadata_size int 18446744073709551615\n"
                  "path str " +
                  ZynTest::ToHex(latin) + "\n");

    // Back again: equal, with path, time and id, but no stream or group.
    const YFileRecord read{Zyn::JSON::YObject{Zyn::YString(json)}};
    // Equality ignores path, time and id, as EqualityIsTheUnchangedTest shows, so those are
    // compared one by one below.
    EXPECT_EQ(read, record);
    EXPECT_EQ(Text(read.path), latin);
    EXPECT_EQ(read.backupSessionTime, record.backupSessionTime);
    EXPECT_EQ(read.databaseId, 42u);
    EXPECT_EQ(read.streamId, "");
    EXPECT_EQ(read.groupId, 0u);
}

TEST(FileRecordTest, ReadsWhatPythonWritesLeniently)
{
    struct Case
    {
        const char* members; // Python dict items beside the fixed ones
        std::string path;
        bool isDirectory;
        unsigned long long size;
    };
    // Paths are normalised: 'a/b' gains a leading slash, '/a/b//' loses its trailing ones and ''
    // becomes the root. A flag may be a number or the string 'true', a size may be a string of
    // digits or True, which counts as 1, and an unknown member is ignored.
    const Case cases[] = {
        {"'path': 'a/b', 'is_directory': False, 'metadata_size': 1", "/a/b", false, 1},
        {"'path': '/a/b//', 'is_directory': 2, 'metadata_size': '77'", "/a/b", true, 77},
        {"'path': '', 'is_directory': 'true', 'metadata_size': True", "/", true, 1},
        {"'path': '/x', 'is_directory': 0, 'metadata_size': 5, 'extra': [1, {}]", "/x", false, 5},
        {"'path': 'caf' + b'\\xe9'.decode('utf-8', 'surrogateescape'), 'is_directory': 1, "
         "'metadata_size': 3",
         "/caf\xe9", true, 3},
    };
    for (const Case& c : cases)
    {
        // The members are pasted into a Python dict literal. The time is written as the string
        // '12' in every case, so its conversion from text is covered too.
        const std::string json =
            ZynTest::RunPython(std::string("import json\n"
                                           "o = {'backup_session_time': '12', 'database_id': 4, "
                                           "'metadata_hash': 'h', ") +
                               c.members + "}\nprint(json.dumps(o))\n");
        const YFileRecord record{Zyn::JSON::YObject{Zyn::YString(json)}};
        EXPECT_EQ(Text(record.path), c.path) << c.members;
        EXPECT_EQ(record.isDirectory, c.isDirectory) << c.members;
        EXPECT_EQ(record.metadataSize, c.size) << c.members;
        EXPECT_EQ(record.backupSessionTime, YUtc(12)) << c.members;
        EXPECT_EQ(record.databaseId, 4u) << c.members;
        EXPECT_EQ(record.metadataHash, "h") << c.members;
    }
}

// FromJSON changes the record as it goes, so a failure leaves the members read so far in place. A
// caller that needs all or nothing has to read into a separate record.
TEST(FileRecordTest, AMemberThatCannotBeReadFailsAfterTheOnesBeforeIt)
{
    struct Case
    {
        const char* json;
        unsigned int code;
        const char* info;
        const char* path; // the path read before the failure
    };
    // Each text has one fault. An absent member gives 59, a hash of the wrong type 58, and the
    // other wrong types 164. The number 5 is refused as a path or hash, although strings are
    // accepted for numbers. Only the bad path leaves "/old", which shows that the path is read
    // before the others.
    const Case cases[] = {
        {R"({"path":"/p","is_directory":true,"backup_session_time":1,"metadata_size":1,)"
         R"("database_id":1})",
         59, "Required field missing metadata_hash", "/p"},
        {R"({"path":"/p","is_directory":[],"backup_session_time":1,"metadata_size":1,)"
         R"("database_id":1,"metadata_hash":"h"})",
         164, "Unable to convert bool", "/p"},
        {R"({"path":"/p","is_directory":true,"backup_session_time":1,"metadata_size":[],)"
         R"("database_id":1,"metadata_hash":"h"})",
         164, "Unable to convert uint64_t", "/p"},
        {R"({"path":5,"is_directory":true,"backup_session_time":1,"metadata_size":1,)"
         R"("database_id":1,"metadata_hash":"h"})",
         164, "JSON type cannot be converted to File::YPath", "/old"},
        {R"({"path":"/p","is_directory":true,"backup_session_time":1,"metadata_size":1,)"
         R"("database_id":1,"metadata_hash":5})",
         58, "Unable to cast ", "/p"},
    };
    for (const Case& c : cases)
    {
        // The starting values differ from those in the JSON, so what was overwritten and what was
        // kept can be told apart afterwards.
        YFileRecord record(Path("/old"), false, YUtc(0), 0, 0, "", "s", 3);
        const Zyn::JSON::YObject object{Zyn::YString(c.json)};
        const ZynTest::CaughtError e = ZynTest::ExpectYError([&]() { record.FromJSON(object); });
        EXPECT_EQ(e.code, c.code) << c.json;
        EXPECT_EQ(e.info, c.info) << c.json;
        EXPECT_EQ(e.mask, 15u) << c.json;
        EXPECT_EQ(Text(record.path), c.path) << c.json;
        // The stream is not part of the JSON form, so reading leaves it alone even when it fails.
        EXPECT_EQ(record.streamId, "s");
        // The constructor makes no record.
        EXPECT_EQ(ZynTest::ExpectYError([&]() { YFileRecord made(object); }).code, c.code);
    }
}

TEST(FileRecordTest, EqualityIsTheUnchangedTest)
{
    const YFileRecord base(Path("/a"), false, YUtc(1), 10, 1, "h", "s", 1);
    struct Case
    {
        YFileRecord other;
        bool equal;
    };
    // The first case differs from base in path, time, id, stream and group and is still equal. The
    // others change one thing each: the directory flag, the size, and the case of the hash, which
    // is compared exactly.
    const Case cases[] = {
        {YFileRecord(Path("/b"), false, YUtc(2), 10, 2, "h", "t", 2), true},
        {YFileRecord(Path("/a"), true, YUtc(1), 10, 1, "h", "s", 1), false},
        {YFileRecord(Path("/a"), false, YUtc(1), 11, 1, "h", "s", 1), false},
        {YFileRecord(Path("/a"), false, YUtc(1), 10, 1, "H", "s", 1), false},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(base == c.other, c.equal) << c.other.metadataHash;
        // The two operators are separate functions, so each is checked against the table.
        EXPECT_EQ(base != c.other, !c.equal);
    }
    // Two default records must agree, which needs the compared members to have fixed initial
    // values.
    EXPECT_TRUE(YFileRecord() == YFileRecord());
}

TEST(FileRecordTest, TheTextFormNamesEveryField)
{
    const YFileRecord record(Path("/a b/c"), true, YUtc(86400), 5, 6, "ab", "bs0", 7);
    Zyn::YStream stream;
    stream << record;
    // The time part is built with the library's own function, so the expectation holds whatever
    // time zone or format that function uses.
    EXPECT_EQ(Zyn::YString(stream),
              Zyn::YString("YFileRecord(path = /a b/c, isDirectory = 1, backupSessionTime = ") +
                  Zyn::Time::GetDateTimeString(YUtc(86400), true, true) +
                  ", metadataSize = 5, databaseId = 6, metadataHash = ab, streamId = bs0, "
                  "groupId = 7)");
}

// Reads records from rows of a real database file. The sqlite3 program writes the file and the
// framework's database layer reads it, always inside a unit of work started by ForEachRow.
class FileRecordRowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Has to come before the database is opened, and TearDown undoes the two in the opposite
        // order.
        Zyn::Thread::InitializeTaskLayer();
        m_file = m_directory / "rows.db";
        // Made by the sqlite3 program: paths with a trailing "/" and a name
        // that is not UTF-8, a directory flag of 2, NULLs.
        const ZynTest::ProgramResult made = ZynTest::RunProgram(
            {"sqlite3", m_file,
             "CREATE TABLE file_info(path varchar NOT NULL UNIQUE, isDirectory boolean NOT NULL, "
             "backupSessionTime uint64 NOT NULL, metadataSize uint64 NOT NULL, databaseId uint64 "
             "NOT NULL, metadataHash varchar NOT NULL, PRIMARY KEY(path));"
             "INSERT INTO file_info VALUES ('/a/b/', 2, 1700000000, 12, 9, 'hh');"
             "INSERT INTO file_info VALUES (CAST(X'2F636166E92F' AS TEXT), 0, 5, 1, 2, 'x');"
             "CREATE TABLE loose(path, isDirectory, databaseId, metadataHash);"
             "INSERT INTO loose VALUES (NULL, NULL, NULL, NULL);"});
        // A fatal failure here skips the test body but not TearDown, where resetting the still
        // empty m_db does no harm.
        ASSERT_EQ(made.exitStatus, 0);
        m_db.reset(new Zyn::Db::SQLite::YDb(Path(m_file), ""));
        m_db->Initialize();
    }
    void TearDown() override
    {
        m_db.reset();
        Zyn::Thread::DeinitializeTaskLayer();
    }

    // f(query) on each row of sql, in one unit of work.
    template <typename F>
    void ForEachRow(const char* sql, F f)
    {
        m_db->Perform(
            [&]() {
                // The query lives inside the lambda, so it is released before the unit of work
                // ends.
                std::unique_ptr<Zyn::Db::YQueryBase> query = m_db->ExecQuery(sql);
                // ExecQuery already stands on the first row, so the end is tested before any Step.
                // f gets a reference to the pointer and must neither step nor release the query.
                for (; !query->IsEnd(); query->Step())
                    f(query);
            },
            Zyn::Db::DEFERRED);
    }

    ZynTest::TempDir m_directory;
    std::string m_file;
    std::unique_ptr<Zyn::Db::SQLite::YDb> m_db;
};

TEST_F(FileRecordRowTest, RowsAreReadByColumnName)
{
    std::vector<YFileRecord> made;
    std::vector<YFileRecord> assigned;
    ForEachRow("SELECT * FROM file_info ORDER BY path",
               [&](std::unique_ptr<Zyn::Db::YQueryBase>& q) {
                   // The same row is read twice, by construction and by assignment, to compare the
                   // two ways.
                   made.emplace_back(q);
                   // A pending record keeps its stream and group.
                   YFileRecord pending(Path("/z"), false, YUtc(0), 0, 0, "", "bs7", 4);
                   pending = q;
                   assigned.push_back(pending);
               });
    // Fatal on a wrong count, because the lines below index into the vector.
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(Text(made[0].path), "/a/b");
    // The stored flag is 2, and anything other than zero counts as true.
    EXPECT_TRUE(made[0].isDirectory);
    EXPECT_EQ(made[0].backupSessionTime, YUtc(1700000000));
    EXPECT_EQ(made[0].metadataSize, 12u);
    EXPECT_EQ(made[0].databaseId, 9u);
    EXPECT_EQ(made[0].metadataHash, "hh");
    // The table has no streamId or groupId column, so a constructed record keeps the defaults.
    EXPECT_EQ(made[0].streamId, "");
    EXPECT_EQ(made[0].groupId, 0u);
    EXPECT_EQ(Text(made[1].path), "/caf\xe9");
    EXPECT_FALSE(made[1].isDirectory);
    for (std::size_t i = 0; i < made.size(); ++i)
    {
        EXPECT_EQ(assigned[i].path, made[i].path);
        EXPECT_EQ(assigned[i].databaseId, made[i].databaseId);
        EXPECT_EQ(assigned[i].streamId, "bs7");
        EXPECT_EQ(assigned[i].groupId, 4u);
    }

    // Any order, any subset, names matched exactly; NULL gives the empty value.
    ForEachRow("SELECT 'bs2' AS streamId, 'x' AS other, 5 AS GroupId, 6 AS groupId, "
               "metadataHash, databaseId, isDirectory, path FROM loose",
               [&](std::unique_ptr<Zyn::Db::YQueryBase>& q) {
                   // Every member starts with a value that is not its default. The NULL columns
                   // must then clear hash, id, flag and path, while time and size, which the query
                   // does not select, must stay at 3 and 4.
                   YFileRecord record(Path("/keep"), true, YUtc(3), 4, 5, "h", "s", 1);
                   record = q;
                   EXPECT_EQ(record.streamId, "bs2");
                   // The query offers 5 as GroupId and 6 as groupId; a match that ignored case
                   // could have picked the 5.
                   EXPECT_EQ(record.groupId, 6u);
                   EXPECT_EQ(record.metadataHash, "");
                   EXPECT_EQ(record.databaseId, 0u);
                   EXPECT_FALSE(record.isDirectory);
                   EXPECT_TRUE(record.path.IsEmpty());
                   EXPECT_EQ(record.backupSessionTime, YUtc(3));
                   EXPECT_EQ(record.metadataSize, 4u);
               });
}
} // namespace
