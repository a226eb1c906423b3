/*
 * Writes ZIP archives front to back and completes them in a second pass. Add appends a local
 * header with empty CRC and size fields, then the data, and records the real values in m_catalog.
 * Finalize turns that catalog into the central directory, goes back to fill in each local header,
 * and closes the file. An archive closed without Finalize therefore gets no directory. Both work
 * on m_file and its current offset under one mutex.
 */
#include "Zyn/Compression/YZip.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "Zyn/Compression/DosTime.h"
#include "Zyn/Compression/ZipFormat.h"
#include "Zyn/Compression/Zlib/YDeflater.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/File/OpenFlags.h"
#include "Zyn/Thread/Thread.h"
#include "Zyn/ZynFoundation/boostapi.h"

namespace Zyn
{
namespace Compression
{
namespace
{
const char kFile[] = "libzyn/Zyn/Compression/YZip";
const unsigned int kCreateFlags = 0x63;
const unsigned int kReadFlags = 0x1D;

using namespace ZipFormat;

// Lowest byte first: 0x0102 in 2 bytes gives 02 01. The test on i also avoids shifting a 64-bit
// value by 64 or more, which is undefined.
void AppendLe(std::vector<unsigned char>& out, unsigned long long value, unsigned int bytes)
{
    // Bytes beyond the value's eight are zeros.
    for (unsigned int i = 0; i < bytes; ++i)
        out.push_back(i < 8 ? static_cast<unsigned char>(value >> (8 * i)) : 0);
}

// The 32-bit field of a value, or the ZIP64 marker with the value appended to
// extra.
std::uint32_t Field32(unsigned long long value, std::vector<unsigned char>& extra)
{
    // A value equal to the marker must go to extra too, since a reader would take the bare field
    // for the marker.
    if (value < kZip64Marker)
        return static_cast<std::uint32_t>(value);
    AppendLe(extra, value, 8);
    return kZip64Marker;
}
bool IsAllZero(const unsigned char* bytes, unsigned long size)
{
    // Comparing the block with itself shifted by one byte shows each byte equal to the next, so a
    // zero first byte means all are zero; for size 1 the comparison covers nothing.
    return size == 0 || (bytes[0] == 0 && std::memcmp(bytes, bytes + 1, size - 1) == 0);
}

// Stamps a record with the DOS date and time of seconds since 1970 (packed
// fields take no references).
template <typename Record>
void DosStamp(unsigned long long seconds, Record& record)
{
    std::uint16_t date = 0;
    std::uint16_t time = 0;
    ToDosTime(static_cast<long long>(seconds), date, time);
    record.date = date;
    record.time = time;
}
} // namespace

YZip::YZip()
    : m_path(YString())
{
}

YZip::YZip(const File::YPath& path, bool create, unsigned int openFlags)
    : m_path(path)
{
    Open(path, create, openFlags);
}

YZip::~YZip()
{
    try
    {
        CloseFile();
    }
    catch (const Exception::YError&)
    {
    }
}

void YZip::Open(const File::YPath& path, bool create, unsigned int openFlags)
{
    {
        const Thread::YMutex::YLock lock = m_mutex.Lock();
        m_file.Close();
    }
    try
    {
        m_file.Open(path, (create ? kCreateFlags : kReadFlags) | openFlags);
        if (!create)
            LoadCatalog();
    }
    catch (...)
    {
        m_file.Close();
        throw;
    }
}

void YZip::Add(const File::YPath& source, const File::YPath& name, bool compress)
{
    // Held for the whole entry, so that no other Add can put its bytes between this header and its
    // data.
    const Thread::YMutex::YLock lock = m_mutex.Lock();
    const YString& entryName = name.AsWindowsPath(false);
    File::YFile input(source, kReadFlags);
    // Taken once before reading: it decides the room for 64-bit sizes, becomes the recorded size,
    // and is checked against the bytes read at the end.
    const unsigned long long size = input.GetSize();
    const unsigned long long modified = input.GetMTime() / 1000;

    LocalFile header{};
    header.signature = kLocalSignature;
    header.flags = kUtf8Flag;
    header.method = compress ? 8 : 0;
    DosStamp(modified, header);
    header.nameLength = Util::NumericCast<std::uint16_t>(entryName.size());
    // Room for 64-bit sizes, filled in by Finalize.
    std::vector<unsigned char> extra;
    if (size >= kZip64LocalThreshold)
    {
        // 2 bytes of id, 2 of length and 16 for two sizes make 20, the length Finalize looks for
        // in the local header.
        AppendLe(extra, kZip64ExtraId, 2);
        AppendLe(extra, 16, 2);
        AppendLe(extra, 0, 16);
    }
    header.extraLength = static_cast<std::uint16_t>(extra.size());
    header.versionNeeded = extra.empty() ? kVersion : kVersionZip64;

    // Finalize finds the local header again by this offset, so it is taken before the header is
    // written.
    const unsigned long long headerOffset = m_file.GetOffset();
    m_file.Write(sizeof header, &header);
    m_file.Write(entryName);
    if (!extra.empty())
        m_file.Write(static_cast<unsigned long>(extra.size()), extra.data());

    std::unique_ptr<Zlib::YDeflater<Memory::YHeap<unsigned char>>> deflater;
    if (compress)
        deflater.reset(new Zlib::YDeflater<Memory::YHeap<unsigned char>>());
    uLong crc = crc32(0, Z_NULL, 0);
    unsigned long long read = 0;
    // A small file takes a buffer of its size (one more byte finds its end),
    // not a whole piece to clear.
    const unsigned long bufferSize =
        static_cast<unsigned long>(std::min<unsigned long long>(kPiece, size + 1));
    Memory::YHeap<unsigned char> piece(bufferSize);
    for (;;)
    {
        // The deflate branch shrinks piece to the bytes read, so its full size is restored before
        // the next read.
        if (piece.Size() != bufferSize)
            piece.Resize(bufferSize);
        const unsigned long got = input.ReadEx(bufferSize, piece.Cast<unsigned char>());
        if (got == 0)
            break;
        read += got;
        crc = crc32_z(crc, piece.Cast<unsigned char>(), got);
        if (deflater)
        {
            // The deflater is given the whole buffer, so stale bytes after got must be cut off
            // first.
            piece.Resize(got);
            const Memory::YHeap<unsigned char>& out = *deflater << piece;
            if (out.Size() != 0)
                m_file.Write(out);
        }
        else if (IsAllZero(piece.Cast<unsigned char>(), got))
        {
            // A hole: the archive was created empty and grows at its end
            // only, so the bytes passed over read as zeros.
            m_file.SetOffset(m_file.GetOffset() + got);
        }
        else
        {
            m_file.Write(got, piece.Cast<unsigned char>());
        }
        Thread::TerminateCheck();
    }

    unsigned long long compressedSize = size;
    if (deflater)
    {
        // The deflater may still hold output, so the compressed size is read only after this
        // flush.
        const Memory::YHeap<unsigned char>& out = deflater->Flush();
        if (out.Size() != 0)
            m_file.Write(out);
        compressedSize = deflater->GetCompressedSize();
    }
    if (read != size)
        throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 510, ZYNERR_FILE_READ,
                                    __LINE__, kFile, "Add",
                                    "File changed in size while reading it");
    // Deflate can enlarge data that does not compress, so a source size below the threshold does
    // not settle the compressed size.
    if (extra.empty())
    {
        // Without room for 64-bit sizes the 32-bit fields must hold them.
        Util::NumericCast<std::uint32_t>(compressedSize);
    }

