/*
 * Lets callers use a mounted file system without depending on the class behind it, which here is
 * YVolume. An object is filled through Initialize with a path, and the overload without arguments
 * takes it back to the unfilled state.
 */
#pragma once

#include <utility>

#include "Zyn/File/YPath.h"
#include "Zyn/String/YString.h"

namespace Zyn
{
namespace Volume
{

// The interface of one mounted file system.
class YVolumeBase
{
public:
    // Virtual, so that deleting an implementation through a pointer to this interface runs its own
    // destructor.
    virtual ~YVolumeBase() = default;

    virtual operator Zyn::File::YPath() const = 0;
    virtual void Initialize() = 0;
    virtual void Initialize(const Zyn::File::YPath& path) = 0;
    virtual Zyn::File::YPath GetDevicePath() const = 0;
    virtual Zyn::YString GetUniqueName() const = 0;
    virtual unsigned int GetDriveType() const = 0;
    virtual Zyn::YString GetFsType() const = 0;
    virtual Zyn::YString GetBusType() const = 0;
    virtual Zyn::YString GetVendor() const = 0;
    virtual Zyn::YString GetProduct() const = 0;
    virtual unsigned long long GetVolumeSize() const = 0;
    virtual unsigned long long GetVolumeFreeSpace() const = 0;
    virtual std::pair<Zyn::File::YPath, Zyn::File::YPath>
    GetMountPath(unsigned int index) const = 0;
    virtual unsigned int GetMountPathCount() const = 0;
    virtual bool HasDriveLetterPath() const = 0;
    virtual Zyn::File::YPath GetDriveLetterPath() const = 0;
    virtual Zyn::File::YPath GetPrimaryMountPath() const = 0;
    virtual unsigned int GetClusterSize() const = 0;

protected:
    // Construction and copying are protected: derived classes can copy their base part, but
    // callers cannot assign one volume to another through base references and so copy only half of
    // it.
    YVolumeBase() = default;
    YVolumeBase(const YVolumeBase&) = default;
    YVolumeBase& operator=(const YVolumeBase&) = default;
};

} // namespace Volume
} // namespace Zyn
