// The table of pending records against a plain map of whole records: the
// same random mix of inserts, replacements, removals, range writes, range
// removals and copies of ranges erased later must leave both with the same
// records, byte for byte, and the ranges must visit the same records.

#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "Corvane/Database/YRecordTable.h"

namespace
{
using Corvane::Database::YFileRecord;
using Corvane::Database::YRecordTable;

// Everything a record holds, as text, for comparing.
std::string Describe(const YFileRecord& r)
{
    // The fields are joined with "|", which none of the test's paths, hashes or streams contains,
    // so two records give the same text only when all eight fields agree.
    return r.path.AsUnixPath() + "|" + (r.isDirectory ? "d" : "f") + "|" +
           std::to_string(r.backupSessionTime.GetSeconds()) + "|" + std::to_string(r.metadataSize) +
           "|" + std::to_string(r.databaseId) + "|" + r.metadataHash + "|" + r.streamId + "|" +
           std::to_string(r.groupId);
}

// The id drives several fields at once, so that a stale record shows up in more than one of them.
// Id 6, for example, gives a directory with time 1700000006, metadata size 42 and database id 6.
YFileRecord Make(const std::string& path, const std::string& hash, const std::string& stream,
                 unsigned int group, unsigned long long id)
{
    return YFileRecord(Zyn::File::YPath(Zyn::YString(path)), id % 3 == 0,
                       Zyn::Time::YUtc(static_cast<long long>(1700000000 + id)), id * 7, id, hash,
                       stream, group);
}

// The reference the table is checked against: one whole record for each path, keyed by the
// record's own AsUnixPath text.
class Model
{
public:
    std::map<std::string, YFileRecord> records;

