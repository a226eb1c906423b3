/*
 * Writes a snapshot of the piece reader's timings as a JSON object with one number per duration.
 */
#include "Corvane/Pieces/GetNextPieceStats.h"

#include <utility>

#include "Zyn/JSON/YObject.h"

namespace Zyn
{
namespace JSON
{
// Callers need the header's declaration of this specialisation before they first use it.
template <>
boost::shared_ptr<YValue>
YValue::Create<Corvane::Pieces::GetNextPieceStats>(Corvane::Pieces::GetNextPieceStats stats)
{
    YObject object;
    object.Set<unsigned long long>("piece_total", stats.pieceTotal.AsNanoseconds());
    object.Set<unsigned long long>("piece_file_read", stats.pieceFileRead.AsNanoseconds());
    object.Set<unsigned long long>("piece_hash_total", stats.pieceHashTotal.AsNanoseconds());
    object.Set<unsigned long long>("piece_hash_piece", stats.pieceHashPiece.AsNanoseconds());
    object.Set<unsigned long long>("piece_hash_stream", stats.pieceHashStream.AsNanoseconds());
    // The local object is moved out here, so further keys belong above this line.
    return Create<YObject>(std::move(object));
}
} // namespace JSON
} // namespace Zyn
