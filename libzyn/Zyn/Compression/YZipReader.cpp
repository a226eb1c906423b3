// The reading side of YZip: the catalog, lookups and extraction.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <vector>

#include "Zyn/Compression/DosTime.h"
#include "Zyn/Compression/YZip.h"
#include "Zyn/Compression/ZipFormat.h"
#include "Zyn/Compression/Zlib/YInflater.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/File/Attributes.h"
#include "Zyn/File/FileError.h"
#include "Zyn/File/FileHandle.h"
#include "Zyn/File/OpenFlags.h"
#include "Zyn/File/Primitives.h"
#include "Zyn/String/YStream.h"
#include "Zyn/ZynFoundation/boostapi.h"

namespace Zyn
{
namespace Compression
{
namespace
{
const char kFile[] = "libzyn/Zyn/Compression/YZipReader";

using namespace ZipFormat;

// Throws with kFile as the source file. The caller passes its own __LINE__ and function name, so
// the error points at the failed check and not at this helper.
[[noreturn]] void Raise(unsigned int code, unsigned int line, const char* function,
                        const YString& text)
{
    throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 510, code, line, kFile, function,
                                text);
}

// Builds the value from the highest byte down, so neither host byte order nor alignment of p
// matters. The bytes 50 4B 05 06 give 0x06054b50. At most 8 bytes fit the result, and the caller
// must make sure that they are readable.
unsigned long long ReadLe(const unsigned char* p, unsigned int bytes)
{
    unsigned long long value = 0;
    for (unsigned int i = bytes; i > 0; --i)
        value = (value << 8) | p[i - 1];
    return value;
}

// Replaces the 32-bit fields that hold the ZIP64 marker by the 64-bit values
// of the extra field, in the format's order.
void ApplyZip64Extra(const unsigned char* extra, unsigned int length,
                     const YZip::CentralDir& record, YZip::FileInfo& info)
{
    unsigned int at = 0;
    // Each record starts with a 2-byte id and a 2-byte size, so fewer than 4 remaining bytes end
    // the walk.
    while (at + 4 <= length)
    {
        const unsigned int id = static_cast<unsigned int>(ReadLe(extra + at, 2));
        const unsigned int size = static_cast<unsigned int>(ReadLe(extra + at + 2, 2));
        const unsigned char* data = extra + at + 4;
        // Moves to the next record before the tests below, so that continue cannot loop on the
        // same one. A record that claims more data than the field holds puts at past length, which
        // also ends the walk.
        at += 4 + size;
        if (id != kZip64ExtraId || at > length)
            continue;
        // Counts the bytes taken from this record. Values are stored only for marked fields: if
        // just compressedSize and localHeaderOffset hold the marker, bytes 0 to 7 go to the first
        // and bytes 8 to 15 to the second.
        unsigned int used = 0;
        unsigned long long* const fields[] = {&info.uncompressedSize, &info.compressedSize,
                                              &info.localHeaderOffset};
        const std::uint32_t markers[] = {record.uncompressedSize, record.compressedSize,
                                         record.localHeaderOffset};
        for (unsigned int i = 0; i < 3; ++i)
        {
            if (markers[i] != kZip64Marker)
                continue;
            if (used + 8 > size)
                Raise(ZYNERR_ZIP_INVALID_HEADER, __LINE__, "LoadCatalog",
                      "Incomplete ZIP64 extra field");
            *fields[i] = ReadLe(data + used, 8);
            used += 8;
        }
        // The first complete ZIP64 record settles the sizes and the offset; later ones are not
        // looked at.
        return;
    }
}

// True when the name, split at either separator, starts at the root or a
// drive, or steps up with "..": it would leave the destination.
bool LeavesDestination(const YString& name)
{
    if (name.empty() || name[0] == '/' || name[0] == '\\')
        return true;
    std::size_t start = 0;
    // Runs one step past the last character so that the final component is tested too. Whole
    // components are compared: "a/../b" is refused while "a..b" passes.
    for (std::size_t i = 0; i <= name.size(); ++i)
    {
        if (i == name.size() || name[i] == '/' || name[i] == '\\')
        {
            const std::string component = name.substr(start, i - start);
            if (component == "..")
                return true;
            // A drive can stand only in the first component, so "C:x" is refused and "a/C:" is
            // not.
            if (start == 0 && component.size() >= 2 && component[1] == ':' &&
                std::isalpha(static_cast<unsigned char>(component[0])))
                return true;
            start = i + 1;
        }
    }
    return false;
}

// Reports ExtractEntry as the function even when one of the directory helpers below fails, because
// they run on its behalf. The error number comes in as an argument, so later calls cannot change
// it.
[[noreturn]] void RaiseErrno(int error, unsigned int line, const YString& text)
{
    File::Detail::RaiseErrno(error, 510, File::Detail::ErrorSite{kFile, "ExtractEntry", line},
                             text);
}

// Opens the directory name below the directory at, creating it when missing;
// never through a symbolic link, and nothing but a directory.
Util::YUnxHandle OpenDirectoryBelow(int at, const YString& name, const YString& shown)
{
    // EEXIST is accepted whatever kind of object has the name; the open below decides whether it
    // is a real directory.
    if (::mkdirat(at, name.c_str(), 0755) != 0 && errno != EEXIST)
        RaiseErrno(errno, __LINE__, shown);
    const int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
    {
        // With O_NOFOLLOW and O_DIRECTORY a link fails as ELOOP or ENOTDIR. A plain file gives
        // ENOTDIR as well and raises the same error.
        if (errno == ELOOP || errno == ENOTDIR)
            Raise(ZYNERR_FILE_ACCESS_DENIED, __LINE__, "ExtractEntry",
                  YString("Symbolic link in the way of ") + shown);
        RaiseErrno(errno, __LINE__, shown);
    }
    return Util::YUnxHandle(fd, true);
}

// The directory that holds the entry (all of it with includeLast), every
// component resolved from a descriptor of the one before: a component swapped
// for a symbolic link meanwhile is refused, never followed.
Util::YUnxHandle OpenParentBelow(const File::YPath& destination,
                                 const std::vector<YString>& components, bool includeLast)
{
    File::CreatePath(destination, true);
    // No O_NOFOLLOW here: the destination is the caller's choice and may itself be a link. The
    // stricter rule starts with the components that come from the archive.
    const int root = ::open(destination.AsUnixPath().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0)
        RaiseErrno(errno, __LINE__, destination.AsUnixPath());
    Util::YUnxHandle at(root, true);
    File::YPath shown = destination;
    // Without includeLast, components must not be empty, or the subtraction wraps; ExtractEntry
    // checks that first. For "a/b/c.txt" the loop opens a and then b, and for "c.txt" it opens
    // nothing and the destination is returned.
    const std::size_t count = includeLast ? components.size() : components.size() - 1;
    for (std::size_t i = 0; i < count; ++i)
    {
        // The joined path serves error texts only; the opening itself goes by descriptor and
        // single name.
        shown = shown.Append(components[i]);
        at = OpenDirectoryBelow(at.GetDescriptor(), components[i], shown.AsUnixPath());
    }
    return at;
}
} // namespace

// Finds the end record in the tail of the file, takes the directory's position from it or from its
// ZIP64 counterpart, then walks the central records and stores one FileInfo per path. Local
// headers are not read here; ExtractEntry does that when it needs the data.
void YZip::LoadCatalog()
{
    const unsigned long long length = m_file.GetLength();
    if (length < sizeof(CentralDir))
        Raise(131, __LINE__, "LoadCatalog", "Size is smaller then CentralDir");

    // The end record is the last 22 bytes, or ends where its comment does.
    const unsigned long long tailLength = std::min<unsigned long long>(length, 0xFFFF + 22);
    const Memory::YHeap<unsigned char> tail =
        m_file.ReadData<unsigned char>(length - tailLength, static_cast<unsigned long>(tailLength));
    const unsigned char* const bytes = tail.Cast<unsigned char>();
    long long found = -1;
    // Searches from the end backwards, so the match nearest the end of the file wins. The index is
    // signed so that it can drop below zero and stop the loop.
    for (long long at = static_cast<long long>(tailLength) - 22; at >= 0; --at)
    {
        // The signature bytes may also occur by chance, so the comment length must reach exactly
        // to the end of the file. With a tail of 65557 bytes and a 10-byte comment, the record is
        // at 65525: 65525 + 22 + 10 = 65557.
        if (ReadLe(bytes + at, 4) == kEndSignature &&
            static_cast<unsigned long long>(at) + 22 + ReadLe(bytes + at + 20, 2) == tailLength)
        {
            found = at;
            break;
        }
    }
    if (found < 0)
        Raise(ZYNERR_ZIP_INVALID_HEADER, __LINE__, "LoadCatalog", "Invalid central dir signature");
    EndCentralDir end;
    // Copied rather than cast, since the record can start at any byte and may be misaligned.
    std::memcpy(&end, bytes + found, sizeof end);
    const unsigned long long endOffset =
        length - tailLength + static_cast<unsigned long long>(found);
    unsigned long long position = end.centralDirOffset;
    unsigned long long centralEnd = position + end.centralDirSize;
    // A field at its maximum means that the real value may be in the ZIP64 end record. The locator
    // that leads there sits directly before the end record; when its signature is absent, the
    // 32-bit values stay in force.
    if ((end.centralDirOffset == kZip64Marker || end.centralDirSize == kZip64Marker ||
         end.entries == kZip64CountMarker) &&
        endOffset >= sizeof(Zip64Locator))
    {
        const Memory::YHeap<Zip64Locator> locator =
            m_file.ReadData<Zip64Locator>(endOffset - sizeof(Zip64Locator), sizeof(Zip64Locator));
        if (locator.Cast<Zip64Locator>()->signature == kZip64LocatorSignature)
        {
            const Memory::YHeap<Zip64EndCentralDir> end64 = m_file.ReadData<Zip64EndCentralDir>(
                locator.Cast<Zip64Locator>()->endOffset, sizeof(Zip64EndCentralDir));
            if (end64.Cast<Zip64EndCentralDir>()->signature != kZip64EndSignature)
                Raise(ZYNERR_ZIP_INVALID_HEADER, __LINE__, "LoadCatalog",
                      "Invalid ZIP64 central dir signature");
            position = end64.Cast<Zip64EndCentralDir>()->centralDirOffset;
            centralEnd = position + end64.Cast<Zip64EndCentralDir>()->centralDirSize;
        }
    }

    while (position < centralEnd)
    {
        const Memory::YHeap<CentralDir> heap =
            m_file.ReadData<CentralDir>(position, sizeof(CentralDir));
        const CentralDir& record = *heap.Cast<CentralDir>();
        position += sizeof(CentralDir);
        // An end record inside the declared range closes the walk quietly; any other foreign
        // signature raises.
        if (record.signature == kEndSignature || record.signature == kZip64EndSignature)
            break;
        if (record.signature != kCentralSignature)
            Raise(ZYNERR_ZIP_INVALID_HEADER, __LINE__, "LoadCatalog",
                  "Unrecognized catalog header signature");
        const Memory::YHeap<unsigned char> rawName =
            m_file.ReadData<unsigned char>(position, record.nameLength);
        const Memory::YHeap<unsigned char> extra =
            m_file.ReadData<unsigned char>(position + record.nameLength, record.extraLength);
        // The fixed part has been passed already, so this skips the variable part. A name of 8
        // bytes, an extra field of 20 and no comment move the position by 28.
        position += static_cast<unsigned long long>(record.nameLength) + record.extraLength +
                    record.commentLength;

        FileInfo info;
        info.method = record.method;
        info.crc = record.crc;
        info.compressedSize = record.compressedSize;
        info.uncompressedSize = record.uncompressedSize;
        info.attributes = record.externalAttributes;
        info.localHeaderOffset = record.localHeaderOffset;
        // Runs after the 32-bit values were copied, because it overwrites just those that hold the
        // marker.
        if (extra.Size() != 0)
            ApplyZip64Extra(extra.Cast<unsigned char>(), record.extraLength, record, info);
        // A date that cannot be converted fails the loading of the whole catalog, not just this
        // entry.
        if (!FromDosTime(record.date, record.time, info.modifiedTime))
            Raise(ZYNERR_ZIP_INVALID_HEADER, __LINE__, "LoadCatalog",
                  "Invalid date of a catalog entry");
        std::string name;
        if (rawName.Size() != 0)
        {
            const char* text = rawName.Cast<char>();
            // The raw bytes carry no terminator, so the search for one is bounded by their size. A
            // zero byte inside the name ends it there.
            name.assign(text, strnlen(text, rawName.Size()));
        }
        // A name that ends in '/' is a directory whatever its attributes say.
        if (!name.empty() && name.back() == '/')
            info.attributes |= kDirectoryAttribute;
        // When two records have the same path, the later one replaces the earlier.
        m_catalog[File::YPath(YString(name))] = info;
    }
}

// Visits the entries in the order of the map's keys, not in archive order. The callback runs while
// m_mutex is held, so a slow one keeps extraction on other threads waiting.
void YZip::IterateFiles(Callback callback) const
{
    if (callback.empty())
        Exception::ThrowAsYError(boost::bad_function_call());
    const Thread::YMutex::YLock lock = m_mutex.Lock();
    for (const std::pair<const File::YPath, FileInfo>& entry : m_catalog)
        callback(entry.first, entry.second);
}

// Takes no lock itself; ExtractFile calls it with m_mutex held. The result is a copy, independent
// of later changes to the map, and a missing name raises instead of giving an empty record.
YZip::FileInfo YZip::FindEntry(const File::YPath& name) const
{
    const std::map<File::YPath, FileInfo>::const_iterator found = m_catalog.find(name);
    if (found == m_catalog.end())
    {
        YStream text;
        text << "No such file " << name.AsUnixPath() << " in zip archive";
        throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 510, ZYNERR_NOT_FOUND,
                                    __LINE__, kFile, "FindEntry", YString(text));
    }
    return found->second;
}

