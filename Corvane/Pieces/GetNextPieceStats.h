#pragma once

#include <boost/shared_ptr.hpp>

#include "Zyn/JSON/YValue.h"
#include "Zyn/Time/YDuration.h"

namespace Corvane
{
namespace Pieces
{
// Where a backup stream's piece reader spends its time: five accumulated
// durations, never reset. From a stream's second data piece on, the piece's
// and the stream's digests are made together: "piece_hash_piece" is then the
// reader's own thread (both MD5 digests) and "piece_hash_stream" the hashing
// pool (both SHA-1 digests).
struct GetNextPieceStats
{
    Zyn::Time::YDuration pieceTotal;      // "piece_total": whole GetNextPiece calls
    Zyn::Time::YDuration pieceFileRead;   // "piece_file_read": file reads
    Zyn::Time::YDuration pieceHashTotal;  // "piece_hash_total": whole hash updates
    Zyn::Time::YDuration pieceHashPiece;  // "piece_hash_piece": per-piece hashing
    Zyn::Time::YDuration pieceHashStream; // "piece_hash_stream": stream hashing
};
} // namespace Pieces
} // namespace Corvane

namespace Zyn
{
namespace JSON
{
// {"piece_total", "piece_file_read", "piece_hash_total", "piece_hash_piece",
// "piece_hash_stream"}: nanoseconds as unsigned long long numbers.
template <>
boost::shared_ptr<YValue>
YValue::Create<Corvane::Pieces::GetNextPieceStats>(Corvane::Pieces::GetNextPieceStats stats);
} // namespace JSON
} // namespace Zyn
