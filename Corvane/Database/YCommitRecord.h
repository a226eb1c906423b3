#pragma once

#include <boost/shared_ptr.hpp>

#include "Zyn/JSON/YValue.h"
#include "Zyn/String/YStream.h"
#include "Zyn/String/YString.h"
#include "Zyn/Time/YUtc.h"
#include "Zyn/Type/YUuid.h"

// The commit record and its JSON form. Include this header wherever a commit
// record is written to or read from JSON, so that the conversions below are
// the ones used.

namespace Corvane
{
namespace Database
{
// States that one backup stream of one backup session was committed: one row
// of commit_info, and one element of the appliance's own list of commits. A
// plain value, ordered for sets.
class YCommitRecord
{
public:
    // Session time 0, empty stream id, the nil commit id.
    YCommitRecord();
    YCommitRecord(Zyn::Time::YUtc backupSessionTime, Zyn::YString streamId,
                  Zyn::Type::YUuid commitId);

    // All three fields equal: the time, the stream id byte for byte and the
    // 16 commit-id bytes.
    bool operator==(const YCommitRecord& other) const;
    bool operator!=(const YCommitRecord& other) const { return !(*this == other); }
    // By session time (unsigned), then stream id (unsigned bytes, a proper
    // prefix first), then commit-id bytes (unsigned).
    bool operator<(const YCommitRecord& other) const;
    // True when the commit id is the nil UUID, whatever the other fields.
    bool IsNull() const;

    Zyn::Time::YUtc backupSessionTime;
    Zyn::YString streamId;
    Zyn::Type::YUuid commitId;
};

// "YCommitRecord(backupSessionTime = <date and time>, streamId = ...,
// commitId = <UUID>)".
Zyn::YStream& operator<<(Zyn::YStream& stream, const YCommitRecord& record);
} // namespace Database
} // namespace Corvane

namespace Zyn
{
namespace JSON
{
// {"backup_session_time": seconds (unsigned), "commit_id": the lower-case
// 36-character UUID text, "stream_id": the text as held}.
template <>
boost::shared_ptr<YValue>
YValue::Create<Corvane::Database::YCommitRecord>(Corvane::Database::YCommitRecord record);

// Reads the form above: a value that is not an object raises 58 "Unable to
// cast "; each member is required (59 "Required field missing <key>"); the
// time converts leniently (164 "Unable to convert uint64_t"); the stream id
// and commit id must be strings (58), and the commit id a UUID text (58
// "Failed to parse uuid string <text>"). Failures are logged under ZYN_EXC.
// Get<YCommitRecord> converts once and keeps the record in the value.
template <>
Corvane::Database::YCommitRecord YValue::Convert<Corvane::Database::YCommitRecord>() const;
} // namespace JSON
} // namespace Zyn
