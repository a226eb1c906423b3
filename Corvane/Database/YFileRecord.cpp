/*
 * Fills file records from a database row or a JSON object, writes them out as JSON and as log
 * text, and tells whether two describe the same file state. Both reading constructors start from
 * the empty record and then hand over to the assignment or to FromJSON, so a field that the source
 * does not supply has a defined value. The JSON form leaves out the stream and group, which
 * therefore do not survive a trip through it.
 */
#include "Corvane/Database/YFileRecord.h"

#include "Zyn/Db/YQueryBase.h"
#include "Zyn/JSON/YObject.h"

namespace Corvane
{
namespace Database
{
namespace
{
// The log type under which a JSON form's read failures are logged.
const unsigned int s_logZynExc = 15;
} // namespace

// The numbers and the flag are set explicitly, as plain types would otherwise start with
// indeterminate values.
YFileRecord::YFileRecord()
    : path(Zyn::YString())
    , isDirectory(false)
    , metadataSize(0)
    , databaseId(0)
    , groupId(0)
{
}

YFileRecord::YFileRecord(const Zyn::File::YPath& pathIn, bool isDirectoryIn,
                         const Zyn::Time::YUtc& backupSessionTimeIn,
                         unsigned long long metadataSizeIn, unsigned long long databaseIdIn,
                         const Zyn::YString& metadataHashIn, const Zyn::YString& streamIdIn,
                         unsigned int groupIdIn)
    : path(pathIn)
    , isDirectory(isDirectoryIn)
    , backupSessionTime(backupSessionTimeIn)
    , metadataSize(metadataSizeIn)
    , databaseId(databaseIdIn)
    , metadataHash(metadataHashIn)
    , streamId(streamIdIn)
    , groupId(groupIdIn)
{
}

YFileRecord::YFileRecord(const Zyn::JSON::YObject& object)
    : YFileRecord()
{
    FromJSON(object);
}

YFileRecord::YFileRecord(std::unique_ptr<Zyn::Db::YQueryBase>& query)
    : YFileRecord()
{
    *this = query;
}

YFileRecord::~YFileRecord() = default;

YFileRecord& YFileRecord::operator=(std::unique_ptr<Zyn::Db::YQueryBase>& query)
{
    const unsigned int count = query->GetFieldCount();
    // Goes by the columns present, so a row without some of them is no error; if a name occurs
    // twice, the later column wins.
    for (unsigned int index = 0; index < count; ++index)
    {
        // The getters read NULL as the empty text or 0.
        const Zyn::YString name = query->GetFieldName(index);
        if (name == "path")
            path = Zyn::File::YPath(query->GetString(index));
        else if (name == "isDirectory")
            isDirectory = query->GetUint32(index) != 0;
        else if (name == "backupSessionTime")
            backupSessionTime = Zyn::Time::YUtc(static_cast<long long>(query->GetUint64(index)));
        else if (name == "metadataSize")
            metadataSize = query->GetUint64(index);
        else if (name == "databaseId")
            databaseId = query->GetUint64(index);
        else if (name == "metadataHash")
            metadataHash = query->GetString(index);
        else if (name == "streamId")
            streamId = query->GetString(index);
        else if (name == "groupId")
            groupId = query->GetUint32(index);
    }
    return *this;
}

Zyn::JSON::YObject YFileRecord::ToJSON() const
{
    Zyn::JSON::YObject object;
    object.Set<Zyn::YString>("path", path.AsUnixPath());
    object.Set<bool>("is_directory", isDirectory);
    // A negative count of seconds goes out as a large unsigned number, -1 as 18446744073709551615,
    // and the cast in FromJSON turns that back into -1.
    object.Set<unsigned long long>("backup_session_time",
                                   static_cast<unsigned long long>(backupSessionTime.GetSeconds()));
    object.Set<unsigned long long>("metadata_size", metadataSize);
    object.Set<unsigned long long>("database_id", databaseId);
    object.Set<Zyn::YString>("metadata_hash", metadataHash);
    return object;
}

// Assigns straight into the fields and does not touch streamId and groupId, so a record that is
// reused keeps its old stream and group.
void YFileRecord::FromJSON(const Zyn::JSON::YObject& object)
{
    // The text "a/b" becomes "/a/b" here, so a relative path does not come back from JSON as
    // ToJSON wrote it.
    path = Zyn::File::YPath("/") + object.Get<Zyn::File::YPath>("path", s_logZynExc);
    isDirectory = object.Get<bool>("is_directory", s_logZynExc);
    backupSessionTime = Zyn::Time::YUtc(
        static_cast<long long>(object.Get<unsigned long long>("backup_session_time", s_logZynExc)));
    metadataSize = object.Get<unsigned long long>("metadata_size", s_logZynExc);
    databaseId = object.Get<unsigned long long>("database_id", s_logZynExc);
    metadataHash = object.Get<Zyn::YString>("metadata_hash", s_logZynExc);
}

bool YFileRecord::operator==(const YFileRecord& other) const
{
    // The sizes are compared first, so records that differ there need no comparison of the hash
    // text.
    return metadataSize == other.metadataSize && metadataHash == other.metadataHash &&
           isDirectory == other.isDirectory;
}

Zyn::YStream& operator<<(Zyn::YStream& stream, const YFileRecord& record)
{
    stream << "YFileRecord("
           << "path = " << record.path << ", isDirectory = " << (record.isDirectory ? 1u : 0u)
           << ", backupSessionTime = " << record.backupSessionTime
           << ", metadataSize = " << record.metadataSize << ", databaseId = " << record.databaseId
           << ", metadataHash = " << record.metadataHash << ", streamId = " << record.streamId
           << ", groupId = " << record.groupId << ")";
    return stream;
}
} // namespace Database
} // namespace Corvane
