/*
 * Converts the four stream pieces (begin, data, hash and end) to JSON, back from JSON and to log
 * text. Each conversion first calls the version of its base class and then handles its own
 * members, so the common fields are written and read in one place. A hash piece is derived from a
 * data piece that already has its ids, and links back to it by sequence id. The data piece has two
 * extra paths, TakeFromJSON and ReleaseToJSON, which treat its byte buffer differently from the
 * plain conversions.
 */
#include <utility>

#include "Corvane/Pieces/Pieces.h"

#include <boost/make_shared.hpp>

#include "Corvane/Pieces/PiecesLog.h"

namespace Corvane
{
namespace Pieces
{
YStreamPieceBase::YStreamPieceBase(unsigned long long sequenceId, unsigned int groupId,
                                   unsigned int subgroupId, ZEF_DATA_TYPES dataType,
                                   unsigned int streamType)
    : YPieceBase(sequenceId, groupId, subgroupId)
    , m_dataType(dataType)
    , m_streamType(streamType)
{
}

// Calls the base version by its qualified name; an unqualified call would be virtual and recurse.
Zyn::JSON::YObject YStreamPieceBase::ToJSON() const
{
    Zyn::JSON::YObject object = YPieceBase::ToJSON();
    object.Set<unsigned int>("data_type", static_cast<unsigned int>(m_dataType));
    object.Set<unsigned int>("stream_type", m_streamType);
    return object;
}

void YStreamPieceBase::FromJSON(const Zyn::JSON::YObject& object)
{
    YPieceBase::FromJSON(object);
    // The cast checks nothing: a number other than 5 is kept, which the enum can hold because its
    // underlying type is fixed as unsigned int. ToJSON writes the same number back.
    m_dataType = static_cast<ZEF_DATA_TYPES>(object.Get<unsigned int>("data_type", kLogZynExc));
    m_streamType = object.Get<unsigned int>("stream_type", kLogZynExc);
}

Zyn::YString YStreamPieceBase::GetLogString() const
{
    Zyn::YStream text;
    text << YPieceBase::GetLogString() << " data_type: " << static_cast<unsigned int>(m_dataType)
         << " stream_type: " << m_streamType;
    return Zyn::YString(text);
}

// begin

YStreamBeginPiece::YStreamBeginPiece(unsigned long long sequenceId, unsigned int groupId,
                                     unsigned int subgroupId, ZEF_DATA_TYPES dataType,
                                     unsigned int streamType, Zyn::YString streamName,
                                     unsigned long long streamSize)
    : YStreamPieceBase(sequenceId, groupId, subgroupId, dataType, streamType)
    , m_streamName(std::move(streamName))
    , m_streamSize(streamSize)
{
}

// The zeros are placeholders that FromJSON overwrites. The virtual call in a constructor runs this
// class's own version, and a missing member throws out of the constructor, so no half-read piece
// comes into being.
YStreamBeginPiece::YStreamBeginPiece(const Zyn::JSON::YObject& object)
    : YStreamPieceBase(0, 0, 0, ZEF_DATA_TYPE_FILE_DATA, kStreamTypeFileData)
    , m_streamSize(0)
{
    FromJSON(object);
}

Zyn::YString YStreamBeginPiece::PieceType() const
{
    // ConstructFromJson and YPieceManager::ReadPieces compare this text, so a change here must be
    // made there too.
    return "begin";
}

Zyn::JSON::YObject YStreamBeginPiece::ToJSON() const
{
    Zyn::JSON::YObject object = YStreamPieceBase::ToJSON();
    object.Set<Zyn::YString>("stream_name", m_streamName);
    object.Set<unsigned long long>("stream_size", m_streamSize);
    return object;
}

void YStreamBeginPiece::FromJSON(const Zyn::JSON::YObject& object)
{
    YStreamPieceBase::FromJSON(object);
    m_streamName = object.Get<Zyn::YString>("stream_name", kLogZynExc);
    m_streamSize = object.Get<unsigned long long>("stream_size", kLogZynExc);
}

Zyn::YString YStreamBeginPiece::GetLogString() const
{
    Zyn::YStream text;
    text << YStreamPieceBase::GetLogString() << " stream_name: " << m_streamName
         << " stream_size: " << m_streamSize;
    return Zyn::YString(text);
}

// data

YDataPiece::YDataPiece(unsigned long long sequenceId, unsigned int groupId, unsigned int subgroupId,
                       ZEF_DATA_TYPES dataType, unsigned int streamType,
                       const Zyn::Crypto::Hash<36u>& hash, Zyn::Memory::YHeap<unsigned char> data)
    : YStreamPieceBase(sequenceId, groupId, subgroupId, dataType, streamType)
    , m_hash(HashText(hash))
    , m_data(std::move(data))
{
}

// Uses the const reading path, in contrast to TakeFromJSON, which needs an object it may change.
YDataPiece::YDataPiece(const Zyn::JSON::YObject& object)
    : YStreamPieceBase(0, 0, 0, ZEF_DATA_TYPE_FILE_DATA, kStreamTypeFileData)
{
    FromJSON(object);
}

// Builds an empty piece and fills it from a non-const object, fetching the bytes with GetData
// instead of the Get that FromJSON uses.
boost::shared_ptr<YDataPiece> YDataPiece::TakeFromJSON(Zyn::JSON::YObject& object)
{
    auto piece = boost::make_shared<YDataPiece>(0, 0, 0, ZEF_DATA_TYPE_FILE_DATA,
                                                kStreamTypeFileData, Zyn::Crypto::Hash<36u>(),
                                                Zyn::Memory::YHeap<unsigned char>());
    // The qualified call reads the base members alone; the virtual FromJSON would also fetch
    // "data" by the other path. The hash and data lines below must therefore keep step with
    // YDataPiece::FromJSON.
    piece->YStreamPieceBase::FromJSON(object);
    piece->m_hash = object.Get<Zyn::YString>("hash", kLogZynExc);
    piece->m_data = object.GetData("data", kLogZynExc);
    return piece;
}

Zyn::YString YDataPiece::PieceType() const
{
    // ReadPieces relies on this name when it casts a piece to YDataPiece without a check, so no
    // other class may return it.
    return "data";
}

// Being const, this leaves the bytes in the piece, which can be converted again.
Zyn::JSON::YObject YDataPiece::ToJSON() const
{
    Zyn::JSON::YObject object = YStreamPieceBase::ToJSON();
    object.Set<Zyn::YString>("hash", m_hash);
    object.Set<Zyn::Memory::YHeap<unsigned char>>("data", m_data);
    return object;
}

// Writes the same members as ToJSON but moves the buffer into the object. Call it last: the hash
// and the ids stay in the piece, but its bytes and GetDataSize can no longer be relied on.
Zyn::JSON::YObject YDataPiece::ReleaseToJSON()
{
    // Starts from the base version, since YDataPiece::ToJSON would set "data" from the buffer
    // before it could be moved.
    Zyn::JSON::YObject object = YStreamPieceBase::ToJSON();
    object.Set<Zyn::YString>("hash", m_hash);
    object.Set<Zyn::Memory::YHeap<unsigned char>>("data", std::move(m_data));
    return object;
}

void YDataPiece::FromJSON(const Zyn::JSON::YObject& object)
{
    YStreamPieceBase::FromJSON(object);
    m_hash = object.Get<Zyn::YString>("hash", kLogZynExc);
    m_data = object.Get<Zyn::Memory::YHeap<unsigned char>>("data", kLogZynExc);
}

Zyn::YString YDataPiece::GetLogString() const
{
    Zyn::YStream text;
    // Logs the number of bytes, never the bytes themselves.
    text << YStreamPieceBase::GetLogString() << " data_size: " << m_data.Size()
         << " hash: " << m_hash;
    return Zyn::YString(text);
}

// This size feeds both the byte budget in ReadPieces and the data_size of the hash piece.
unsigned long long YDataPiece::GetDataSize() const
{
    return m_data.Size();
}

// hash

YHashPiece::YHashPiece(const boost::shared_ptr<YDataPiece>& data, unsigned long long sequenceId)
    : YStreamPieceBase(sequenceId, data->m_groupId, data->m_subgroupId, data->m_dataType,
                       data->m_streamType)
    , m_hash(data->Hash())
    , m_dataSize(static_cast<unsigned int>(data->GetDataSize()))
    , m_dataSequenceId(data->m_sequenceId)
{
}

// Reads a hash piece without its data piece; size and sequence id of the data come from the JSON
// instead.
YHashPiece::YHashPiece(const Zyn::JSON::YObject& object)
    : YStreamPieceBase(0, 0, 0, ZEF_DATA_TYPE_FILE_DATA, kStreamTypeFileData)
    , m_dataSize(0)
    , m_dataSequenceId(0)
{
    FromJSON(object);
}

Zyn::YString YHashPiece::PieceType() const
{
    return "hash";
}

Zyn::JSON::YObject YHashPiece::ToJSON() const
{
    Zyn::JSON::YObject object = YStreamPieceBase::ToJSON();
    object.Set<Zyn::YString>("hash", m_hash);
    // The size is a 32-bit field while the sequence id of the data is 64-bit; the types here must
    // match those in FromJSON.
    object.Set<unsigned int>("data_size", m_dataSize);
    // Names the data piece this hash belongs to: a hash numbered 4 made from data numbered 3
    // carries 3 here.
    object.Set<unsigned long long>("data_sequence_id", m_dataSequenceId);
    return object;
}

void YHashPiece::FromJSON(const Zyn::JSON::YObject& object)
{
    YStreamPieceBase::FromJSON(object);
    m_hash = object.Get<Zyn::YString>("hash", kLogZynExc);
    m_dataSize = object.Get<unsigned int>("data_size", kLogZynExc);
    m_dataSequenceId = object.Get<unsigned long long>("data_sequence_id", kLogZynExc);
}

Zyn::YString YHashPiece::GetLogString() const
{
    Zyn::YStream text;
    text << YStreamPieceBase::GetLogString() << " data_sequence_id: " << m_dataSequenceId
         << " data_size: " << m_dataSize << " hash: " << m_hash;
    return Zyn::YString(text);
}

// end

YStreamEndPiece::YStreamEndPiece(unsigned long long sequenceId, unsigned int groupId,
                                 unsigned int subgroupId, ZEF_DATA_TYPES dataType,
                                 unsigned int streamType, const Zyn::Crypto::Hash<36u>& hash,
                                 unsigned long long size, bool groupEnd)
    : YStreamPieceBase(sequenceId, groupId, subgroupId, dataType, streamType)
    , m_hash(HashText(hash))
    , m_size(size)
    , m_groupEnd(groupEnd)
{
}

YStreamEndPiece::YStreamEndPiece(const Zyn::JSON::YObject& object)
    : YStreamPieceBase(0, 0, 0, ZEF_DATA_TYPE_FILE_DATA, kStreamTypeFileData)
    , m_size(0)
    , m_groupEnd(false)
{
    // Overwrites the placeholders, including the false for m_groupEnd, as "group_end" is required.
    FromJSON(object);
}

Zyn::YString YStreamEndPiece::PieceType() const
{
    // ReadPieces tests for this text to queue the piece as waiting and to move to the next
    // subgroup.
    return "end";
}

Zyn::JSON::YObject YStreamEndPiece::ToJSON() const
{
    Zyn::JSON::YObject object = YStreamPieceBase::ToJSON();
    object.Set<Zyn::YString>("hash", m_hash);
    object.Set<unsigned long long>("size", m_size);
    object.Set<bool>("group_end", m_groupEnd);
    return object;
}

// The hash is taken as text and not checked for length or digits, unlike in the other constructor,
// where HashText produces it.
void YStreamEndPiece::FromJSON(const Zyn::JSON::YObject& object)
{
    YStreamPieceBase::FromJSON(object);
    m_hash = object.Get<Zyn::YString>("hash", kLogZynExc);
    m_size = object.Get<unsigned long long>("size", kLogZynExc);
    m_groupEnd = object.Get<bool>("group_end", kLogZynExc);
}

Zyn::YString YStreamEndPiece::GetLogString() const
{
    Zyn::YStream text;
    // The size is the total handed to the constructor, and the flag is logged as 1 or 0.
    text << YStreamPieceBase::GetLogString() << " size(accumulated): " << m_size
         << " group_end: " << (m_groupEnd ? 1u : 0u) << " hash: " << m_hash;
    return Zyn::YString(text);
}
} // namespace Pieces
} // namespace Corvane
