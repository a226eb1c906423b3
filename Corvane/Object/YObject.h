#pragma once

#include "Corvane/Object/YObjectBase.h"

// The class every concrete backup object derives from: it reads from the
// live file system (no snapshot) and makes the piece readers.
class YObject : public YObjectBase
{
public:
    YObject(YObjectBase* parent, boost::shared_ptr<YObjectInfo> objectInfo);
    ~YObject() override;

    // A copy of selections.
    Backup::File::YSelectionManager TransformSelectionsToSnapPaths(
        const Backup::File::YSelectionManager& selections) const override;
    // A YPieceReader over file; with forceReadError its first data read
    // fails with EIO (a recoverable read error of that file).
    std::unique_ptr<Corvane::Pieces::IPieceReader>
    CreatePieceReader(std::unique_ptr<Backup::File::IFileIo> file,
                      boost::shared_ptr<Backup::File::YMetadataBase> metadata,
                      Zyn::YString metadataHash, unsigned int pieceSize,
                      bool forceReadError) const override;
};