void YZip::ExtractFile(const File::YPath& name, const File::YPath& destination) const
{
    // Held over both the lookup and the extraction, so the entry found and the data read belong to
    // the same state of the archive.
    const Thread::YMutex::YLock lock = m_mutex.Lock();
    if (!m_file.IsOpen())
        Raise(ZYNERR_NOT_INITIALIZED, __LINE__, "ExtractFile", YString());
    ExtractEntry(name, FindEntry(name), destination);
}

// Stops at the first entry that raises; what was extracted before stays on disk. Key order is good
// enough, since ExtractEntry creates the parent directories each entry needs.
void YZip::ExtractAll(const File::YPath& destination) const
{
    const Thread::YMutex::YLock lock = m_mutex.Lock();
    for (const std::pair<const File::YPath, FileInfo>& entry : m_catalog)
        ExtractEntry(entry.first, entry.second, destination);
}

// Checks the name, opens the parent directory, replaces whatever file has the name, then streams
// the data from the archive through the optional inflater into the new file. Sizes, checksum and
// method come from the catalog's info. Both callers hold m_mutex.
void YZip::ExtractEntry(const File::YPath& name, const FileInfo& info,
                        const File::YPath& destination) const
{
    const YString& text = name.AsUnixPath();
    // Comes before anything is created, so a refused name leaves the disk untouched.
    if (LeavesDestination(text))
        Raise(ZYNERR_ZIP_INVALID_HEADER, __LINE__, "ExtractEntry",
              YString("Entry name leaves the destination: ") + text);
    const File::YPath target = destination.Append(text);
    const std::vector<YString> components =
        File::YPath::SplitRelativePath<std::vector<YString>>(text);
    // Also guarantees that components.back() and the size() - 1 in OpenParentBelow are valid.
    if (components.empty())
        Raise(ZYNERR_ZIP_INVALID_HEADER, __LINE__, "ExtractEntry",
              YString("Entry name leaves the destination: ") + text);
    if ((info.attributes & kDirectoryAttribute) != 0)
    {
        OpenParentBelow(destination, components, true);
        return;
    }
    const Util::YUnxHandle parent = OpenParentBelow(destination, components, false);
    const YString& leaf = components.back();
    // Never through a link: a file in the way is replaced by a new one that is
    // created exclusively, so a link planted meanwhile makes the open fail.
    struct stat existing = {};
    // A failure here is not raised: usually the name is simply free, and otherwise the exclusive
    // open below reports the problem.
    if (::fstatat(parent.GetDescriptor(), leaf.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0)
    {
        if (S_ISLNK(existing.st_mode))
            Raise(ZYNERR_FILE_ACCESS_DENIED, __LINE__, "ExtractEntry",
                  YString("Symbolic link in the way of ") + target.AsUnixPath());
        // ENOENT means that the file vanished since the check, which is the wanted result anyway.
        // With flags 0 a directory is not removed, so one in the way raises.
        if (::unlinkat(parent.GetDescriptor(), leaf.c_str(), 0) != 0 && errno != ENOENT)
            RaiseErrno(errno, __LINE__, target.AsUnixPath());
    }
    const int created = ::openat(parent.GetDescriptor(), leaf.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (created < 0)
    {
        // EEXIST means that something took the name after the check and removal above.
        if (errno == EEXIST || errno == ELOOP)
            Raise(ZYNERR_FILE_ACCESS_DENIED, __LINE__, "ExtractEntry",
                  YString("Symbolic link in the way of ") + target.AsUnixPath());
        RaiseErrno(errno, __LINE__, target.AsUnixPath());
    }
    const Util::YUnxHandle output(created, true);
    unsigned long long outputOffset = 0;
    const auto writeOut = [&output, &outputOffset](const unsigned char* data, std::size_t size) {
        while (size != 0)
        {
            // A write may take less than asked for, so the rest is retried at the new offset: if
            // 600 of 1000 bytes go out, the next round writes 400 at offset 600.
            const unsigned long long n = File::Write(output, outputOffset, size, data);
            outputOffset += n;
            data += n;
            size -= n;
        }
    };

    const Memory::YHeap<LocalFile> local =
        m_file.ReadData<LocalFile>(info.localHeaderOffset, sizeof(LocalFile));
    const LocalFile& header = *local.Cast<LocalFile>();
    if (header.signature != kLocalSignature)
        Raise(ZYNERR_ZIP_INVALID_HEADER, __LINE__, "ExtractEntry", "Unable to validate local file");

    std::unique_ptr<Zlib::YInflater<Memory::YHeap<unsigned char>>> inflater;
    // Method 0 is stored data and needs no inflater; every other value is decoded as raw deflate,
    // limited to the declared size.
    if (info.method != 0)
        inflater.reset(new Zlib::YInflater<Memory::YHeap<unsigned char>>(info.uncompressedSize));
    // The name and extra lengths must come from the local header, because its extra field can
    // differ in length from the one in the catalog.
    const unsigned long long start =
        info.localHeaderOffset + sizeof(LocalFile) + header.nameLength + header.extraLength;
    uLong crc = crc32(0, Z_NULL, 0);
    unsigned long long consumed = 0;
    unsigned long long written = 0;
    // Each piece of output is checked, summed and written before the next is
    // made: memory stays at a piece of input and one of output.
    const auto sink = [&](const unsigned char* data, std::size_t size) {
        written += size;
        // Tested before the piece is written. For stored entries this is the check that holds
        // output to the declared size, as no inflater is there to do it.
        if (written > info.uncompressedSize)
            Raise(ZYNERR_DECOMPRESSION_FAILURE, __LINE__, "ExtractEntry",
                  "Data inflates beyond its declared size");
        crc = crc32_z(crc, data, size);
        writeOut(data, size);
    };
    // An entry of 2.5 MiB gets a 1 MiB buffer and is read in three rounds. An empty entry still
    // gets one byte, so the buffer never has size zero.
    Memory::YHeap<unsigned char> piece(
        std::max<unsigned long long>(std::min<unsigned long long>(kPiece, info.compressedSize), 1));
    while (consumed < info.compressedSize)
    {
        const unsigned long want = static_cast<unsigned long>(
            std::min<unsigned long long>(kPiece, info.compressedSize - consumed));
        const unsigned long got =
            m_file.ReadEx(start + consumed, want, piece.Cast<unsigned char>());
        if (got == 0)
            Raise(ZYNERR_FILE_READ, __LINE__, "ExtractEntry", "Archive ends inside entry data");
        // Advances by what was really read, so a short read just leads to another round.
        consumed += got;
        if (inflater)
            inflater->Inflate(piece.Cast<unsigned char>(), got, sink);
        else
            sink(piece.Cast<unsigned char>(), got);
    }
    // The sum is complete only after the last piece, so the output is already written when a
    // mismatch raises. For an empty entry the loop does not run and the sum stays 0.
    if (static_cast<unsigned int>(crc) != info.crc)
        Raise(ZYNERR_ZIP_CRC32_MISMATCH, __LINE__, "ExtractEntry", YString());
}
} // namespace Compression
} // namespace Zyn
