#pragma once

// The load client's store: the appliance store's on-disk format (a
// directory with catalogue.sqlite and data/XY/HASH, see appliance/STORE.md),
// written by several stream threads at once. Data files are written without
// a sync each, to a temporary name and renamed into place; the catalogue is
// one SQLite connection behind the store's lock, and the groups of one reply
// are applied in one transaction.

#include <sqlite3.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "Zyn/Memory/YHeap.h"

namespace Load
{
// The agent's hash text (MD5 then SHA-1 of bytes, 72 lower-case digits).
std::string HashText(const void* data, std::size_t size);
bool IsHashText(const std::string& text);

// A data stream as its end piece described it: hash, size and the data
// pieces' hashes in order.
struct Stream
{
    std::string hash;
    unsigned long long size = 0;
    std::vector<std::string> pieces;
};

// One change to the object's file records.
struct Change
{
    bool remove = false;
    unsigned long long databaseId = 0;
    std::string path;
    bool isDirectory = false;
    std::string metadataText;
    std::string metadataHash;
    bool hasStream = false;
    Stream stream;
};

// One entry of a backup as a restore sends it.
struct Entry
{
    std::string path;
    unsigned long long databaseId = 0;
    bool isDirectory = false;
    std::string metadataText;
    std::string metadataHash;
    bool hasStream = false;
    Stream stream;
};

struct Commit
{
    unsigned long long sessionTime = 0;
    std::string streamId;
    std::string commitId;
};

class Store
{
public:
    explicit Store(const std::string& directory);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Data files.
    bool HasData(const std::string& hash) const;
    // Keeps bytes under hash unless present; with verify the bytes are
    // hashed first and a mismatch raised.
    void PutData(const std::string& hash, const unsigned char* data, std::size_t size, bool verify);
    // The bytes kept under hash, read straight into the buffer that carries
    // them on (no zero fill, no intermediate copy).
    Zyn::Memory::YHeap<unsigned char> GetData(const std::string& hash) const;

    long long ObjectId(const std::string& clientId, const std::string& name);
    // Takes the next database id of the object (kept in memory, written
    // with the next Apply).
    unsigned long long TakeDatabaseId(long long object);
    std::vector<Commit> Commits(long long object);
    void ConfirmCommit(long long object, const Commit& commit);
    // The changes in one transaction.
    void Apply(long long object, unsigned long long sessionTime,
               const std::vector<Change>& changes);

    long long BeginBackup(long long object, unsigned long long sessionTime,
                          const std::string& root);
    // The backup's entries: the object's files at its root and below, as
    // they stand now (every stream's changes applied).
    void RecordEntries(long long backup);
    // Marks the backup complete: the latest one a restore takes.
    void CompleteBackup(long long backup);
    // The latest complete backup of the store: (id, client id, root).
    bool LatestBackup(long long& backup, std::string& clientId, std::string& root);
    std::vector<Entry> Entries(long long backup);

private:
    std::string DataPath(const std::string& hash) const;
    void Exec(const char* sql);
    sqlite3_stmt* Prepare(const char* sql);

    std::string m_directory;
    int m_dataFd = -1;
    // The catalogue's: one transaction at a time. The counters below are
    // taken without it, so that a stream that numbers its groups or names a
    // temporary file never waits for another stream's catalogue writes.
    mutable std::mutex m_mutex;
    sqlite3* m_db = nullptr;
    std::atomic<unsigned long long> m_tmpCounter{0};
    std::atomic<long long> m_idObject{0};
    std::atomic<unsigned long long> m_nextId{0};
};
} // namespace Load
