#pragma once

#include <memory>
#include <vector>

#include "Corvane/Core/YWarning.h"
#include "Corvane/File/ILogPrefix.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/File/YPath.h"
#include "Zyn/String/YString.h"
#include "zovIzizod/Core/YJobPath.h"

namespace Backup
{
namespace File
{
class YMetadataBase;
} // namespace File
} // namespace Backup

namespace Corvane
{
namespace Pieces
{
class IPieceWriter;
} // namespace Pieces

namespace File
{
// The object as its restore streams see it.
class IFileRestore : public ILogPrefix
{
public:
    ~IFileRestore() override = default;
    // Creates the item on disk and returns the writer of its stream pieces.
    virtual std::unique_ptr<Pieces::IPieceWriter>
    RestoreFileOpen(Backup::File::YMetadataBase& metadata) = 0;
    // Whether the restore may go on after error restoring the item.
    virtual bool IsRecoverableRestoreFileError(const Backup::YJobPath& jobPath,
                                               const Zyn::Exception::YError& error) = 0;
    // The job path of a path in the legacy form.
    virtual Backup::YJobPath ConvertLegacyRestorePath(const Zyn::File::YPath& path,
                                                      bool flag) const = 0;
    // The collected warnings; the list is empty afterwards.
    virtual std::vector<YWarning> GetAndClearRestoreWarnings() = 0;
    // Applies the object's restore rename rules to the item's metadata and
    // returns the target job path of the rename that applied (the item's
    // restore root), empty when none did.
    virtual Backup::YJobPath ProcessFileRenameOperations(Backup::File::YMetadataBase& metadata) = 0;
    // The file-system path of a job path inside the object.
    virtual Zyn::File::YPath GetFilePathFromJobPath(const Backup::YJobPath& jobPath) const = 0;
};
} // namespace File
} // namespace Corvane
