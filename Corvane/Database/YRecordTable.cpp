/*
 * Keeps file records in memory, found by path through a hash index and by stream and group through
 * a list per stream. A path is split at its last slash into a shared, counted directory text and a
 * name, which lies with the metadata hash in one block owned by the slot. The index and the lists
 * refer to slots by number, as the slots may move when their vector grows. Entries of the lists
 * are not removed with their record but recognised as outdated by a stamp and dropped later. No
 * method here takes a lock.
 */
#include "Corvane/Database/YRecordTable.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include <boost/functional/hash.hpp>

#include "Zyn/File/YPath.h"

namespace Corvane
{
namespace Database
{
namespace
{
// Has to be a power of two, because the index is addressed with size - 1 as a bit mask; Grow
// doubles it and so keeps this.
const std::size_t kFirstIndexSize = 1024;

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    // Upper case counts as no digit: packed and written back in lower case, "AB" would return as
    // "ab".
    return -1;
}

// Whether text is lowercase hexadecimal digits of an even count, as the
// metadata hashes are: then it is kept as its bytes.
bool IsPackable(const std::string& text)
{
    if (text.empty() || text.size() % 2 != 0)
        return false;
    for (const char c : text)
    {
        if (HexValue(c) < 0)
            return false;
    }
    return true;
}

// The metadata hash a record stores at stored (size bytes, its hexadecimal
// digits packed two to a byte when packed) as text, in hash.
void HashText(const char* stored, std::uint32_t size, bool packed, std::string& hash)
{
    static const char kDigits[] = "0123456789abcdef";
    if (!packed)
    {
        hash.assign(stored, size);
        return;
    }
    hash.clear();
    hash.reserve(size * 2);
    for (std::uint32_t i = 0; i < size; ++i)
    {
        const unsigned char byte = static_cast<unsigned char>(stored[i]);
        hash.push_back(kDigits[byte >> 4]);
        hash.push_back(kDigits[byte & 15]);
    }
}
} // namespace

std::size_t YRecordTable::TextHash::operator()(const std::string& text) const
{
    return boost::hash_range(text.begin(), text.end());
}

std::size_t YRecordTable::TextHash::operator()(const TextView& text) const
{
    // Has to give the same value as the overload for strings, or a look-up by pointer and length
    // would miss keys stored as strings.
    return boost::hash_range(text.first, text.first + text.second);
}

bool YRecordTable::TextEqual::operator()(const TextView& a, const std::string& b) const
{
    return a.second == b.size() && std::memcmp(a.first, b.data(), a.second) == 0;
}

YRecordTable::YRecordTable()
    : m_index(kFirstIndexSize, kNone)
{
}

YRecordTable::~YRecordTable()
{
    for (Slot& slot : m_slots)
        std::free(slot.text);
}

std::uint32_t YRecordTable::HashOf(std::uint32_t directory, const char* name, std::size_t size)
{
    // Starting from the directory number keeps equal names in different directories apart; the
    // upper half is then folded in, so the low bits that pick the cell depend on it too.
    std::size_t seed = directory;
    boost::hash_combine(seed, boost::hash_range(name, name + size));
    return static_cast<std::uint32_t>(seed ^ (seed >> 32));
}

bool YRecordTable::Split(const Zyn::YString& path, std::uint32_t& directory,
                         std::size_t& nameStart) const
{
    // "/a/b.txt" gives the directory "/a" and a name from offset 3, "/b" the empty directory text,
    // and "b" no directory at all, which is kNone.
    const std::size_t slash = path.rfind('/');
    if (slash == Zyn::YString::npos)
    {
        directory = kNone;
        nameStart = 0;
        return true;
    }
    const auto found =
        m_directoryIds.find(std::make_pair(path.data(), slash), TextHash(), TextEqual());
    if (found == m_directoryIds.end())
        return false;
    directory = found->second;
    nameStart = slash + 1;
    return true;
}

std::uint32_t YRecordTable::Locate(std::uint32_t directory, const char* name, std::size_t size,
                                   std::uint32_t hash) const
{
    // Probes cell by cell from the hash's home and wraps at the end. The loop stops only at a
    // match or an empty cell, so the index must not become full; Insert grows it beyond 70
    // percent. Comparing the stored hash first spares needless text comparisons.
    const std::size_t mask = m_index.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask)
    {
        const std::uint32_t slot = m_index[at];
        if (slot == kNone)
            return kNone;
        const Slot& s = m_slots[slot];
        if (s.hash == hash && s.directory == directory && s.nameSize == size &&
            std::memcmp(s.text, name, size) == 0)
            return slot;
    }
}

