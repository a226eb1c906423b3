#pragma once

#include <memory>

#include "Zyn/File/YPath.h"
#include "Zyn/JSON/IJSON.h"
#include "Zyn/String/YStream.h"
#include "Zyn/String/YString.h"
#include "Zyn/Time/YUtc.h"

namespace Zyn
{
namespace Db
{
class YQueryBase;
}
} // namespace Zyn

namespace Corvane
{
namespace Database
{
// What the agent database knows about one backed-up path: a row of
// file_info, an entry of the in-memory table of pending records, or an
// element of the appliance's rebuild data. A plain value, copied freely.
class YFileRecord : public Zyn::JSON::IJSON
{
public:
    // The empty record: empty path and strings, false, every number 0.
    YFileRecord();
    YFileRecord(const Zyn::File::YPath& path, bool isDirectory,
                const Zyn::Time::YUtc& backupSessionTime, unsigned long long metadataSize,
                unsigned long long databaseId, const Zyn::YString& metadataHash,
                const Zyn::YString& streamId, unsigned int groupId);
    // The empty record, then FromJSON; its errors pass on and no record is made.
    explicit YFileRecord(const Zyn::JSON::YObject& object);
    // The empty record, then the query's current row (see the assignment).
    explicit YFileRecord(std::unique_ptr<Zyn::Db::YQueryBase>& query);
    YFileRecord(const YFileRecord& other) = default;
    YFileRecord& operator=(const YFileRecord& other) = default;
    ~YFileRecord() override;

    // Reads the query's current row by column name (exact, case-sensitive;
    // any order, any subset; other columns ignored): "path", "isDirectory",
    // "backupSessionTime", "metadataSize", "databaseId", "metadataHash",
    // "streamId", "groupId". A NULL column gives the empty value; fields
    // without a column keep theirs. Errors of the query's getters pass on.
    YFileRecord& operator=(std::unique_ptr<Zyn::Db::YQueryBase>& query);

    // {"backup_session_time", "database_id", "is_directory", "metadata_hash",
    // "metadata_size", "path"}: the path's text as held, unsigned numbers.
    // The stream and group are not part of it.
    Zyn::JSON::YObject ToJSON() const override;
    // Reads the six members, each required (59 "Required field missing
    // <key>"), leniently converted (164 for a value that does not convert,
    // 58 for a hash that is not a string), all under log type ZYN_EXC. The
    // path is joined to "/" (a relative text gains a leading "/"). Fields
    // read before a failing member keep their new values.
    void FromJSON(const Zyn::JSON::YObject& object) override;

    void SetDatabaseId(unsigned long long databaseId) { this->databaseId = databaseId; }

    // Whether the file is unchanged: equal metadata size, metadata hash (byte
    // for byte) and directory flag; path, time, id, stream and group are not
    // compared.
    bool operator==(const YFileRecord& other) const;
    bool operator!=(const YFileRecord& other) const { return !(*this == other); }

    // Normalised: "/" separators, no trailing separator; the bytes of the
    // name as given (not necessarily UTF-8).
    Zyn::File::YPath path;
    bool isDirectory;
    Zyn::Time::YUtc backupSessionTime;
    unsigned long long metadataSize;
    // 0 until the appliance assigned one.
    unsigned long long databaseId;
    Zyn::YString metadataHash;
    // The stream and group that carry a pending record; empty and 0 for a
    // record read from file_info. Group 0 holds unchanged files.
    Zyn::YString streamId;
    unsigned int groupId;
};

// "YFileRecord(path = ..., isDirectory = 0|1, backupSessionTime = <date and
// time>, metadataSize = n, databaseId = n, metadataHash = ..., streamId =
// ..., groupId = n)".
Zyn::YStream& operator<<(Zyn::YStream& stream, const YFileRecord& record);
} // namespace Database
} // namespace Corvane
