/*
 * Supplies the two hooks through which a backup object works on the live file system: the
 * selections come back as a plain copy, and an opened file is handed to a new piece reader. On
 * request a wrapper goes between file and reader, so that the reader meets one forced error
 * through the same interface it uses for real reads.
 */
#include "Corvane/Object/YObject.h"

#include <cerrno>
#include <utility>

#include "Corvane/Object/ObjectLog.h"
#include "Corvane/Pieces/Unix/YPieceReader.h"
#include "Zyn/Exception/YError.h"
#include "zovIzizod/File/IFileIo.h"

namespace
{
// A file whose first read fails with EIO; everything else is the file's.
class YFailingFileIo : public Backup::File::IFileIo
{
public:
    explicit YFailingFileIo(std::unique_ptr<Backup::File::IFileIo> file)
        : m_file(std::move(file))
    {
    }

    unsigned int Read(void* buffer, unsigned int size) override
    {
        // The flag is set before the throw, so one call fails and a repeated call reaches the
        // wrapped file, whose position the failed one left alone.
        if (!m_failed)
        {
            m_failed = true;
            throw Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_ERRNO, 510, EIO,
                                             __LINE__, "Corvane/Object/YObject", "Read",
                                             "Forced read error (testForceFileReadErrorOnPath)");
        }
        return m_file->Read(buffer, size);
    }
    void Write(const void* data, unsigned int size) override { m_file->Write(data, size); }
    void Finish() override { m_file->Finish(); }

private:
    std::unique_ptr<Backup::File::IFileIo> m_file;
    bool m_failed = false;
};
} // namespace

YObject::YObject(YObjectBase* parent, boost::shared_ptr<YObjectInfo> objectInfo)
    : YObjectBase(parent, std::move(objectInfo))
{
}

YObject::~YObject() = default;

Backup::File::YSelectionManager
YObject::TransformSelectionsToSnapPaths(const Backup::File::YSelectionManager& selections) const
{
    return Backup::File::YSelectionManager(selections);
}

std::unique_ptr<Corvane::Pieces::IPieceReader>
YObject::CreatePieceReader(std::unique_ptr<Backup::File::IFileIo> file,
                           boost::shared_ptr<Backup::File::YMetadataBase> metadata,
                           Zyn::YString metadataHash, unsigned int pieceSize,
                           bool forceReadError) const
{
    // The move empties file before reset stores the wrapper, so nothing is deleted here; the
    // wrapper now owns the real file.
    if (forceReadError)
        file.reset(new YFailingFileIo(std::move(file)));
    return std::unique_ptr<Corvane::Pieces::IPieceReader>(new Corvane::Pieces::YPieceReader(
        std::move(file), std::move(metadata), std::move(metadataHash), pieceSize));
}
