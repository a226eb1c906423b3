#pragma once

#include <vector>

#include "Zyn/Volume/Volume.h"
#include "Zyn/Volume/YVolumeBase.h"

namespace Zyn
{
namespace Volume
{

// One mounted file system, found from any path on it. A value: copies are
// independent. Not locked: one thread at a time, or the owner guards it.
// The accessors marked "initialised" raise ZYNERR_INVALID_PARAM (58) "Volume
// not initialized" until Initialize(path) has succeeded.
class YVolume : public YVolumeBase
{
public:
    // Not initialised.
    YVolume();
    // Initialize(path); its error leaves the constructor.
    explicit YVolume(const Zyn::File::YPath& path);
    YVolume(const YVolume& other);
    YVolume& operator=(const YVolume& other);
    ~YVolume() override;

    // Equal when the device paths are equal.
    bool operator==(const YVolume& other) const;
    bool operator!=(const YVolume& other) const;
    // Orders by device path.
    bool operator<(const YVolume& other) const;

    // Initialised: the device path.
    operator Zyn::File::YPath() const override;
    // Back to not initialised (texts and paths are kept).
    void Initialize() override;
    // Fills the object from a path on the volume; on an error the object stays
    // not initialised.
    void Initialize(const Zyn::File::YPath& path) override;
    // Initialised.
    Zyn::File::YPath GetDevicePath() const override;
    // Initialised: the UUID, or the device path when the file system has none.
    Zyn::YString GetUniqueName() const override;
    // Initialised.
    unsigned int GetDriveType() const override;
    // Initialised: the file-system type as the mount table names it.
    Zyn::YString GetFsType() const override;
    Zyn::YString GetBusType() const override;
    Zyn::YString GetVendor() const override;
    Zyn::YString GetProduct() const override;
    // Initialised: total bytes.
    unsigned long long GetVolumeSize() const override;
    // Initialised: bytes available to unprivileged users, read now.
    unsigned long long GetVolumeFreeSpace() const override;
    // Initialised: mount directory and device of mount index;
    // ZYNERR_NOT_SUPPORTED (86) "Not implemented" past the last.
    std::pair<Zyn::File::YPath, Zyn::File::YPath> GetMountPath(unsigned int index) const override;
    unsigned int GetMountPathCount() const override;
    // False: there are no drive letters here.
    bool HasDriveLetterPath() const override;
    // Always raises ZYNERR_NOT_FOUND (66).
    Zyn::File::YPath GetDriveLetterPath() const override;
    // The mount directory of GetMountPath(0).
    Zyn::File::YPath GetPrimaryMountPath() const override;
    // The file system's block size, read now for the path the volume was
    // built from (no initialisation needed); an errno error "Failed to stat
    // volume: " + that path.
    unsigned int GetClusterSize() const override;

    void CopyData(const YVolume& other);
    void InitializeVariables();

    struct _tagVOL_INFO
    {
        Zyn::YString uuid;
        Zyn::File::YPath devicePath = Zyn::File::YPath(Zyn::YString());
        unsigned long long size = 0;
        unsigned int driveType = 0;
        std::vector<MountPathPair> mountPaths;
        Zyn::YString fsType;
        Zyn::YString busType;
        Zyn::YString vendor;
        Zyn::YString product;
    };

private:
    void CheckInitialized(const char* function, unsigned int line) const;

    bool initialized;
    Zyn::File::YPath volumePath;
    _tagVOL_INFO info;
};

} // namespace Volume
} // namespace Zyn