std::uint32_t YRecordTable::SlotOf(const Zyn::YString& path) const
{
    std::uint32_t directory = kNone;
    std::size_t nameStart = 0;
    if (!Split(path, directory, nameStart))
        return kNone;
    const char* name = path.data() + nameStart;
    const std::size_t size = path.size() - nameStart;
    return Locate(directory, name, size, HashOf(directory, name, size));
}

bool YRecordTable::Find(const Zyn::YString& path, YFileRecord& record) const
{
    const std::uint32_t slot = SlotOf(path);
    if (slot == kNone)
        return false;
    record = Materialise(slot);
    return true;
}

bool YRecordTable::Find(const Zyn::File::YPath& path, YFileRecord& record) const
{
    const std::uint32_t slot = SlotOf(path.AsUnixPath());
    if (slot == kNone)
        return false;
    record = Materialise(slot, &path);
    return true;
}

// Returns the number of the directory text and counts one more record for it; each call is to be
// matched by a ReleaseDirectory. Numbers given up earlier are used again before the list grows.
std::uint32_t YRecordTable::AcquireDirectory(const char* text, std::size_t size)
{
    const auto found = m_directoryIds.find(std::make_pair(text, size), TextHash(), TextEqual());
    std::uint32_t id;
    if (found != m_directoryIds.end())
    {
        id = found->second;
    }
    else
    {
        if (m_freeDirectories.empty())
        {
            id = static_cast<std::uint32_t>(m_directories.size());
            m_directories.emplace_back();
        }
        else
        {
            id = m_freeDirectories.back();
            m_freeDirectories.pop_back();
        }
        m_directories[id].text.assign(text, size);
        m_directories[id].records = 0;
        m_directoryIds.emplace(m_directories[id].text, id);
    }
    ++m_directories[id].records;
    return id;
}

void YRecordTable::ReleaseDirectory(std::uint32_t directory)
{
    if (directory == kNone)
        return;
    Directory& entry = m_directories[directory];
    if (--entry.records != 0)
        return;
    // The map entry goes first, while the text that finds it still exists.
    m_directoryIds.erase(entry.text);
    std::string().swap(entry.text);
    m_freeDirectories.push_back(directory);
}

// Gives a new stream the next number, which is its position in both m_streams and m_groups. The
// number stays valid for good, as Clear empties the lists but forgets no stream.
std::uint32_t YRecordTable::StreamIndexOf(const Zyn::YString& streamId)
{
    const auto found = m_streamIds.find(streamId);
    if (found != m_streamIds.end())
        return found->second;
    const std::uint32_t id = static_cast<std::uint32_t>(m_streams.size());
    m_streams.push_back(streamId);
    m_groups.emplace_back();
    m_streamIds.emplace(streamId, id);
    return id;
}

