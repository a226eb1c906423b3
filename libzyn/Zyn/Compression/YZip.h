#pragma once

#include <cstdint>
#include <map>

#include <boost/function.hpp>

#include "Zyn/File/YFile.h"
#include "Zyn/File/YPath.h"
#include "Zyn/Thread/YMutex.h"

namespace Zyn
{
namespace Compression
{
// A ZIP archive (one disk, no encryption, no comments written): written entry
// by entry, stored or raw-deflated, with CRC-32 and DOS times in local time;
// read back by its central directory and extracted with CRC checks. Entries
// and offsets beyond 4 GiB get ZIP64 records. A recursive mutex guards the
// object: Add, Finalize, Close, GetPath, IterateFiles, ExtractFile and
// ExtractAll take it; LoadCatalog, FindEntry and ExtractEntry leave the
// exclusion to their caller.
class YZip
{
public:
    // One catalog record.
    struct FileInfo
    {
        unsigned long long uncompressedSize = 0;
        // Bytes the entry occupies after its local header and name.
        unsigned long long compressedSize = 0;
        // 0 stored, 8 raw deflate.
        unsigned short method = 0;
        // External attributes of a loaded entry (bit 0x10: directory); 0 for
        // entries added here.
        unsigned int attributes = 0;
        // Seconds since 1970: the source's modification time for an added
        // entry, the DOS date and time taken as UTC for a loaded one.
        unsigned long long modifiedTime = 0;
        unsigned int crc = 0;
        unsigned long long localHeaderOffset = 0;
    };

#pragma pack(push, 1)
    struct LocalFile
    {
        std::uint32_t signature;
        std::uint16_t versionNeeded;
        std::uint16_t flags;
        std::uint16_t method;
        std::uint16_t time;
        std::uint16_t date;
        std::uint32_t crc;
        std::uint32_t compressedSize;
        std::uint32_t uncompressedSize;
        std::uint16_t nameLength;
        std::uint16_t extraLength;
    };

    struct CentralDir
    {
        std::uint32_t signature;
        std::uint16_t versionMadeBy;
        std::uint16_t versionNeeded;
        std::uint16_t flags;
        std::uint16_t method;
        std::uint16_t time;
        std::uint16_t date;
        std::uint32_t crc;
        std::uint32_t compressedSize;
        std::uint32_t uncompressedSize;
        std::uint16_t nameLength;
        std::uint16_t extraLength;
        std::uint16_t commentLength;
        std::uint16_t diskStart;
        std::uint16_t internalAttributes;
        std::uint32_t externalAttributes;
        std::uint32_t localHeaderOffset;
    };

    struct EndCentralDir
    {
        std::uint32_t signature;
        std::uint16_t disk;
        std::uint16_t centralDirDisk;
        std::uint16_t entriesOnDisk;
        std::uint16_t entries;
        std::uint32_t centralDirSize;
        std::uint32_t centralDirOffset;
        std::uint16_t commentLength;
    };
#pragma pack(pop)

    typedef boost::function<void(const File::YPath&, const FileInfo&)> Callback;

    // No file open, empty path.
    YZip();
    // Keeps path, then Open(path, create, openFlags); an error propagates.
    YZip(const File::YPath& path, bool create, unsigned int openFlags = 0);
    // Closes the file and swallows its errors; does not finalise.
    ~YZip();
    YZip(const YZip&) = delete;
    YZip& operator=(const YZip&) = delete;

    // Closes a file already open, then opens path: with create, read-write,
    // created or truncated; without, read-only, and loads the catalog.
    // openFlags are further file open flags (OPEN_NO_FOLLOW_EXCLUSIVE: never
    // through a link, created exclusively with mode 0600). On failure the file
    // is closed again and the error propagates.
    void Open(const File::YPath& path, bool create, unsigned int openFlags = 0);
    // Appends the file at source as the entry name (its text with every '/'
    // turned into '\'), deflated when compress is set. Stored pieces of zeros
    // are left as holes of the archive, which grows at its end only. Raises
    // the file layer's
    // errors, FILE_READ (28) "File changed in size while reading it",
    // ZLIB_FAILURE (134), or the stop request of TerminateCheck.
    void Add(const File::YPath& source, const File::YPath& name, bool compress);
    // Writes the central directory and the end record, patches every local
    // header with its CRC and sizes, then closes the file.
    void Finalize();
    // Closes the file without finalising; the catalog stays.
    void Close();
    File::YPath GetPath() const;

    // Reads the central directory into the catalog. Raises 131 "Size is smaller
    // then CentralDir", ZIP_INVALID_HEADER (130) for a missing end record, a bad
    // record or a DOS date whose month or day is out of range, FILE_READ (28)
    // for a cut archive.
    void LoadCatalog();
    // Calls callback for every entry in byte order of the names; an empty
    // callback raises the framework's empty-function YError.
    void IterateFiles(Callback callback) const;
    // A copy of the entry's record; NOT_FOUND (66) "No such file <name> in zip
    // archive".
    FileInfo FindEntry(const File::YPath& name) const;
    // Extracts one entry below destination. NOT_INITIALIZED (22) when the
    // archive is not open.
    void ExtractFile(const File::YPath& name, const File::YPath& destination) const;
    // Writes one entry below destination, never outside it: names that are
    // absolute or have ".." components (either separator counts) raise
    // ZIP_INVALID_HEADER (130) "Entry name leaves the destination"; a
    // symbolic link on the way or at the target raises FILE_ACCESS_DENIED (79)
    // and nothing is written through it. The data must match its CRC
    // (ZIP_CRC32_MISMATCH, 133) and may not inflate beyond its declared size
    // (DECOMPRESSION_FAILURE, 136); a cut archive raises FILE_READ (28).
    void ExtractEntry(const File::YPath& name, const FileInfo& info,
                      const File::YPath& destination) const;
    // ExtractEntry for every entry in byte order; the first failure ends it.
    void ExtractAll(const File::YPath& destination) const;

private:
    // Closes the file (under the lock).
    void CloseFile();

    Thread::YMutex m_mutex;
    File::YFile m_file;
    std::map<File::YPath, FileInfo> m_catalog;
    File::YPath m_path;
};
} // namespace Compression
} // namespace Zyn