    FileInfo info;
    info.uncompressedSize = size;
    info.compressedSize = compressedSize;
    info.method = header.method;
    info.modifiedTime = modified;
    info.crc = static_cast<unsigned int>(crc);
    info.localHeaderOffset = headerOffset;
    // Recorded only after the checks, so an Add that fails in them leaves no new record, though
    // bytes already written stay in the file. Adding the same name again replaces the record, and
    // the directory then points to the later data.
    m_catalog[File::YPath(entryName)] = info;
}

void YZip::Finalize()
{
    const Thread::YMutex::YLock lock = m_mutex.Lock();
    const unsigned long long centralStart = m_file.GetOffset();
    for (const std::pair<const File::YPath, FileInfo>& entry : m_catalog)
    {
        const FileInfo& info = entry.second;
        const YString& name = entry.first.AsWindowsPath(false);
        // ZIP64 lists just the values whose 32-bit fields hold the marker, in a fixed order, so
        // the three Field32 calls below must keep theirs. With only the offset too large, values
        // holds 8 bytes and extra 12.
        std::vector<unsigned char> values;
        CentralDir record{};
        record.signature = kCentralSignature;
        record.versionMadeBy = 0x001F;
        record.flags = kUtf8Flag;
        record.method = info.method;
        DosStamp(info.modifiedTime, record);
        record.crc = info.crc;
        record.uncompressedSize = Field32(info.uncompressedSize, values);
        record.compressedSize = Field32(info.compressedSize, values);
        record.localHeaderOffset = Field32(info.localHeaderOffset, values);
        std::vector<unsigned char> extra;
        if (!values.empty())
        {
            AppendLe(extra, kZip64ExtraId, 2);
            AppendLe(extra, values.size(), 2);
            extra.insert(extra.end(), values.begin(), values.end());
        }
        record.versionNeeded = extra.empty() ? kVersion : kVersionZip64;
        record.nameLength = Util::NumericCast<std::uint16_t>(name.size());
        record.extraLength = static_cast<std::uint16_t>(extra.size());
        m_file.Write(sizeof record, &record);
        m_file.Write(name);
        if (!extra.empty())
            m_file.Write(static_cast<unsigned long>(extra.size()), extra.data());

        // The local header learns its CRC and sizes now.
        Memory::YHeap<LocalFile> local =
            m_file.ReadData<LocalFile>(info.localHeaderOffset, sizeof(LocalFile));
        LocalFile* header = local.Cast<LocalFile>();
        header->crc = info.crc;
        // 20 bytes or more means that Add reserved room for 64-bit sizes. The choice cannot be
        // made anew here, as the header cannot grow once data follows it.
        if (header->extraLength >= 20)
        {
            header->compressedSize = kZip64Marker;
            header->uncompressedSize = kZip64Marker;
            std::vector<unsigned char> sizes;
            AppendLe(sizes, info.uncompressedSize, 8);
            AppendLe(sizes, info.compressedSize, 8);
            // The 4 skips the id and length of the extra field, which Add already wrote.
            m_file.Write(info.localHeaderOffset + sizeof(LocalFile) + header->nameLength + 4,
                         static_cast<unsigned long>(sizes.size()), sizes.data());
        }
        else
        {
            header->compressedSize = Util::NumericCast<std::uint32_t>(info.compressedSize);
            header->uncompressedSize = Util::NumericCast<std::uint32_t>(info.uncompressedSize);
        }
        m_file.Write(info.localHeaderOffset, sizeof(LocalFile), header);
    }

    const unsigned long long centralEnd = m_file.GetOffset();
    const unsigned long long centralSize = centralEnd - centralStart;
    const unsigned long long count = m_catalog.size();
    const bool zip64 =
        count >= kZip64CountMarker || centralSize >= kZip64Marker || centralStart >= kZip64Marker;
    if (zip64)
    {
        Zip64EndCentralDir end64{};
        end64.signature = kZip64EndSignature;
        // The record size leaves out the signature (4 bytes) and the size field itself (8).
        end64.recordSize = sizeof end64 - 12;
        end64.versionMadeBy = kVersionZip64;
        end64.versionNeeded = kVersionZip64;
        end64.entriesOnDisk = count;
        end64.entries = count;
        end64.centralDirSize = centralSize;
        end64.centralDirOffset = centralStart;
        m_file.Write(sizeof end64, &end64);
        Zip64Locator locator{};
        locator.signature = kZip64LocatorSignature;
        locator.endOffset = centralEnd;
        locator.disks = 1;
        m_file.Write(sizeof locator, &locator);
    }
    EndCentralDir end{};
    end.signature = kEndSignature;
    // Once the ZIP64 records exist, the counts, size and offset here all carry markers, even where
    // a value would fit, and readers take the values from those records.
    end.entriesOnDisk = zip64 ? kZip64CountMarker : static_cast<std::uint16_t>(count);
    end.entries = end.entriesOnDisk;
    end.centralDirSize = zip64 ? kZip64Marker : static_cast<std::uint32_t>(centralSize);
    end.centralDirOffset = zip64 ? kZip64Marker : static_cast<std::uint32_t>(centralStart);
    m_file.Write(sizeof end, &end);
    // CloseFile locks the mutex again while this method holds it, which works because the mutex is
    // recursive.
    CloseFile();
}

void YZip::Close()
{
    CloseFile();
}

void YZip::CloseFile()
{
    const Thread::YMutex::YLock lock = m_mutex.Lock();
    m_file.Close();
}

File::YPath YZip::GetPath() const
{
    const Thread::YMutex::YLock lock = m_mutex.Lock();
    // The returned copy is made while the lock is still held.
    return m_path;
}
} // namespace Compression
} // namespace Zyn