// Writes the record into the slot, whether new or in use, and replaces its text block. It counts
// no directory and does not touch the index: Insert does both, and Upsert needs neither because
// the path stays the same.
void YRecordTable::Fill(std::uint32_t slot, const YFileRecord& record, std::uint32_t directory,
                        const char* name, std::size_t nameSize, std::uint32_t hash)
{
    const std::string& metadataHash = record.metadataHash;
    const bool packed = IsPackable(metadataHash);
    const std::size_t hashSize = packed ? metadataHash.size() / 2 : metadataHash.size();
    // Name and hash share a block: "b.txt" with a hash of 64 hexadecimal digits takes 5 + 32 = 37
    // bytes. At least 1 is asked for, as malloc(0) may return null and would look like a failure.
    // The old block is freed only after this succeeded.
    char* text = static_cast<char*>(std::malloc(std::max<std::size_t>(nameSize + hashSize, 1)));
    if (text == nullptr)
        throw std::bad_alloc();
    std::memcpy(text, name, nameSize);
    if (packed)
    {
        for (std::size_t i = 0; i < hashSize; ++i)
        {
            text[nameSize + i] = static_cast<char>((HexValue(metadataHash[2 * i]) << 4) |
                                                   HexValue(metadataHash[2 * i + 1]));
        }
    }
    else
    {
        std::memcpy(text + nameSize, metadataHash.data(), hashSize);
    }
    Slot& s = m_slots[slot];
    std::free(s.text);
    s.text = text;
    s.nameSize = static_cast<std::uint32_t>(nameSize);
    s.hashSize = static_cast<std::uint32_t>(hashSize);
    s.hashPacked = packed;
    s.directory = directory;
    s.hash = hash;
    s.sessionTime = record.backupSessionTime.GetSeconds();
    s.metadataSize = record.metadataSize;
    s.databaseId = record.databaseId;
    s.isDirectory = record.isDirectory;
    s.used = true;
    const std::uint32_t stream = StreamIndexOf(record.streamId);
    // A record that stays in its stream and group keeps its entry and stamp; only a move adds an
    // entry. Insert forces one by setting the stream to kNone beforehand.
    const bool rekeyed = s.stream != stream || s.groupId != record.groupId;
    s.stream = stream;
    s.groupId = record.groupId;
    if (rekeyed)
        AddGroupEntry(slot);
}

void YRecordTable::AddGroupEntry(std::uint32_t slot)
{
    Slot& s = m_slots[slot];
    // Raising the stamp outdates the entries the slot had before.
    ++s.stamp;
    StreamIndex& index = m_groups[s.stream];
    // Appending group 3 after group 5 breaks the order; PrepareStream sorts when the list is next
    // needed.
    if (!index.entries.empty() && index.entries.back().groupId > s.groupId)
        index.sorted = false;
    index.entries.push_back(GroupEntry{s.groupId, slot, s.stamp});
}

bool YRecordTable::Insert(const YFileRecord& record)
{
    const Zyn::YString& path = record.path.AsUnixPath();
    const std::size_t slash = path.rfind('/');
    const std::size_t nameStart = slash == Zyn::YString::npos ? 0 : slash + 1;
    const char* name = path.data() + nameStart;
    const std::size_t nameSize = path.size() - nameStart;
    std::uint32_t directory = kNone;
    if (slash != Zyn::YString::npos)
    {
        std::size_t ignored = 0;
        // The duplicate test comes before AcquireDirectory, so a refused record leaves the
        // directory's count alone.
        if (Split(path, directory, ignored) &&
            Locate(directory, name, nameSize, HashOf(directory, name, nameSize)) != kNone)
            return false;
        directory = AcquireDirectory(path.data(), slash);
    }
    else if (Locate(kNone, name, nameSize, HashOf(kNone, name, nameSize)) != kNone)
    {
        return false;
    }
    std::uint32_t slot;
    try
    {
        if (m_freeSlots.empty())
        {
            slot = static_cast<std::uint32_t>(m_slots.size());
            m_slots.emplace_back();
            // A fresh slot has no entry yet: make the first Fill add one.
            m_slots[slot].stream = kNone;
        }
        else
        {
            slot = m_freeSlots.back();
            m_freeSlots.pop_back();
            // The slot keeps the stamp of its earlier use, so entries from then do not match the
            // new record.
            m_slots[slot].stream = kNone;
        }
        Fill(slot, record, directory, name, nameSize, HashOf(directory, name, nameSize));
    }
    catch (...)
    {
        ReleaseDirectory(directory);
        throw;
    }
    ++m_size;
    // With 1024 cells the 717th record makes 7170 > 7168 and doubles the index. The new slot is
    // entered after that, since Grow carries over only the slots already in the index.
    if (m_size * 10 > m_index.size() * 7)
        Grow();
    IndexInsert(slot);
    return true;
}

