#pragma once

#include "Corvane/File/FileStatus.h"
#include "Corvane/Pieces/YPieceBase.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/Memory/YHeap.h"
#include "zovIzizod/Core/YJobPath.h"

namespace Corvane
{
namespace Pieces
{
// The metadata record of one entry ("group_metadata"). "metadata" travels
// as the very compact JSON text that was hashed into "hash"; converting the
// piece re-hashes the text and refuses it when the record changed.
class YGroupMetadataPiece : public YPieceBase
{
public:
    YGroupMetadataPiece(unsigned long long sequenceId, unsigned int groupId,
                        unsigned int subgroupId, unsigned long long databaseId,
                        Zyn::JSON::YObject metadata, Zyn::YString metadataHash, bool groupEnd,
                        Zyn::YString sourceTag);
    explicit YGroupMetadataPiece(const Zyn::JSON::YObject& object);

    Zyn::JSON::YObject ToJSON() const override;
    void FromJSON(const Zyn::JSON::YObject& object) override;
    Zyn::YString GetLogString() const override;
    Zyn::YString PieceType() const override;

    Zyn::YString MetadataHash() const { return m_metadataHash; }
    void MetadataHash(Zyn::YString hash) { m_metadataHash = std::move(hash); }
    Zyn::YString SourceTag() const { return m_sourceTag; }
    void SourceTag(Zyn::YString tag) { m_sourceTag = std::move(tag); }
    // Returns when a metadata piece may carry status (new, changed,
    // dir_to_file, file_to_dir, legacy_ods); raises 58 "Invalid fileStatus
    // value: " and the status otherwise.
    void CheckFileStatusIsAllowed(Corvane::File::FILE_STATUS status) const;
    // Raises ZYNERR_FILE_CORRUPT (32) when the hash is not the one of the
    // metadata text as it came (or as it was made).
    void CheckMetadataHash() const;

    unsigned long long m_databaseId;
    Zyn::JSON::YObject m_metadata;
    // The metadata text the piece came with.
    Zyn::YString m_metadataText;
    Zyn::YString m_metadataHash;
    Corvane::File::FILE_STATUS m_fileStatus;
    bool m_groupEnd;
    Zyn::YString m_sourceTag;
};

// The parent of the pieces of one data stream: its data and stream types.
class YStreamPieceBase : public YPieceBase
{
public:
    YStreamPieceBase(unsigned long long sequenceId, unsigned int groupId, unsigned int subgroupId,
                     ZEF_DATA_TYPES dataType, unsigned int streamType);

    Zyn::JSON::YObject ToJSON() const override;
    void FromJSON(const Zyn::JSON::YObject& object) override;
    Zyn::YString GetLogString() const override;

    ZEF_DATA_TYPES m_dataType;
    unsigned int m_streamType;
};

// Opens a data stream ("begin").
class YStreamBeginPiece : public YStreamPieceBase
{
public:
    YStreamBeginPiece(unsigned long long sequenceId, unsigned int groupId, unsigned int subgroupId,
                      ZEF_DATA_TYPES dataType, unsigned int streamType, Zyn::YString streamName,
                      unsigned long long streamSize);
    explicit YStreamBeginPiece(const Zyn::JSON::YObject& object);

    Zyn::JSON::YObject ToJSON() const override;
    void FromJSON(const Zyn::JSON::YObject& object) override;
    Zyn::YString GetLogString() const override;
    Zyn::YString PieceType() const override;

    Zyn::YString StreamName() const { return m_streamName; }

    Zyn::YString m_streamName;
    unsigned long long m_streamSize;
};

// Bytes of a data stream ("data"), with the hash of exactly these bytes. The
// piece keeps the buffer they were read into; ToJSON copies it once into the
// returned object's attachment.
class YDataPiece : public YStreamPieceBase
{
public:
    YDataPiece(unsigned long long sequenceId, unsigned int groupId, unsigned int subgroupId,
               ZEF_DATA_TYPES dataType, unsigned int streamType, const Zyn::Crypto::Hash<36u>& hash,
               Zyn::Memory::YHeap<unsigned char> data);
    explicit YDataPiece(const Zyn::JSON::YObject& object);
    // The piece of object with its bytes moved out of object's attachment
    // uncopied (object's "data" reads empty afterwards).
    static boost::shared_ptr<YDataPiece> TakeFromJSON(Zyn::JSON::YObject& object);

    Zyn::JSON::YObject ToJSON() const override;
    void FromJSON(const Zyn::JSON::YObject& object) override;
    Zyn::YString GetLogString() const override;
    Zyn::YString PieceType() const override;
    unsigned long long GetDataSize() const override;
    // ToJSON for a piece that is sent and then dropped: the bytes move into
    // the attachment uncopied and the piece is left without them.
    Zyn::JSON::YObject ReleaseToJSON();

    Zyn::YString Hash() const { return m_hash; }

    Zyn::YString m_hash;
    Zyn::Memory::YHeap<unsigned char> m_data;
};

// Announces a data piece by its hash, size and sequence id ("hash"), sent
// one request before the data so that the appliance can skip data it holds.
class YHashPiece : public YStreamPieceBase
{
public:
    // From a numbered data piece: its group, subgroup, data and stream types
    // and hash; its size (as 32 bits) and sequence id.
    YHashPiece(const boost::shared_ptr<YDataPiece>& data, unsigned long long sequenceId);
    explicit YHashPiece(const Zyn::JSON::YObject& object);

