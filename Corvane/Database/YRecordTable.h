#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include <boost/unordered_map.hpp>

#include "Corvane/Database/YFileRecord.h"
#include "Zyn/File/YPath.h"
#include "Zyn/String/YString.h"

namespace Corvane
{
namespace Database
{
// The agent database's records not yet written to file_info, kept small: a
// record holds its name (the text after the path's last "/"), the id of its
// directory (the text before it, held once for all the records under it),
// its stream's index and its numbers, with the name and the metadata hash in
// one block of its own (a hash of hexadecimal digits packed to its bytes).
// Two indexes of 32-bit record numbers: by path (unique) and, per stream, by
// group. Paths are compared byte for byte. Not thread-safe; the database's
// lock guards it.
class YRecordTable
{
public:
    YRecordTable();
    ~YRecordTable();
    YRecordTable(const YRecordTable&) = delete;
    YRecordTable& operator=(const YRecordTable&) = delete;

    std::size_t Size() const { return m_size; }
    bool IsEmpty() const { return m_size == 0; }

    // The record of the path's text; false, and record untouched, when none.
    bool Find(const Zyn::YString& path, YFileRecord& record) const;
    // The same, the record taking path itself rather than a path built anew.
    bool Find(const Zyn::File::YPath& path, YFileRecord& record) const;
    // Stores the record unless its path has one already (then false).
    bool Insert(const YFileRecord& record);
    // Stores the record, replacing the one of its path.
    void Upsert(const YFileRecord& record);
    // Drops the path's record; false when there was none.
    bool Erase(const Zyn::YString& path);
    void Clear();

    // Calls fn(record) for every record, in no particular order.
    template <typename F>
    void ForEach(F&& fn) const
    {
        for (std::uint32_t slot = 0; slot < m_slots.size(); ++slot)
        {
            if (m_slots[slot].used)
                fn(Materialise(slot));
        }
    }
    // Calls fn(record) for the stream's records of groups 0 to groupId, by
    // group; returns their count.
    template <typename F>
    unsigned long ForRange(const Zyn::YString& streamId, unsigned int groupId, F&& fn)
    {
        unsigned long count = 0;
        VisitRange(streamId, groupId, [&](std::uint32_t slot) {
            fn(Materialise(slot));
            ++count;
        });
        return count;
    }
    // Drops the stream's records of groups 0 to groupId; returns their count.
    unsigned long EraseRange(const Zyn::YString& streamId, unsigned int groupId);

    // A range's records as they stood when copied: each row's slot and
    // stamp, its numbers, and its path and stored hash in one text. Made by
    // CopyRange; read without the table.
    class RangeCopy
    {
    public:
        struct Row
        {
            std::uint32_t slot;
            std::uint32_t stamp;
            std::size_t textAt;
            std::uint32_t pathSize;
            std::uint32_t hashSize;
            long long sessionTime;
            unsigned long long metadataSize;
            unsigned long long databaseId;
            bool isDirectory;
            bool hashPacked;
        };
        const std::vector<Row>& Rows() const { return m_rows; }
        // Empties the copy and keeps its room for the next.
        void Clear()
        {
            m_rows.clear();
            m_text.clear();
        }
        // The row's path, and its metadata hash as the record holds it.
        void PathOf(const Row& row, std::string& path) const;
        void HashOf(const Row& row, std::string& hash) const;

    private:
        friend class YRecordTable;
        std::vector<Row> m_rows;
        std::string m_text;
    };
    // Appends the stream's records of groups 0 to groupId to copy, by
    // group; returns their count.
    unsigned long CopyRange(const Zyn::YString& streamId, unsigned int groupId, RangeCopy& copy);
    // Drops the record a row of copy was taken from when the table still
    // holds it as copied: neither dropped, replaced by another stream's or
    // group's, nor given other numbers or another hash since. False, and
    // nothing dropped, otherwise.
    bool EraseIfUnchanged(const RangeCopy& copy, const RangeCopy::Row& row);
    // The number of the stream's records.
    unsigned long CountStream(const Zyn::YString& streamId);
    // Whether a record belongs to a group above groupId.
    bool AnyAbove(unsigned int groupId) const;
    // Every stream that has had records here, in the order first seen.
    const std::vector<Zyn::YString>& StreamIds() const { return m_streams; }

private:
    static constexpr std::uint32_t kNone = 0xffffffffu;

