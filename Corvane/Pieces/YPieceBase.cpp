/*
 * Holds the members common to the pieces and rebuilds a piece from its JSON. ToJSON writes the
 * name that the derived PieceType returns; ConstructFromJson compares that same text to choose a
 * class, whose constructor then reads its own members from the object. A new kind of piece
 * therefore needs the same name in both places.
 */
#include "Corvane/Pieces/YPieceBase.h"

#include <boost/make_shared.hpp>

#include "Corvane/Pieces/Pieces.h"
#include "Corvane/Pieces/PiecesLog.h"
#include "Zyn/Util/Util.h"

namespace Corvane
{
namespace Pieces
{
namespace
{
const char kSourceFile[] = "Corvane/Pieces/YPieceBase";
} // namespace

YPieceBase::YPieceBase(unsigned long long sequenceId, unsigned int groupId, unsigned int subgroupId)
    : m_sequenceId(sequenceId)
    , m_groupId(groupId)
    , m_subgroupId(subgroupId)
{
}

YPieceBase::~YPieceBase() = default;

// Derived versions call this first and add their members to the returned object.
Zyn::JSON::YObject YPieceBase::ToJSON() const
{
    Zyn::JSON::YObject object;
    object.Set<Zyn::YString>("piece_type", PieceType());
    object.Set<unsigned long long>("sequence_id", m_sequenceId);
    object.Set<unsigned int>("group_id", m_groupId);
    object.Set<unsigned int>("subgroup_id", m_subgroupId);
    return object;
}

// The members are assigned one after another, so a throw on a missing one leaves the earlier ones
// already changed.
void YPieceBase::FromJSON(const Zyn::JSON::YObject& object)
{
    m_sequenceId = object.Get<unsigned long long>("sequence_id", kLogZynExc);
    m_groupId = object.Get<unsigned int>("group_id", kLogZynExc);
    m_subgroupId = object.Get<unsigned int>("subgroup_id", kLogZynExc);
}

Zyn::YString YPieceBase::GetLogString() const
{
    Zyn::YStream text;
    text << "type: " << PieceType() << " sequence: " << m_sequenceId << " group:" << m_groupId
         << " subgroup:" << m_subgroupId;
    return Zyn::YString(text);
}

// The zero default lets a piece without data be asked for its size.
unsigned long long YPieceBase::GetDataSize() const
{
    return 0;
}

boost::shared_ptr<YPieceBase> YPieceBase::ConstructFromJson(const Zyn::JSON::YObject& object)
{
    const Zyn::YString& type = object.Get<Zyn::YString>("piece_type", kLogZynExc);
    if (type == "group_metadata")
        return boost::make_shared<YGroupMetadataPiece>(object);
    if (type == "begin")
        return boost::make_shared<YStreamBeginPiece>(object);
    if (type == "hash")
        return boost::make_shared<YHashPiece>(object);
    if (type == "data")
        return boost::make_shared<YDataPiece>(object);
    if (type == "end")
        return boost::make_shared<YStreamEndPiece>(object);
    if (type == "remove")
        return boost::make_shared<YRemovePiece>(object);
    if (type == "exclude")
        return boost::make_shared<YExcludePiece>(object);
    if (type == "file_error")
        return boost::make_shared<YFileErrorPiece>(object);
    if (type == "enum_error")
        return boost::make_shared<YEnumErrorPiece>(object);
    // Reached when no name matched; the comparison is exact, so "Data" ends here too.
    throw MakePieceError(kErrorInvalidParam, kSourceFile, __LINE__, "ConstructFromJson",
                         Zyn::YString("Invalid piece type: ") + type);
}

Zyn::YStream& operator<<(Zyn::YStream& stream, const YPieceBase& piece)
{
    return stream << piece.GetLogString();
}

Zyn::YString HashText(const Zyn::Crypto::Hash<36u>& hash)
{
    // The count must stay equal to the template argument; a smaller one would cut the text short.
    return Zyn::Util::DataToHex(hash.Cast<unsigned char>(), 36);
}
} // namespace Pieces
} // namespace Corvane
