/*
 * Turns a stream's statistics into a JSON object. Each duration passes through one helper that
 * reduces it to nanoseconds, byte counts and strings go in directly, and the piece reader's
 * timings become a nested object through their own Create specialization.
 */
#include "Corvane/File/StreamStats.h"

#include <type_traits>
#include <utility>

#include "Zyn/JSON/YObject.h"

namespace Zyn
{
namespace JSON
{
namespace
{
// Stops the build if the size's type changes, since the Set calls below name unsigned long long
// and would otherwise convert without notice.
static_assert(
    std::is_same<decltype(Corvane::File::StreamStats::sizeData), unsigned long long>::value,
    "stream sizes travel as JSON numbers");

void PutDuration(YObject& object, const char* key, const Time::YDuration& duration)
{
    object.Set<unsigned long long>(key, duration.AsNanoseconds());
}
} // namespace

template <>
boost::shared_ptr<YValue>
YValue::Create<Corvane::File::StreamStats>(Corvane::File::StreamStats stats)
{
    YObject object;
    PutDuration(object, "interval", stats.interval);
    object.Set<unsigned long long>("size_data", stats.sizeData);
    object.Set<unsigned long long>("size_sent", stats.sizeSent);
    object.Set<unsigned long long>("size_skipped", stats.sizeSkipped);
    PutDuration(object, "time_in_pieces", stats.timeInPieces);
    PutDuration(object, "time_waiting_for_background", stats.timeWaitingForBackground);
    PutDuration(object, "time_in_background", stats.timeInBackground);
    PutDuration(object, "time_in_next_file", stats.timeInNextFile);
    PutDuration(object, "time_waiting_for_first_action", stats.timeWaitingForFirstAction);
    // stats is this function's own copy, so its strings can be moved out; neither is read again.
    object.Set<YString>("current_file", std::move(stats.currentFile));
    object.Set<YString>("stream_id", std::move(stats.streamId));
    object.Put("piece_reader_stats",
               Create<Corvane::Pieces::GetNextPieceStats>(stats.pieceReaderStats));
    return Create<YObject>(std::move(object));
}
} // namespace JSON
} // namespace Zyn