    // The group is an inclusive upper bound: group 2 takes the stream's records of groups 0, 1 and
    // 2. Paths are unique here and part of each text, so the size of the set is also the number of
    // records.
    std::set<std::string> Range(const std::string& stream, unsigned int group) const
    {
        std::set<std::string> out;
        for (const auto& entry : records)
        {
            if (entry.second.streamId == stream && entry.second.groupId <= group)
                out.insert(Describe(entry.second));
        }
        return out;
    }
};

// A set hides both the order of the visits and a record visited twice, so callers that care about
// repeats must check a count as well.
std::set<std::string> Contents(const YRecordTable& table)
{
    std::set<std::string> out;
    table.ForEach([&](const YFileRecord& r) { out.insert(Describe(r)); });
    return out;
}

std::set<std::string> Contents(const Model& model)
{
    std::set<std::string> out;
    for (const auto& entry : model.records)
        out.insert(Describe(entry.second));
    return out;
}

// Paths, hashes and streams that meet the edge cases: no "/", the root's
// children, deep and shared directories, names with odd bytes; hashes that
// pack (lowercase hex) and those that must stay as given.
const std::vector<std::string> kPaths = {
    "",         "/",          "a",          "/a",   "/a/b",   "/a/b/c",      "/a/bc",
    "/ab/c",    "/a/b/c/d/e", "C:",         "C:/x", "/x y/z", "/d/\xff\x01", "/d/\\e",
    "/d/e.txt", "/d/f/g/h/i", "/d/f/g/h/j", "/e/f", "/e/g",   "/e"};
const std::vector<std::string> kHashes = {
    "",    "00",   "0123456789abcdef",   "ABCDEF",
    "abc", "xyz1", std::string(72, 'f'), std::string(72, '0') + "1"};
// The empty stream is an ordinary value here: a range over "" must match only the records whose
// stream is empty.
const std::vector<std::string> kStreams = {"s", "t", "", "6f1c2a9e-5b1d-4a8e-9f0b-3c2d1e0f9a8b"};

TEST(RecordTable, ARandomMixMatchesAPlainMap)
{
    // Each seed starts with an empty table and model. Seeds 7 to 12 draw about half of their paths
    // from 40 * 300 = 12000 generated names, the others only from kPaths, where the same paths
    // keep meeting.
    for (unsigned int seed = 1; seed <= 12; ++seed)
    {
        std::mt19937 random(seed);
        // Gives 0 to n - 1; n must not be 0. Every choice comes from this one generator, so a
        // failing seed can be run again.
        auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
        YRecordTable table;
        Model model;
        // Raised on every step, so a record made later never equals an earlier one, even with the
        // same path, hash, stream and group.
        unsigned long long id = 0;
        // A range copied some steps ago, with each row's record as the model
        // held it then: erasing a row drops the record only when the model
        // still holds that same record.
        std::unique_ptr<YRecordTable::RangeCopy> copy;
        // Entry i describes row i of the copy, so the two must be filled and emptied together.
        std::vector<std::string> copied;
        for (unsigned int step = 0; step < 4000; ++step)
        {
            // Later seeds use many generated paths too, so that the index
            // grows and wraps.
            const std::string path = seed > 6 && pick(2) == 0 ? "/g/d" + std::to_string(pick(40)) +
                                                                    "/f" + std::to_string(pick(300))
                                                              : kPaths[pick(kPaths.size())];
            const std::string& stream = kStreams[pick(kStreams.size())];
            const unsigned int group = static_cast<unsigned int>(pick(6));
            const YFileRecord record =
                Make(path, kHashes[pick(kHashes.size())], stream, group, ++id);
            // The key is the path as the record gives it back, not the text drawn, so the model,
            // the table and the rows of a copy are all compared in the same form.
            const std::string key = record.path.AsUnixPath();
            // The values 0 to 8 are drawn; 8 has no case of its own and reaches the look-up under
            // default.
            switch (pick(9))
            {
            case 7:
            {
                // A held record changed in one thing only: moved to another
                // stream or group, or given another id or time.
                const auto held = model.records.find(key);
                if (held == model.records.end())
                    break;
                YFileRecord changed = held->second;
                // The drawn stream or group may be the one already held; the Upsert then writes an
                // identical record, which must change nothing.
                switch (pick(4))
                {
                case 0:
                    changed.streamId = stream;
                    break;
                case 1:
                    changed.groupId = group;
                    break;
                case 2:
                    // Ids run only to 4000 within a seed, so the raised id cannot meet one that a
                    // later step hands out.
                    changed.databaseId += 1000000;
                    break;
                default:
                    changed.backupSessionTime = Zyn::Time::YUtc(static_cast<long long>(pick(3)));
                    break;
                }
                table.Upsert(changed);
                held->second = changed;
                break;
            }
            case 0:
            case 1:
            {
                // Looked up before the insert: a path already held must be refused, with the old
                // record left in place, so the model is not changed then either.
                const bool fresh = model.records.count(key) == 0;
                ASSERT_EQ(fresh, table.Insert(record)) << key;
                if (fresh)
                    model.records.emplace(key, record);
                break;
            }
            case 2:
            case 3:
                table.Upsert(record);
                // emplace keeps an existing entry, so the old record has to go first for the new
                // one to take its place.
                model.records.erase(key);
                model.records.emplace(key, record);
                break;
            case 4:
                ASSERT_EQ(model.records.erase(key) != 0, table.Erase(key)) << key;
                break;
            case 5:
            {
                std::set<std::string> visited;
                const unsigned long count = table.ForRange(
                    stream, group, [&](const YFileRecord& r) { visited.insert(Describe(r)); });
                ASSERT_EQ(model.Range(stream, group), visited) << stream << " " << group;
                // Together with the set comparison this catches a count that differs from the
                // number of distinct records visited.
                ASSERT_EQ(visited.size(), count);
                if (pick(2) == 0)
                {
                    // Nothing has changed since the visit, so the removal must report the same
                    // count.
                    ASSERT_EQ(count, table.EraseRange(stream, group));
                    for (auto it = model.records.begin(); it != model.records.end();)
                    {
                        // erase returns the iterator after the removed entry; advancing it again
                        // would skip a record.
                        if (it->second.streamId == stream && it->second.groupId <= group)
                            it = model.records.erase(it);
                        else
                            ++it;
                    }
                }
                break;
            }
            case 6:
            {
                // This case alternates: one turn takes a copy, the next one drawn tries to erase
                // its rows and drops it. The steps between may have changed, removed or replaced
                // those records.
                if (copy)
                {
                    for (std::size_t row = 0; row < copy->Rows().size(); ++row)
                    {
                        std::string rowPath;
                        copy->PathOf(copy->Rows()[row], rowPath);
                        const auto now = model.records.find(rowPath);
                        // Only the contents decide. A record moved to another group and back
                        // counts as the same, while one stored anew under its path has another id
                        // and must survive.
                        const bool same =
                            now != model.records.end() && Describe(now->second) == copied[row];
                        ASSERT_EQ(same, table.EraseIfUnchanged(*copy, copy->Rows()[row]))
                            << copied[row];
                        if (same)
                            model.records.erase(now);
                    }
                    copy.reset();
                    break;
                }
                copy.reset(new YRecordTable::RangeCopy);
                copied.clear();
                const unsigned long count = table.CopyRange(stream, group, *copy);
                // The model's size must match both the returned count and, below, the number of
                // rows.
                ASSERT_EQ(model.Range(stream, group).size(), count);
                ASSERT_EQ(count, copy->Rows().size());
                for (const YRecordTable::RangeCopy::Row& row : copy->Rows())
                {
                    std::string rowPath;
                    std::string rowHash;
                    copy->PathOf(row, rowPath);
                    copy->HashOf(row, rowHash);
                    const auto held = model.records.find(rowPath);
                    ASSERT_TRUE(held != model.records.end()) << rowPath;
                    const YFileRecord& r = held->second;
                    // Stream and group are filled in from the model's record, so comparing the
                    // texts proves nothing about them; the two checks after it cover them.
                    const YFileRecord asCopied(r.path, row.isDirectory,
                                               Zyn::Time::YUtc(row.sessionTime), row.metadataSize,
                                               row.databaseId, rowHash, r.streamId, r.groupId);
                    ASSERT_EQ(Describe(r), Describe(asCopied));
                    ASSERT_EQ(stream, std::string(r.streamId));
                    ASSERT_LE(r.groupId, group);
                    copied.push_back(Describe(r));
                }
                break;
            }
            default:
            {
                // A path that is never stored, used as a marker: a failed Find must leave the
                // caller's record as it was.
                YFileRecord found = Make("/untouched", "", "", 0, 0);
                const auto expected = model.records.find(key);
                ASSERT_EQ(expected != model.records.end(), table.Find(key, found)) << key;
                if (expected != model.records.end())
                    ASSERT_EQ(Describe(expected->second), Describe(found));
                else
                    ASSERT_EQ("/untouched", found.path.AsUnixPath());
                unsigned long streamCount = 0;
                for (const auto& entry : model.records)
                    streamCount += entry.second.streamId == stream ? 1 : 0;
                ASSERT_EQ(streamCount, table.CountStream(stream));
                break;
            }
            }
            // Checked after every step, including those that did nothing, so a drifting count is
            // caught where it starts.
            ASSERT_EQ(model.records.size(), table.Size());
        }
        EXPECT_EQ(Contents(model), Contents(table)) << "seed " << seed;
        // A copied range may still be held at this point, so Clear must also work while one
        // exists.
        table.Clear();
        EXPECT_TRUE(table.IsEmpty());
        EXPECT_TRUE(Contents(table).empty());
    }
}

// A range is visited by group, lowest first, whatever order the records
// came in; a record moved to another group or stream is visited there only.
TEST(RecordTable, RangesFollowGroupsAsRecordsMove)
{
    YRecordTable table;
    for (unsigned int group : {5u, 3u, 0u, 9u, 3u, 1u})
    {
        // Size is read before the insert, giving /r/5-0, /r/3-1, /r/0-2, /r/9-3, /r/3-4 and /r/1-5
        // with ids 1 to 6. The suffix keeps the two records of group 3 apart.
        ASSERT_TRUE(
            table.Insert(Make("/r/" + std::to_string(group) + "-" + std::to_string(table.Size()),
                              "ab", "s", group, table.Size() + 1)));
    }
    std::vector<unsigned int> order;
    table.ForRange("s", 9, [&](const YFileRecord& r) { order.push_back(r.groupId); });
    EXPECT_EQ((std::vector<unsigned int>{0, 1, 3, 3, 5, 9}), order);

    // Re-keyed records: moved to group 2, to another stream, back again.
    table.Upsert(Make("/r/9-3", "ab", "s", 2, 4));
    table.Upsert(Make("/r/5-0", "ab", "t", 5, 1));
    // Going back and forth would expose an entry left behind in either stream: /r/5-0 ends in "t",
    // so group 5 must be gone from the next visit.
    table.Upsert(Make("/r/5-0", "ab", "s", 5, 1));
    table.Upsert(Make("/r/5-0", "ab", "t", 5, 1));
    order.clear();
    table.ForRange("s", 100, [&](const YFileRecord& r) { order.push_back(r.groupId); });
    EXPECT_EQ((std::vector<unsigned int>{0, 1, 2, 3, 3}), order);
    EXPECT_EQ(1u, table.CountStream("t"));
    // Groups 0, 1 and 2 go. The two records of group 3 stay in "s", and with /r/5-0 in "t" the
    // table holds three.
    EXPECT_EQ(3u, table.EraseRange("s", 2));
    EXPECT_EQ(2u, table.CountStream("s"));
    EXPECT_EQ(3u, table.Size());
    // A path freed and stored again, in the same group: visited once.
    ASSERT_TRUE(table.Erase("/r/3-1"));
    // The same record as first inserted, id included. A leftover entry for it would make the count
    // below 3 instead of 2.
    ASSERT_TRUE(table.Insert(Make("/r/3-1", "ab", "s", 3, 2)));
    EXPECT_EQ(2u, table.ForRange("s", 3, [](const YFileRecord&) {}));
}

} // namespace
