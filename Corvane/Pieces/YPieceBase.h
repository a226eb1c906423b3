#pragma once

#include <boost/shared_ptr.hpp>

#include "Zyn/Crypto/Hash.h"
#include "Zyn/JSON/IJSON.h"
#include "Zyn/JSON/YObject.h"
#include "Zyn/String/YStream.h"
#include "Zyn/String/YString.h"

namespace Corvane
{
namespace Pieces
{
// The data type of a stream piece. The agent makes one kind of stream: the
// data of a Unix file (data type 5, stream type 0); pieces read from JSON keep
// whatever numbers they carry.
enum ZEF_DATA_TYPES : unsigned int
{
    ZEF_DATA_TYPE_FILE_DATA = 5
};
constexpr unsigned int kStreamTypeFileData = 0;

// One piece of the backup data stream, in the form the appliance shares: a
// JSON object with "piece_type" and the three numbers that place it (its
// sequence in the stream, its group, the part of the group). Every 64-bit
// field travels as an unsigned long long JSON number. Pieces hold no locks:
// one thread uses a piece at a time.
class YPieceBase : public Zyn::JSON::IJSON
{
public:
    YPieceBase(unsigned long long sequenceId, unsigned int groupId, unsigned int subgroupId);
    ~YPieceBase() override;

    // The common members: "piece_type", "sequence_id", "group_id",
    // "subgroup_id". Derived classes add theirs.
    Zyn::JSON::YObject ToJSON() const override;
    // Reads "sequence_id", "group_id" and "subgroup_id" (required, 59 when
    // missing); "piece_type" is read only by ConstructFromJson.
    void FromJSON(const Zyn::JSON::YObject& object) override;
    // "type: <type> sequence: <n> group:<n> subgroup:<n>" and the class's own.
    virtual Zyn::YString GetLogString() const;
    virtual Zyn::YString PieceType() const = 0;
    // The data bytes the piece carries (only data pieces carry any).
    virtual unsigned long long GetDataSize() const;

    // A new piece of the class that "piece_type" names; an unknown type
    // raises 58 "Invalid piece type: " and the text, a missing one 59.
    static boost::shared_ptr<YPieceBase> ConstructFromJson(const Zyn::JSON::YObject& object);

    unsigned long long m_sequenceId;
    unsigned int m_groupId;
    unsigned int m_subgroupId;
};

// Appends piece.GetLogString().
Zyn::YStream& operator<<(Zyn::YStream& stream, const YPieceBase& piece);

// The text form of a 36-byte data hash: 72 lower-case hexadecimal digits, the
// MD5 digest first.
Zyn::YString HashText(const Zyn::Crypto::Hash<36u>& hash);
} // namespace Pieces
} // namespace Corvane