    struct Slot
    {
        long long sessionTime = 0;
        unsigned long long metadataSize = 0;
        unsigned long long databaseId = 0;
        // The name's bytes, then the hash's (packed or as given).
        char* text = nullptr;
        std::uint32_t directory = kNone;
        std::uint32_t groupId = 0;
        // Changed whenever the record's (stream, group) entry is made anew,
        // so that older entries of the slot read as stale.
        std::uint32_t stamp = 0;
        std::uint32_t hash = 0;
        std::uint32_t nameSize = 0;
        std::uint32_t hashSize = 0;
        std::uint32_t stream = 0;
        bool used = false;
        bool isDirectory = false;
        bool hashPacked = false;
    };
    struct Directory
    {
        std::string text;
        std::uint32_t records = 0;
    };
    // One entry of a stream's group index; stale when its slot no longer
    // carries that group and stamp.
    struct GroupEntry
    {
        std::uint32_t groupId;
        std::uint32_t slot;
        std::uint32_t stamp;
    };
    struct StreamIndex
    {
        std::deque<GroupEntry> entries;
        bool sorted = true;
    };

    // Hashing and comparing a directory's text, held or borrowed (pointer
    // and size), alike.
    typedef std::pair<const char*, std::size_t> TextView;
    struct TextHash
    {
        std::size_t operator()(const std::string& text) const;
        std::size_t operator()(const TextView& text) const;
    };
    struct TextEqual
    {
        bool operator()(const TextView& a, const std::string& b) const;
        bool operator()(const std::string& a, const TextView& b) const { return (*this)(b, a); }
    };

    // The directory id and name of a path's text; false when the directory
    // is not held (so no record can have the path).
    bool Split(const Zyn::YString& path, std::uint32_t& directory, std::size_t& nameStart) const;
    std::uint32_t AcquireDirectory(const char* text, std::size_t size);
    void ReleaseDirectory(std::uint32_t directory);
    std::uint32_t StreamIndexOf(const Zyn::YString& streamId);
    // The slot of (directory, name), or kNone.
    std::uint32_t Locate(std::uint32_t directory, const char* name, std::size_t size,
                         std::uint32_t hash) const;
    static std::uint32_t HashOf(std::uint32_t directory, const char* name, std::size_t size);
    void IndexInsert(std::uint32_t slot);
    void IndexRemove(std::uint32_t slot);
    void Grow();
    // Fills slot from record (a new slot, or one being replaced).
    void Fill(std::uint32_t slot, const YFileRecord& record, std::uint32_t directory,
              const char* name, std::size_t nameSize, std::uint32_t hash);
    void AddGroupEntry(std::uint32_t slot);
    void Free(std::uint32_t slot);
    // Appends the path of slot's record (its directory, "/", its name) to
    // text.
    void AppendPath(std::uint32_t slot, std::string& text) const;
    // The record of slot; its path is *path when given, else built from the
    // directory and the name.
    YFileRecord Materialise(std::uint32_t slot, const Zyn::File::YPath* path = nullptr) const;
    std::uint32_t SlotOf(const Zyn::YString& path) const;
    bool IsLive(const GroupEntry& entry, std::uint32_t stream) const;
    // Sorts the stream's entries by group and drops the stale ones.
    StreamIndex* PrepareStream(const Zyn::YString& streamId);
    template <typename F>
    void VisitRange(const Zyn::YString& streamId, unsigned int groupId, F&& fn)
    {
        StreamIndex* index = PrepareStream(streamId);
        if (index == nullptr)
            return;
        const std::uint32_t stream = m_streamIds.at(streamId);
        for (const GroupEntry& entry : index->entries)
        {
            if (entry.groupId > groupId)
                break;
            if (IsLive(entry, stream))
                fn(entry.slot);
        }
    }
    void CompactGroupEntries();

    std::vector<Slot> m_slots;
    std::vector<std::uint32_t> m_freeSlots;
    std::size_t m_size = 0;
    // Open addressing, linear probing: slot numbers or kNone.
    std::vector<std::uint32_t> m_index;
    std::vector<Directory> m_directories;
    std::vector<std::uint32_t> m_freeDirectories;
    boost::unordered_map<std::string, std::uint32_t, TextHash> m_directoryIds;
    std::vector<Zyn::YString> m_streams;
    boost::unordered_map<std::string, std::uint32_t> m_streamIds;
    std::vector<StreamIndex> m_groups;
    std::size_t m_staleEntries = 0;
};
} // namespace Database
} // namespace Corvane
