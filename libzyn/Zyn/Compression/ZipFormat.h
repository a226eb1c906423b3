#pragma once

// Constants of the ZIP format shared by the archive's writer and reader.

#include <cstdint>

namespace Zyn
{
namespace Compression
{
namespace ZipFormat
{
const std::uint32_t kLocalSignature = 0x04034b50u;
const std::uint32_t kCentralSignature = 0x02014b50u;
const std::uint32_t kEndSignature = 0x06054b50u;
const std::uint32_t kZip64EndSignature = 0x06064b50u;
const std::uint32_t kZip64LocatorSignature = 0x07064b50u;
// The extra field that carries 64-bit sizes and offsets.
const std::uint16_t kZip64ExtraId = 0x0001;
// A 32-bit field that says "see the ZIP64 record".
const std::uint32_t kZip64Marker = 0xFFFFFFFFu;
const std::uint16_t kZip64CountMarker = 0xFFFFu;
const std::uint16_t kVersion = 20;
const std::uint16_t kVersionZip64 = 45;
// Bit 11: names are UTF-8.
const std::uint16_t kUtf8Flag = 0x0800;
const std::uint32_t kDirectoryAttribute = 0x10u;
// Pieces of entry data are read and written at most this large.
const unsigned long kPiece = 0x100000ul;
// Sources from this size on get room for 64-bit sizes in their local header
// (deflate may add a little to incompressible data).
const unsigned long long kZip64LocalThreshold = 0xFF000000ull;

#pragma pack(push, 1)
struct Zip64EndCentralDir
{
    std::uint32_t signature;
    std::uint64_t recordSize;
    std::uint16_t versionMadeBy;
    std::uint16_t versionNeeded;
    std::uint32_t disk;
    std::uint32_t centralDirDisk;
    std::uint64_t entriesOnDisk;
    std::uint64_t entries;
    std::uint64_t centralDirSize;
    std::uint64_t centralDirOffset;
};

struct Zip64Locator
{
    std::uint32_t signature;
    std::uint32_t disk;
    std::uint64_t endOffset;
    std::uint32_t disks;
};
#pragma pack(pop)
} // namespace ZipFormat
} // namespace Compression
} // namespace Zyn
