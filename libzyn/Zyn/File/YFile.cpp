/*
 * Wraps an open file handle together with its path, flags and a running offset. Reads and writes
 * come in two strengths: the Ex methods return how many bytes moved, and the plain ones build on
 * them and raise when the count falls short. Overloads without an offset argument work at m_offset
 * and advance it; those with one leave it alone. Reads given no buffer fill m_buffer, which Copy
 * uses too, so its content lasts only until the next such call. Length and times are asked of the
 * handle, attributes and block size of the path.
 */
#include "Zyn/File/YFile.h"

#include <unistd.h>

#include <cerrno>
#include <limits>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/File/Attributes.h"
#include "Zyn/File/FileError.h"
#include "Zyn/File/Primitives.h"
#include "Zyn/Log/Log.h"
#include "Zyn/Time/YDuration.h"

namespace Zyn
{
namespace File
{

namespace
{

const char* const kFile = "libzyn/Zyn/File/YFile";

Detail::ErrorSite Site(const char* function, unsigned int line)
{
    return Detail::ErrorSite{kFile, function, line};
}

unsigned long long ToMilliseconds(const Zyn::Time::YUtc& time)
{
    const long long seconds = time.GetSeconds();
    // Times at or before the epoch become 0, as the result is unsigned.
    return seconds <= 0 ? 0
                        : Zyn::Time::YDuration(Zyn::Time::PRECISION_SECOND,
                                               static_cast<unsigned long long>(seconds))
                              .AsMilliseconds(false);
}

Zyn::Time::YUtc ToUtc(unsigned long long milliseconds)
{
    // Fractions of a second are dropped: 1999 becomes second 1.
    return Zyn::Time::YUtc(static_cast<long long>(milliseconds / 1000));
}

// A permission refusal of the system, as opposed to a held lock (a framework
// error) or any other failure.
bool IsPermissionRefusal(const Zyn::Exception::YError& error)
{
    return error.GetType() == Zyn::Exception::EXCEPTION_TYPE_ERRNO &&
           (error.GetOriginalCcode() == EACCES || error.GetOriginalCcode() == EPERM);
}

bool IsMissing(const Zyn::Exception::YError& error)
{
    return error.GetType() == Zyn::Exception::EXCEPTION_TYPE_ERRNO &&
           error.GetOriginalCcode() == ENOENT;
}

} // namespace

YFile::YFile()
    : m_aTime(0)
    , m_cTime(0)
    , m_mTime(0)
    , m_offset(0)
    , m_flags(0)
    , m_blockDevice(false)
    , m_path(Zyn::YString())
{
}

YFile::YFile(const YPath& path, unsigned int flags)
    : YFile()
{
    // The delegated constructor has finished by now, so the object counts as built and its
    // destructor runs even if Open raises. The qualified name fixes the call to this class's Open.
    YFile::Open(path, flags);
}

YFile::~YFile()
{
    // An exception must not leave a destructor, so a YError from Close ends here.
    try
    {
        YFile::Close();
    }
    catch (const Zyn::Exception::YError&)
    {
    }
    CloseDescriptor();
}

void YFile::CloseDescriptor() noexcept
{
    m_handle.Close();
}

void YFile::InitializeVariables()
{
    m_offset = 0;
    m_flags = 0;
}

void YFile::Close()
{
    // The descriptor goes first, so a failure while logging finds the file already closed. m_path
    // is kept, and GetPath still answers afterwards.
    CloseDescriptor();
    InitializeVariables();
    ZYN_LOG(Detail::kLogFile, Zyn::Log::GetLogPrefix(*this), "File closed " << m_path);
}

void YFile::Open(const YPath& path, unsigned int flags)
{
    // The previous file is closed before the new one is tried, so a failed Open leaves the object
    // closed with its old path.
    Close();
    // Held locally until the open has succeeded; m_handle takes it over only then.
    Zyn::Util::YUnxHandle handle;
    try
    {
        handle = Zyn::File::Open(path, flags);
    }
    catch (Zyn::Exception::YError& error)
    {
        error.SetInfo(path.AsUnixPath());
        const bool creating = (flags & (OPEN_CREATE | OPEN_TRUNCATE)) != 0;
        // Opening a read-only file with OPEN_TRUNCATE can fail with EACCES; its content was to be
        // discarded anyway, so it is deleted and opened afresh. Without OPEN_TRUNCATE the refusal
        // goes to the caller.
        const bool replace = creating && (flags & OPEN_TRUNCATE) != 0 && IsPermissionRefusal(error);
        const bool makeParents = creating && (flags & OPEN_CREATE_PATH) != 0 && IsMissing(error);
        // Only a file we may not write and are about to truncate anyway is
        // replaced; a held lock, a full disk or too many open files keep it.
        if (!replace && !makeParents)
            throw;
        try
        {
            if (replace)
                DeleteFile(path);
            // Only the parents are made; the last component is left to the open below.
            if ((flags & OPEN_CREATE_PATH) != 0)
                CreatePath(path, false);
            handle = Zyn::File::Open(path, flags);
        }
        catch (Zyn::Exception::YError& retryError)
        {
            retryError.SetInfo(path.AsUnixPath());
            throw;
        }
    }
    m_handle = std::move(handle);
    ZYN_LOG(Detail::kLogFile, Zyn::Log::GetLogPrefix(*this),
            "File opened " << path << " with mode " << flags);
    m_offset = 0;
    // A caller may pass this object's own m_path to reopen it; the assignment to itself is then
    // skipped.
    if (&path != &m_path)
        m_path = path;
    m_flags = flags;
    // Asked once per open and kept, since GetSize chooses its method by it.
    m_blockDevice = Zyn::File::IsBlockDevice(m_handle);
}

void YFile::OpenForRead(const YPath& path)
{
    Open(path, OPEN_READ | 0x4);
}

void YFile::OpenForWrite(const YPath& path)
{
    Open(path, OPEN_WRITE);
}

void YFile::Create(const YPath& path)
{
    Open(path, OPEN_READ | OPEN_WRITE | OPEN_CREATE | OPEN_TRUNCATE | OPEN_READ_WRITE);
}

unsigned long YFile::ReadEx(unsigned long long offset, unsigned long size, void* buffer) const
{
    // With a null buffer the bytes go to m_buffer, which is then cut to the count really read, so
    // its size tells how much is valid.
    if (buffer != nullptr)
        return static_cast<unsigned long>(Zyn::File::Read(m_handle, offset, size, buffer));
    m_buffer.Resize(size);
    const unsigned long count = static_cast<unsigned long>(
        Zyn::File::Read(m_handle, offset, size, static_cast<unsigned char*>(m_buffer)));
    m_buffer.Resize(count);
    return count;
}

unsigned long YFile::WriteEx(unsigned long long offset, unsigned long size, const void* data) const
{
    return static_cast<unsigned long>(Zyn::File::Write(m_handle, offset, size, data));
}

unsigned long YFile::Read(unsigned long long offset, unsigned long size, void* buffer) const
{
    const unsigned long count = ReadEx(offset, size, buffer);
    // Asking for 100 bytes at offset 950 of a 1000-byte file yields 50 and raises. The bytes that
    // did arrive are already in the buffer by then.
    if (count != size)
    {
        Detail::RaiseCode(ZYNERR_FILE_READ, Detail::kLogCritical, Site("Read", __LINE__),
                          "Failed to read " + Zyn::YString(std::to_string(size)) + " got " +
                              Zyn::YString(std::to_string(count)));
    }
    return count;
}

unsigned long YFile::Write(unsigned long long offset, unsigned long size, const void* data)
{
    const unsigned long count = WriteEx(offset, size, data);
    if (count != size)
        Detail::RaiseCode(ZYNERR_FILE_WRITE, Detail::kLogZynExc, Site("Write", __LINE__));
    return count;
}

unsigned long YFile::Write(unsigned long long offset, const Zyn::Memory::YHeap<unsigned char>& heap)
{
    const unsigned long size = static_cast<unsigned long>(heap.Size());
    return Write(offset, size, static_cast<const unsigned char*>(heap));
}

unsigned long YFile::Write(const Zyn::Memory::YHeap<unsigned char>& heap)
{
    const unsigned long count = Write(m_offset, heap);
    m_offset += count;
    return count;
}

unsigned long YFile::Write(const Zyn::YString& text)
{
    // The largest unsigned int is itself refused, so an accepted length is strictly below it.
    if (text.size() >= std::numeric_limits<unsigned int>::max())
    {
        Detail::RaiseCode(ZYNERR_UNEXPECTED_OS_ERROR, Detail::kLogCritical, Site("Write", __LINE__),
                          "bad numeric conversion: positive overflow");
    }
    return Write(static_cast<unsigned long>(text.size()), text.data());
}

unsigned long YFile::Read(unsigned long size, void* buffer) const
{
    // Raises on a short read before the next line runs, so m_offset stays where it was and the
    // read can be repeated.
    const unsigned long count = Read(m_offset, size, buffer);
    m_offset += size;
    return count;
}

unsigned long YFile::Write(unsigned long size, const void* data)
{
    const unsigned long count = Write(m_offset, size, data);
    m_offset += size;
    return count;
}

unsigned long YFile::ReadEx(unsigned long size, void* buffer) const
{
    // Advances by the bytes received: at the end of the file the count is 0 and the offset stands
    // still.
    const unsigned long count = ReadEx(m_offset, size, buffer);
    m_offset += count;
    return count;
}

unsigned long YFile::WriteEx(unsigned long size, const void* data)
{
    const unsigned long count = WriteEx(m_offset, size, data);
    m_offset += count;
    return count;
}

unsigned int YFile::GetFlags() const
{
    return m_flags;
}

void YFile::SetLength(unsigned long long length)
{
    SetSize(m_handle, length);
    // Shrinking to 100 pulls an offset of 250 back to 100, while one of 40 stays. Growing the file
    // doesn't move it.
    if (m_offset > length)
        m_offset = length;
}

unsigned long long YFile::GetLength() const
{
    return GetSize();
}

unsigned long long YFile::GetOffset() const
{
    if (!IsOpen())
        Detail::RaiseCode(ZYNERR_INVALID_PARAM, Detail::kLogCritical, Site("GetOffset", __LINE__));
    return m_offset;
}

void YFile::SetOffset(unsigned long long offset)
{
    // No range check and no need for an open file, but Open and Close both reset the offset, so it
    // has to be set after opening.
    m_offset = offset;
}

bool YFile::IsOpen() const
{
    return m_handle.IsValid();
}

bool YFile::IsBlockDevice()
{
    return m_blockDevice;
}

unsigned int YFile::GetBlockSize()
{
    return Zyn::File::GetBlockSize(m_path);
}

unsigned long YFile::Copy(const YFile& source, unsigned long long offset, unsigned long size)
{
    // Source and destination use the same offset, and neither running offset moves. A short read
    // raises before anything is written here.
    m_buffer.Resize(size);
    unsigned char* data = m_buffer;
    source.Read(offset, size, data);
    return Write(offset, size, data);
}

const Zyn::Memory::YHeap<unsigned char>& YFile::GetBuffer() const
{
    return m_buffer;
}

Zyn::Memory::YHeap<unsigned char>& YFile::GetBuffer()
{
    return m_buffer;
}

void YFile::Flush()
{
    // fsync returns once the system reports the data as stored; an interrupted wait is started
    // again.
    while (::fsync(m_handle.GetDescriptor()) != 0)
    {
        if (errno != EINTR)
            Detail::RaiseErrno(errno, Detail::kLogCritical, Site("Flush", __LINE__));
    }
}

unsigned int YFile::GetAttributes() const
{
    return Zyn::File::GetAttributes(m_path);
}

void YFile::GetInodeAndVolumeId(unsigned long long& inode, unsigned long long& volume) const
{
    Zyn::File::GetInodeAndVolumeId(m_path, inode, volume);
}

void YFile::LoadFileTimes() const
{
    Zyn::Time::YUtc aTime;
    Zyn::Time::YUtc cTime;
    Zyn::Time::YUtc mTime;
    // The order is access, change, modification. All three have the same type, so the compiler
    // wouldn't notice a swap.
    GetTimes(m_handle, &aTime, &cTime, &mTime);
    m_aTime = ToMilliseconds(aTime);
    m_cTime = ToMilliseconds(cTime);
    m_mTime = ToMilliseconds(mTime);
}

unsigned long long YFile::GetMTime() const
{
    // The times are fetched again on every call, so the result is what the file system holds, not
    // a value that a setter left in m_mTime.
    LoadFileTimes();
    return m_mTime;
}

unsigned long long YFile::GetCTime() const
{
    LoadFileTimes();
    return m_cTime;
}

unsigned long long YFile::GetATime() const
{
    LoadFileTimes();
    return m_aTime;
}

unsigned long long YFile::GetSize() const
{
    // A stat reports no useful length for a block device, so its size is asked for separately.
    if (m_blockDevice)
        return GetBlockDeviceSize(m_handle);
    return Zyn::File::GetSize(m_handle);
}

void YFile::SetAttributes(unsigned int attributes)
{
    // Goes by m_path instead of the handle, so the file need not be open.
    Zyn::File::SetAttributes(m_path, attributes);
}

void YFile::SetMTime(unsigned long long milliseconds)
{
    // The file gets whole seconds while m_mTime keeps the milliseconds given: after 1999 the file
    // is sent second 1, and the next getter call replaces the cached 1999.
    Zyn::File::SetMTime(m_handle, m_path, ToUtc(milliseconds));
    m_mTime = milliseconds;
}

void YFile::SetCTime(unsigned long long milliseconds)
{
    Zyn::File::SetCTime(m_handle, m_path, ToUtc(milliseconds));
    m_cTime = milliseconds;
}

void YFile::SetATime(unsigned long long milliseconds)
{
    Zyn::File::SetATime(m_handle, m_path, ToUtc(milliseconds));
    m_aTime = milliseconds;
}

YPath YFile::GetPath() const
{
    return m_path;
}

void YFile::RaiseShortReadData()
{
    // The error site names ReadData, the operation that fell short, and not this helper.
    Detail::RaiseCode(ZYNERR_FILE_READ, Detail::kLogZynExc, Site("ReadData", __LINE__));
}

} // namespace File
} // namespace Zyn
