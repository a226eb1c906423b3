#pragma once

#include <boost/shared_ptr.hpp>

#include "Corvane/Pieces/GetNextPieceStats.h"
#include "Zyn/JSON/YValue.h"
#include "Zyn/String/YString.h"
#include "Zyn/Time/YDuration.h"

namespace Corvane
{
namespace File
{
// A stream's statistics since it was created: its byte counts, where its
// commands and its background work spent their time, the piece reader's
// timings, the file the background work is on and the stream id.
struct StreamStats
{
    Zyn::Time::YDuration interval;
    unsigned long long sizeData = 0;
    unsigned long long sizeSent = 0;
    unsigned long long sizeSkipped = 0;
    Zyn::Time::YDuration timeInPieces;
    Zyn::Time::YDuration timeWaitingForBackground;
    Zyn::Time::YDuration timeInBackground;
    Zyn::Time::YDuration timeInNextFile;
    Zyn::Time::YDuration timeWaitingForFirstAction;
    Corvane::Pieces::GetNextPieceStats pieceReaderStats;
    Zyn::YString currentFile;
    Zyn::YString streamId;
};
} // namespace File
} // namespace Corvane

namespace Zyn
{
namespace JSON
{
// {"interval", "size_data", "size_sent", "size_skipped", "time_in_pieces",
// "time_waiting_for_background", "time_in_background", "time_in_next_file",
// "time_waiting_for_first_action" (numbers: nanoseconds and bytes),
// "current_file", "stream_id" (strings), "piece_reader_stats" (object)}.
template <>
boost::shared_ptr<YValue>
YValue::Create<Corvane::File::StreamStats>(Corvane::File::StreamStats stats);
} // namespace JSON
} // namespace Zyn
