#include "Corvane/Database/YCommitRecord.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "Zyn/JSON/YObject.h"

namespace Corvane
{
namespace Database
{
namespace
{
// Byte order of two texts: negative, 0 or positive.
int CompareBytes(const Zyn::YString& a, const Zyn::YString& b)
{
    const std::size_t common = std::min(a.size(), b.size());
    const int result = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
    if (result != 0)
        return result;
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}
} // namespace

YCommitRecord::YCommitRecord() = default;

YCommitRecord::YCommitRecord(Zyn::Time::YUtc backupSessionTimeIn, Zyn::YString streamIdIn,
                             Zyn::Type::YUuid commitIdIn)
    : backupSessionTime(backupSessionTimeIn)
    , streamId(std::move(streamIdIn))
    , commitId(commitIdIn)
{
}

bool YCommitRecord::operator==(const YCommitRecord& other) const
{
    return backupSessionTime == other.backupSessionTime &&
           CompareBytes(streamId, other.streamId) == 0 && commitId == other.commitId;
}

bool YCommitRecord::operator<(const YCommitRecord& other) const
{
    const unsigned long long time = static_cast<unsigned long long>(backupSessionTime.GetSeconds());
    const unsigned long long otherTime =
        static_cast<unsigned long long>(other.backupSessionTime.GetSeconds());
    if (time != otherTime)
        return time < otherTime;
    const int streams = CompareBytes(streamId, other.streamId);
    if (streams != 0)
        return streams < 0;
    // boost's uuid order is that of the 16 bytes, unsigned.
    return commitId < other.commitId;
}

bool YCommitRecord::IsNull() const
{
    return commitId.IsNil();
}

Zyn::YStream& operator<<(Zyn::YStream& stream, const YCommitRecord& record)
{
    stream << "YCommitRecord("
           << "backupSessionTime = " << record.backupSessionTime
           << ", streamId = " << record.streamId << ", commitId = " << record.commitId << ")";
    return stream;
}
} // namespace Database
} // namespace Corvane

namespace Zyn
{
namespace JSON
{
namespace
{
const unsigned int s_logZynExc = 15;
} // namespace

template <>
boost::shared_ptr<YValue>
YValue::Create<Corvane::Database::YCommitRecord>(Corvane::Database::YCommitRecord record)
{
    YObject object;
    object.Set<unsigned long long>(
        "backup_session_time",
        static_cast<unsigned long long>(record.backupSessionTime.GetSeconds()));
    object.Set<YString>("stream_id", std::move(record.streamId));
    object.Set<YString>("commit_id", record.commitId.GetString());
    return Create<YObject>(std::move(object));
}

template <>
Corvane::Database::YCommitRecord YValue::Convert<Corvane::Database::YCommitRecord>() const
{
    const YObject& object = AsObject();
    const unsigned long long time =
        object.Get<unsigned long long>("backup_session_time", s_logZynExc);
    const YString& streamId = object.Get<YString>("stream_id", s_logZynExc);
    const YString& commitId = object.Get<YString>("commit_id", s_logZynExc);
    return Corvane::Database::YCommitRecord(Time::YUtc(static_cast<long long>(time)), streamId,
                                            Type::YUuid(commitId));
}
} // namespace JSON
} // namespace Zyn