    Zyn::JSON::YObject ToJSON() const override;
    void FromJSON(const Zyn::JSON::YObject& object) override;
    Zyn::YString GetLogString() const override;
    Zyn::YString PieceType() const override;

    Zyn::YString Hash() const { return m_hash; }

    Zyn::YString m_hash;
    unsigned int m_dataSize;
    unsigned long long m_dataSequenceId;
};

// Closes a data stream ("end") with the hash and size of all its bytes.
class YStreamEndPiece : public YStreamPieceBase
{
public:
    YStreamEndPiece(unsigned long long sequenceId, unsigned int groupId, unsigned int subgroupId,
                    ZEF_DATA_TYPES dataType, unsigned int streamType,
                    const Zyn::Crypto::Hash<36u>& hash, unsigned long long size, bool groupEnd);
    explicit YStreamEndPiece(const Zyn::JSON::YObject& object);

    Zyn::JSON::YObject ToJSON() const override;
    void FromJSON(const Zyn::JSON::YObject& object) override;
    Zyn::YString GetLogString() const override;
    Zyn::YString PieceType() const override;

    Zyn::YString Hash() const { return m_hash; }

    Zyn::YString m_hash;
    unsigned long long m_size;
    bool m_groupEnd;
};

// An entry to forget ("remove"): gone, no longer selected, or the old form
// of an entry that changed between file and directory.
class YRemovePiece : public YPieceBase
{
public:
    YRemovePiece(unsigned long long sequenceId, unsigned int groupId, unsigned int subgroupId,
                 Backup::YJobPath path, unsigned long long databaseId, Zyn::YString sourceTag);
    explicit YRemovePiece(const Zyn::JSON::YObject& object);

    Zyn::JSON::YObject ToJSON() const override;
    void FromJSON(const Zyn::JSON::YObject& object) override;
    Zyn::YString GetLogString() const override;
    Zyn::YString PieceType() const override;

    Zyn::YString SourceTag() const { return m_sourceTag; }
    void SourceTag(Zyn::YString tag) { m_sourceTag = std::move(tag); }

    Backup::YJobPath m_path;
    unsigned long long m_databaseId;
    Zyn::YString m_sourceTag;
};

// An entry that a pass leaves out ("exclude").
class YExcludePiece : public YPieceBase
{
public:
    YExcludePiece(unsigned long long sequenceId, unsigned int groupId, unsigned int subgroupId,
                  Backup::YJobPath path, Zyn::YString sourceTag);
    explicit YExcludePiece(const Zyn::JSON::YObject& object);

    Zyn::JSON::YObject ToJSON() const override;
    void FromJSON(const Zyn::JSON::YObject& object) override;
    Zyn::YString GetLogString() const override;
    Zyn::YString PieceType() const override;

    Zyn::YString SourceTag() const { return m_sourceTag; }
    void SourceTag(Zyn::YString tag) { m_sourceTag = std::move(tag); }

    Backup::YJobPath m_path;
    Zyn::YString m_sourceTag;
};

// An entry that failed, with its error as {"type", "original_ccode", "name",
// "ccode", "info", "log_type"}. Reading takes the error only when "ccode" is
// there ("name" follows from the code and is never read).
class YErrorPieceBase : public YPieceBase
{
public:
    YErrorPieceBase(unsigned long long sequenceId, unsigned int groupId, unsigned int subgroupId,
                    Backup::YJobPath path, const Zyn::Exception::YError& error,
                    Zyn::YString sourceTag);

    Zyn::JSON::YObject ToJSON() const override;
    void FromJSON(const Zyn::JSON::YObject& object) override;
    Zyn::YString GetLogString() const override;

    Zyn::YString SourceTag() const { return m_sourceTag; }
    void SourceTag(Zyn::YString tag) { m_sourceTag = std::move(tag); }

    Backup::YJobPath m_path;
    Zyn::Exception::YError m_error;
    Zyn::YString m_sourceTag;
};

// A file that could not be backed up ("file_error").
class YFileErrorPiece : public YErrorPieceBase
{
public:
    YFileErrorPiece(unsigned long long sequenceId, unsigned int groupId, unsigned int subgroupId,
                    Backup::YJobPath path, const Zyn::Exception::YError& error,
                    Zyn::YString sourceTag);
    explicit YFileErrorPiece(const Zyn::JSON::YObject& object);
    Zyn::YString PieceType() const override;
};

// A directory that could not be enumerated ("enum_error").
class YEnumErrorPiece : public YErrorPieceBase
{
public:
    YEnumErrorPiece(unsigned long long sequenceId, unsigned int groupId, unsigned int subgroupId,
                    Backup::YJobPath path, const Zyn::Exception::YError& error,
                    Zyn::YString sourceTag);
    explicit YEnumErrorPiece(const Zyn::JSON::YObject& object);
    Zyn::YString PieceType() const override;
};
} // namespace Pieces
} // namespace Corvane