void YRecordTable::Upsert(const YFileRecord& record)
{
    const Zyn::YString& path = record.path.AsUnixPath();
    std::uint32_t directory = kNone;
    std::size_t nameStart = 0;
    if (Split(path, directory, nameStart))
    {
        const char* name = path.data() + nameStart;
        const std::size_t size = path.size() - nameStart;
        const std::uint32_t hash = HashOf(directory, name, size);
        const std::uint32_t slot = Locate(directory, name, size, hash);
        if (slot != kNone)
        {
            Fill(slot, record, directory, name, size, hash);
            return;
        }
    }
    Insert(record);
}

bool YRecordTable::Erase(const Zyn::YString& path)
{
    std::uint32_t directory = kNone;
    std::size_t nameStart = 0;
    if (!Split(path, directory, nameStart))
        return false;
    const char* name = path.data() + nameStart;
    const std::size_t size = path.size() - nameStart;
    const std::uint32_t slot = Locate(directory, name, size, HashOf(directory, name, size));
    if (slot == kNone)
        return false;
    Free(slot);
    return true;
}

// Takes a live slot out of the index, gives up its directory and text and offers it for reuse.
// Freeing the last record clears the table, after which no slot number is valid.
void YRecordTable::Free(std::uint32_t slot)
{
    IndexRemove(slot);
    Slot& s = m_slots[slot];
    ReleaseDirectory(s.directory);
    std::free(s.text);
    s.text = nullptr;
    s.used = false;
    // Entries of the slot in its stream's index are stale from now on.
    ++s.stamp;
    ++m_staleEntries;
    m_freeSlots.push_back(slot);
    --m_size;
    if (m_size == 0)
    {
        Clear();
    }
    else if (m_staleEntries > m_size + 4096)
    {
        // Waiting for more than m_size + 4096 outdated entries spreads the cost of the pass: with
        // 10000 records left it runs once 14097 have piled up.
        CompactGroupEntries();
    }
}

void YRecordTable::Clear()
{
    for (Slot& slot : m_slots)
        std::free(slot.text);
    // Swapping with empty vectors gives the memory back, where clear() would keep the capacity.
    std::vector<Slot>().swap(m_slots);
    std::vector<std::uint32_t>().swap(m_freeSlots);
    std::vector<std::uint32_t>(kFirstIndexSize, kNone).swap(m_index);
    std::vector<Directory>().swap(m_directories);
    std::vector<std::uint32_t>().swap(m_freeDirectories);
    m_directoryIds.clear();
    for (StreamIndex& index : m_groups)
    {
        std::deque<GroupEntry>().swap(index.entries);
        index.sorted = true;
    }
    m_size = 0;
    m_staleEntries = 0;
}

void YRecordTable::IndexInsert(std::uint32_t slot)
{
    const std::size_t mask = m_index.size() - 1;
    std::size_t at = m_slots[slot].hash & mask;
    while (m_index[at] != kNone)
        at = (at + 1) & mask;
    m_index[at] = slot;
}

void YRecordTable::IndexRemove(std::uint32_t slot)
{
    const std::size_t mask = m_index.size() - 1;
    std::size_t at = m_slots[slot].hash & mask;
    // The slot has to be in the index, or this search would not end.
    while (m_index[at] != slot)
        at = (at + 1) & mask;
    // Backward shift: move up every later entry of the run whose home is not
    // between the hole and it.
    std::size_t hole = at;
    // An emptied cell would end Locate's search too early. With the hole at 5, an entry at 6 whose
    // home is 6 stays, and one at 7 whose home is 5 moves to 5 and leaves the hole at 7.
    for (std::size_t next = (hole + 1) & mask; m_index[next] != kNone; next = (next + 1) & mask)
    {
        const std::size_t home = m_slots[m_index[next]].hash & mask;
        // The second form covers runs that wrap: with the hole at 1022 and the entry at 1, home
        // 1023 lies between and home 1021 does not.
        const bool between =
            hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
        if (between)
            continue;
        m_index[hole] = m_index[next];
        hole = next;
    }
    m_index[hole] = kNone;
}

