/*
 * Carries a group's metadata as JSON together with a hash of its compact text, and makes sure that
 * the two belong together. ToJSON hashes the text again and refuses to write a piece whose hash
 * differs. FromJSON keeps the received text beside the parsed object but does not compare hashes;
 * that is left to a separate call of CheckMetadataHash. The file status is limited to a short list
 * when a piece is read.
 */
#include <string>
#include <utility>

#include "Corvane/Pieces/Pieces.h"
#include "Corvane/Pieces/PiecesLog.h"
#include "Zyn/Crypto/YQovHasher.h"
#include "zovIzizod/File/YMetadataBase.h"

namespace Corvane
{
namespace Pieces
{
namespace
{
const char kSourceFile[] = "Corvane/Pieces/YGroupMetadataPiece";

constexpr unsigned int kErrorFileCorrupt = 32; // ZYNERR_FILE_CORRUPT

// The hash text of the metadata's compact JSON text.
Zyn::YString HashOfText(const Zyn::YString& text)
{
    return HashText(Zyn::Crypto::YQovHasher::DigestOf(text.data(), text.size()));
}
} // namespace

// The file status is not an argument. It starts as unknown, a value that CheckFileStatusIsAllowed
// refuses when a piece is read.
YGroupMetadataPiece::YGroupMetadataPiece(unsigned long long sequenceId, unsigned int groupId,
                                         unsigned int subgroupId, unsigned long long databaseId,
                                         Zyn::JSON::YObject metadata, Zyn::YString metadataHash,
                                         bool groupEnd, Zyn::YString sourceTag)
    : YPieceBase(sequenceId, groupId, subgroupId)
    , m_databaseId(databaseId)
    , m_metadata(std::move(metadata))
    , m_metadataHash(std::move(metadataHash))
    , m_fileStatus(Corvane::File::FILE_STATUS_UNKNOWN)
    , m_groupEnd(groupEnd)
    , m_sourceTag(std::move(sourceTag))
{
}

// Placeholders until FromJSON has run; an exception from it means that no piece is made.
YGroupMetadataPiece::YGroupMetadataPiece(const Zyn::JSON::YObject& object)
    : YPieceBase(0, 0, 0)
    , m_databaseId(0)
    , m_fileStatus(Corvane::File::FILE_STATUS_UNKNOWN)
    , m_groupEnd(false)
{
    FromJSON(object);
}

Zyn::YString YGroupMetadataPiece::PieceType() const
{
    return "group_metadata";
}

Zyn::JSON::YObject YGroupMetadataPiece::ToJSON() const
{
    Zyn::JSON::YObject object = YPieceBase::ToJSON();
    object.Set<unsigned long long>("database_id", m_databaseId);
    // This one text is hashed, compared and then stored, so the hash sent always belongs to the
    // bytes sent.
    Zyn::YString text = m_metadata.AsString(false);
    const Zyn::YString rehash = HashOfText(text);
    if (rehash != m_metadataHash)
    {
        throw MakePieceError(
            kErrorInvalidParam, kSourceFile, __LINE__, "ToJSON",
            Zyn::YString(
                "Different hash found when metadata was re-hashed in YGroupMetadataPiece "
                "than the hash passed in from YObjectBase::BackupFileOpen.  rehash was: ") +
                rehash + " BackupFileOpen hash was: " + m_metadataHash);
    }
    // Copied out of the metadata to the outer object. FromJSON does not read this copy.
    object.Set<Zyn::YString>("metadata_type",
                             m_metadata.Get<Zyn::YString>("metadata_type", kLogZynExc));
    // Stored as a text, not as a nested object, so that the reader can hash exactly the same
    // bytes. The move has to come after the hashing above.
    object.Set<Zyn::YString>("metadata", std::move(text));
    object.Set<Zyn::YString>("hash", m_metadataHash);
    object.Set<Zyn::YString>("file_status", Corvane::File::FileStatusToString(m_fileStatus));
    object.Set<bool>("group_end", m_groupEnd);
    object.Set<Zyn::YString>("source_tag", m_sourceTag);
    return object;
}

// Reads and checks everything into locals before it assigns, so a bad key or status leaves this
// class's members unchanged. The base part has been read by then.
void YGroupMetadataPiece::FromJSON(const Zyn::JSON::YObject& object)
{
    YPieceBase::FromJSON(object);
    const unsigned long long databaseId = object.Get<unsigned long long>("database_id", kLogZynExc);
    const Zyn::YString& text = object.Get<Zyn::YString>("metadata", kLogZynExc);
    Zyn::JSON::YObject metadata(text);
    const Zyn::YString& hash = object.Get<Zyn::YString>("hash", kLogZynExc);
    const Corvane::File::FILE_STATUS status =
        Corvane::File::FileStatusFromString(object.Get<Zyn::YString>("file_status", kLogZynExc));
    CheckFileStatusIsAllowed(status);
    const bool groupEnd = object.Get<bool>("group_end", kLogZynExc);
    const Zyn::YString& sourceTag = object.Get<Zyn::YString>("source_tag", kLogZynExc);
    m_databaseId = databaseId;
    m_metadata = std::move(metadata);
    // Kept as received, because writing the parsed object out again need not give the same bytes,
    // for example if the sender's spacing differed.
    m_metadataText = text;
    m_metadataHash = hash;
    m_fileStatus = status;
    m_groupEnd = groupEnd;
    m_sourceTag = sourceTag;
}

void YGroupMetadataPiece::CheckMetadataHash() const
{
    // A piece built from values has no received text, so its metadata is written out in compact
    // form, just as ToJSON does it.
    const Zyn::YString text = m_metadataText.empty() ? m_metadata.AsString(false) : m_metadataText;
    // Reported as a corrupt file, whereas the same mismatch in ToJSON counts as an invalid
    // parameter.
    if (HashOfText(text) != m_metadataHash)
        throw MakePieceError(kErrorFileCorrupt, kSourceFile, __LINE__, "CheckMetadataHash",
                             "Group metadata does not match its hash (group " +
                                 std::to_string(m_groupId) + ")");
}

Zyn::YString YGroupMetadataPiece::GetLogString() const
{
    // The piece has no path member, so a full metadata object is built from the JSON to get the
    // path for the log. That makes this costlier than the log strings of simpler pieces.
    const boost::shared_ptr<Backup::File::YMetadataBase> metadata =
        Backup::File::YMetadataBase::ConstructFromJson(m_metadata);
    Zyn::YStream text;
    text << YPieceBase::GetLogString() << " source_tag: " << m_sourceTag
         << " path: " << metadata->GetJobPath(0).GetDisplayPath()
         << " database_id: " << m_databaseId
         << " file_status: " << Corvane::File::FileStatusToString(m_fileStatus)
         << " group_end: " << (m_groupEnd ? 1u : 0u) << " hash(of metadata): " << m_metadataHash;
    return Zyn::YString(text);
}

// Lists what is allowed, so any other status, including unknown or one added to the enum later, is
// refused until it gets a case here.
void YGroupMetadataPiece::CheckFileStatusIsAllowed(Corvane::File::FILE_STATUS status) const
{
    switch (status)
    {
    case Corvane::File::FILE_STATUS_NEW:
    case Corvane::File::FILE_STATUS_CHANGED:
    case Corvane::File::FILE_STATUS_DIR_TO_FILE:
    case Corvane::File::FILE_STATUS_FILE_TO_DIR:
    case Corvane::File::FILE_STATUS_LEGACY_ODS:
        return;
    default:
        break;
    }
    Zyn::YStream text;
    text << "Invalid fileStatus value: " << status;
    throw MakePieceError(kErrorInvalidParam, kSourceFile, __LINE__, "CheckFileStatusIsAllowed",
                         Zyn::YString(text));
}
} // namespace Pieces
} // namespace Corvane
