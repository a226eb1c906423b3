#pragma once

#include <boost/shared_ptr.hpp>

#include "Zyn/String/YString.h"

namespace Corvane
{
namespace Pieces
{
class YPieceBase;
struct GetNextPieceStats;

// Turns one file being backed up into its pieces: the group metadata piece,
// then the stream's begin, data and end pieces. Owned by the file's INCLUDE
// action; destroying it closes the file.
class IPieceReader
{
public:
    virtual ~IPieceReader() = default;
    // The group metadata piece of the file, with the given source tag.
    virtual boost::shared_ptr<YPieceBase> GetMetadataPiece(Zyn::YString sourceTag) = 0;
    // The next piece of the stream; empty once the reader has none left.
    virtual boost::shared_ptr<YPieceBase> GetNextPiece(GetNextPieceStats& stats) = 0;
    // The bytes asked for per read.
    virtual unsigned int GetPieceSize() const = 0;
};
} // namespace Pieces
} // namespace Corvane