void YRecordTable::Grow()
{
    std::vector<std::uint32_t> bigger(m_index.size() * 2, kNone);
    m_index.swap(bigger);
    for (const std::uint32_t slot : bigger)
    {
        if (slot != kNone)
            IndexInsert(slot);
    }
}

// Appends to text without clearing it, so CopyRange can gather many paths in one string. Directory
// "" and name "b" give "/b", the reverse of Split.
void YRecordTable::AppendPath(std::uint32_t slot, std::string& text) const
{
    const Slot& s = m_slots[slot];
    if (s.directory != kNone)
    {
        const std::string& directory = m_directories[s.directory].text;
        text.reserve(text.size() + directory.size() + 1 + s.nameSize);
        text.append(directory).append(1, '/');
    }
    text.append(s.text, s.nameSize);
}

YFileRecord YRecordTable::Materialise(std::uint32_t slot, const Zyn::File::YPath* path) const
{
    const Slot& s = m_slots[slot];
    Zyn::YString built;
    if (path == nullptr)
        AppendPath(slot, built);
    // Built as plain bytes: the text class drops trailing NULs as it grows.
    std::string hash;
    HashText(s.text + s.nameSize, s.hashSize, s.hashPacked, hash);
    return YFileRecord(path != nullptr ? *path : Zyn::File::YPath(std::move(built)), s.isDirectory,
                       Zyn::Time::YUtc(s.sessionTime), s.metadataSize, s.databaseId,
                       Zyn::YString(std::move(hash)), m_streams[s.stream], s.groupId);
}

// An entry counts only while its slot is in use and stamp, stream and group still agree, so a slot
// that was reused or moved is not mistaken for the record the entry was made for.
bool YRecordTable::IsLive(const GroupEntry& entry, std::uint32_t stream) const
{
    const Slot& s = m_slots[entry.slot];
    return s.used && s.stamp == entry.stamp && s.stream == stream && s.groupId == entry.groupId;
}

YRecordTable::StreamIndex* YRecordTable::PrepareStream(const Zyn::YString& streamId)
{
    const auto found = m_streamIds.find(streamId);
    if (found == m_streamIds.end())
        return nullptr;
    const std::uint32_t stream = found->second;
    StreamIndex& index = m_groups[stream];
    // Outdated entries are dropped before sorting, but a list already in order is returned with
    // them, so callers still test each entry with IsLive.
    if (!index.sorted)
    {
        std::deque<GroupEntry> live;
        for (const GroupEntry& entry : index.entries)
        {
            if (IsLive(entry, stream))
                live.push_back(entry);
        }
        std::stable_sort(live.begin(), live.end(), [](const GroupEntry& a, const GroupEntry& b) {
            return a.groupId < b.groupId;
        });
        index.entries.swap(live);
        index.sorted = true;
    }
    return &index;
}

// Removes the stream's records of all groups up to and including groupId: with groups 1, 2, 2 and
// 5 and groupId 2, three go.
unsigned long YRecordTable::EraseRange(const Zyn::YString& streamId, unsigned int groupId)
{
    StreamIndex* index = PrepareStream(streamId);
    if (index == nullptr)
        return 0;
    const std::uint32_t stream = m_streamIds.at(streamId);
    std::vector<std::uint32_t> doomed;
    std::size_t end = 0;
    for (const GroupEntry& entry : index->entries)
    {
        if (entry.groupId > groupId)
            break;
        // The slots are gathered first because Free may compact or clear the list this loop walks.
        if (IsLive(entry, stream))
            doomed.push_back(entry.slot);
        ++end;
    }
    index->entries.erase(index->entries.begin(),
                         index->entries.begin() + static_cast<std::ptrdiff_t>(end));
    // Their entries are gone already: not stale.
    const std::size_t stale = m_staleEntries;
    for (const std::uint32_t slot : doomed)
        Free(slot);
    if (m_size != 0)
        m_staleEntries = stale;
    return static_cast<unsigned long>(doomed.size());
}

