#pragma once

namespace Corvane
{
namespace Pieces
{
class YStreamBeginPiece;
class YDataPiece;
class YStreamEndPiece;

// Puts the stream pieces of one restored entry into it, in the order they
// arrive. Failures raise YError; one thread at a time.
class IPieceWriter
{
public:
    virtual ~IPieceWriter() = default;
    virtual void StreamBeginPiece(YStreamBeginPiece& piece) = 0;
    virtual void DataPiece(YDataPiece& piece) = 0;
    virtual void StreamEndPiece(YStreamEndPiece& piece) = 0;
    // The group ended with its metadata, before any stream: the entry is
    // complete as it stands (a file without data).
    virtual void EndWithoutStream() {}
};
} // namespace Pieces
} // namespace Corvane
