/*
 * Derives what is known of a volume from its device path: drive type, readable device name, unique
 * name and bus. These answers start in Describe, which turns the path into a device number and
 * file-system type and then reads the disk's facts by that number. The size is the exception: it
 * takes a path on the mounted file system and asks statvfs. Nothing is cached, so each call looks
 * the device up again.
 */
#include <sys/statvfs.h>

#include <cerrno>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/File/FileError.h"
#include "Zyn/Log/Log.h"
#include "Zyn/Volume/Unix/Linux/BlockDevice.h"
#include "Zyn/Volume/Unix/Linux/MountTable.h"
#include "Zyn/Volume/Volume.h"

namespace Zyn
{
namespace Volume
{

namespace
{

const char* const s_file = "libzyn/Zyn/Volume/Unix/Volume";
const unsigned int s_logVolume = 20;
const unsigned int s_logZynExc = 15;

using Zyn::File::YPath;
using Zyn::File::Detail::ErrorSite;

// The file systems that keep data in memory only; the network and other
// special types are the mount table's own lists.
bool IsRamFileSystemType(const Zyn::YString& name)
{
    return name == "ramfs" || name == "tmpfs";
}

// What the system knows of a device path: its number, the type of the file
// system mounted from it and the disk's facts. ZYNERR_UNEXPECTED_OS_ERROR
// (111) when the name is neither a block device nor mounted.
struct Description
{
    dev_t device = 0;
    Zyn::YString fsType;
    Linux::BlockDeviceFacts facts;
};

// function and line are the caller's, so the error names the public function that was called and
// not this helper; mask is the log type it is raised under. The facts are read only once a device
// number has been found.
Description Describe(const YPath& devicePath, unsigned int mask, const char* function,
                     unsigned int line)
{
    Description description;
    if (!Linux::FindDeviceNumber(devicePath.AsUnixPath(), description.device, description.fsType))
    {
        Zyn::File::Detail::RaiseCode(ZYNERR_UNEXPECTED_OS_ERROR, mask,
                                     ErrorSite{s_file, function, line});
    }
    description.facts = Linux::ReadBlockDeviceFacts(description.device);
    return description;
}

} // namespace

// The order of the tests decides the result. Memory file systems are tested before the virtual
// ones, so tmpfs gives RAM even if the virtual list names it too. Only a type that passes all
// three lists is judged by its hardware.
unsigned int DetermineDriveType(const YPath& devicePath)
{
    const Description description =
        Describe(devicePath, s_logVolume, "DetermineDriveType", __LINE__);
    if (Linux::IsNetworkFileSystemType(description.fsType))
    {
        return DRIVE_TYPE_NETWORK;
    }
    if (IsRamFileSystemType(description.fsType))
    {
        return DRIVE_TYPE_RAM;
    }
    if (Linux::IsVirtualFileSystemType(description.fsType))
    {
        return DRIVE_TYPE_SPECIAL;
    }
    const Linux::BlockDeviceFacts& facts = description.facts;
    // All three conditions are needed for INTERNAL. A USB disk that does not report itself as
    // removable still ends as OTHER because of its bus.
    if (facts.hasHardware && !facts.removable && facts.bus != "usb")
    {
        return DRIVE_TYPE_INTERNAL;
    }
    return DRIVE_TYPE_OTHER;
}

Zyn::YString DetermineBackingDeviceName(const YPath& devicePath, Zyn::YString& vendor,
                                        Zyn::YString& product)
{
    const Description description =
        Describe(devicePath, s_logVolume, "DetermineBackingDeviceName", __LINE__);
    // An empty fact leaves the caller's value in place, and that value then also goes into the
    // returned name.
    if (!description.facts.vendor.empty())
    {
        vendor = description.facts.vendor;
    }
    if (!description.facts.model.empty())
    {
        product = description.facts.model;
    }
    // The stand-ins name the device in the text only; the fields keep what
    // the system reported.
    Zyn::YString shownVendor = vendor;
    Zyn::YString shownProduct = product;
    // "Media" replaces a missing product, and "Unknown" a missing vendor only when the product is
    // missing too: vendor "V" alone gives "V Media", and neither gives "Unknown Media".
    if (shownProduct.empty())
    {
        if (shownVendor.empty())
        {
            shownVendor = "Unknown";
        }
        shownProduct = "Media";
    }
    Zyn::YString name = shownVendor + " " + shownProduct;
    // With product "M" and no vendor the joined text is " M"; trimming removes the leading blank.
    name.TrimWhiteSpacesLeft();
    name.TrimWhiteSpacesRight();
    ZYN_LOG_TYPE(s_logVolume, "Volume " << devicePath.AsUnixPath() << " device name " << name);
    return name;
}

void DetermineUuidAndBusType(const YPath& devicePath, Zyn::YString& uniqueName,
                             Zyn::YString& busType)
{
    const Zyn::YString& device = devicePath.AsUnixPath();
    Description description;
    try
    {
        // Both results are written only after this succeeds, so on an error the caller's strings
        // stay as they were.
        description = Describe(devicePath, s_logZynExc, "DetermineUuidAndBusType", __LINE__);
    }
    catch (const Zyn::Exception::YError& error)
    {
        ZYN_LOG_TYPE(s_logVolume, "Unable to determine UUID of volume " << device << ": "
                                                                        << error.GetDescription());
        // Rethrows the same error after logging it; its code and origin reach the caller
        // unchanged.
        throw;
    }
    const Zyn::YString uuid = Linux::ReadFileSystemUuid(device, description.device);
    if (uuid.empty())
    {
        ZYN_LOG_TYPE(s_logVolume,
                     "Volume " << device << " has no UUID, using device path " << device);
        // The unique name is therefore not empty for a file system without a UUID: a tmpfs mounted
        // from "tmpfs" is named "tmpfs".
        uniqueName = device;
    }
    else
    {
        uniqueName = uuid;
    }
    // Unlike vendor and product above, this overwrites the caller's value even when the system
    // names no bus.
    busType = description.facts.bus;
    if (busType.empty())
    {
        ZYN_LOG_TYPE(s_logVolume, "Unable to determine bus type of volume "
                                      << device << ": the system names no bus for it");
    }
}

unsigned long long DetermineSize(const YPath& path)
{
    struct statvfs status;
    // Repeats the call only when a signal interrupted it; other errors are raised at once.
    while (::statvfs(path.AsUnixPath().c_str(), &status) != 0)
    {
        if (errno != EINTR)
        {
            Zyn::File::Detail::RaiseErrno(errno, s_logZynExc,
                                          ErrorSite{s_file, "DetermineSize", __LINE__});
        }
    }
    // f_blocks counts in units of f_frsize. Widening before the multiplication keeps large sizes
    // whole: 4096 * 2,000,000 is 8,192,000,000, which does not fit in 32 bits.
    return static_cast<unsigned long long>(status.f_frsize) *
           static_cast<unsigned long long>(status.f_blocks);
}

} // namespace Volume
} // namespace Zyn