void YRecordTable::RangeCopy::PathOf(const Row& row, std::string& path) const
{
    path.assign(m_text, row.textAt, row.pathSize);
}

void YRecordTable::RangeCopy::HashOf(const Row& row, std::string& hash) const
{
    HashText(m_text.data() + row.textAt + row.pathSize, row.hashSize, row.hashPacked, hash);
}

unsigned long YRecordTable::CopyRange(const Zyn::YString& streamId, unsigned int groupId,
                                      RangeCopy& copy)
{
    unsigned long count = 0;
    VisitRange(streamId, groupId, [&](std::uint32_t slot) {
        const Slot& s = m_slots[slot];
        RangeCopy::Row row;
        row.slot = slot;
        row.stamp = s.stamp;
        row.textAt = copy.m_text.size();
        AppendPath(slot, copy.m_text);
        row.pathSize = static_cast<std::uint32_t>(copy.m_text.size() - row.textAt);
        // Copied as stored, packed or not, so EraseIfUnchanged can compare the bytes directly.
        copy.m_text.append(s.text + s.nameSize, s.hashSize);
        row.hashSize = s.hashSize;
        row.sessionTime = s.sessionTime;
        row.metadataSize = s.metadataSize;
        row.databaseId = s.databaseId;
        row.isDirectory = s.isDirectory;
        row.hashPacked = s.hashPacked;
        copy.m_rows.push_back(row);
        ++count;
    });
    return count;
}

bool YRecordTable::EraseIfUnchanged(const RangeCopy& copy, const RangeCopy::Row& row)
{
    // The table may have been cleared since the copy, leaving fewer slots than the row's number.
    if (row.slot >= m_slots.size())
        return false;
    const Slot& s = m_slots[row.slot];
    // The stamp changes when the slot is freed or its record moves to
    // another stream or group; a replacement within the group keeps it, so
    // the numbers and the hash are compared too.
    if (!s.used || s.stamp != row.stamp || s.sessionTime != row.sessionTime ||
        s.metadataSize != row.metadataSize || s.databaseId != row.databaseId ||
        s.isDirectory != row.isDirectory || s.hashPacked != row.hashPacked ||
        s.hashSize != row.hashSize ||
        std::memcmp(s.text + s.nameSize, copy.m_text.data() + row.textAt + row.pathSize,
                    row.hashSize) != 0)
        return false;
    Free(row.slot);
    return true;
}

unsigned long YRecordTable::CountStream(const Zyn::YString& streamId)
{
    StreamIndex* index = PrepareStream(streamId);
    if (index == nullptr)
        return 0;
    const std::uint32_t stream = m_streamIds.at(streamId);
    unsigned long count = 0;
    for (const GroupEntry& entry : index->entries)
    {
        if (IsLive(entry, stream))
            ++count;
    }
    return count;
}

bool YRecordTable::AnyAbove(unsigned int groupId) const
{
    // Looks at the slots of all streams; a record in group groupId itself does not count.
    for (const Slot& slot : m_slots)
    {
        if (slot.used && slot.groupId > groupId)
            return true;
    }
    return false;
}

void YRecordTable::CompactGroupEntries()
{
    for (std::uint32_t stream = 0; stream < m_groups.size(); ++stream)
    {
        std::deque<GroupEntry>& entries = m_groups[stream].entries;
        std::deque<GroupEntry> live;
        // Keeps the order of the entries, so the list's sorted flag stays right.
        for (const GroupEntry& entry : entries)
        {
            if (IsLive(entry, stream))
                live.push_back(entry);
        }
        entries.swap(live);
    }
    m_staleEntries = 0;
}
} // namespace Database
} // namespace Corvane
