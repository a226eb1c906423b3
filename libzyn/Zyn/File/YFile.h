#pragma once

#include "Zyn/File/FileHandle.h"
#include "Zyn/File/OpenFlags.h"
#include "Zyn/File/YPath.h"
#include "Zyn/Memory/YHeap.h"
#include "Zyn/String/YString.h"
#include "Zyn/Util/YUnxHandle.h"

namespace Zyn
{
namespace File
{

// One open file: its path, a current offset for the sequential forms and a
// byte buffer of its own. Every reading and writing form ends in one
// positioned read (ReadEx) or one positioned write (WriteEx). No lock: one
// object is used by one thread at a time. Reads and writes on a closed object
// fail with the system's EBADF error.
class YFile
{
public:
    // A closed object.
    YFile();
    // Opens path with flags (this class's Open); a failure propagates.
    YFile(const YPath& path, unsigned int flags);
    YFile(const YFile&) = delete;
    YFile& operator=(const YFile&) = delete;
    // Closes the file; never raises.
    virtual ~YFile();

    // Closes the descriptor if one is held; offset and flags go to 0; the
    // path stays.
    virtual void Close();
    // Closes, then opens path with framework flags. When the open fails and
    // OPEN_CREATE is set, a permission refusal together with OPEN_TRUNCATE
    // deletes the file and opens again; OPEN_CREATE_PATH then creates the
    // missing parent directories before the second attempt (a missing parent
    // gets them too). Errors carry the path as info text; a failed open
    // leaves the object closed.
    virtual void Open(const YPath& path, unsigned int flags);
    // Open with OPEN_READ | 0x4.
    virtual void OpenForRead(const YPath& path);
    // Open with OPEN_WRITE.
    virtual void OpenForWrite(const YPath& path);
    // Open with read-write, create and truncate (0x863).
    virtual void Create(const YPath& path);

    // Exact forms: a short count raises ZYNERR_FILE_READ (28, log 510,
    // "Failed to read <size> got <count>") or ZYNERR_FILE_WRITE (29). A null
    // buffer reads into the own buffer, which then holds exactly the bytes
    // read. The positioned forms leave the current offset alone; the others
    // move it by the count after success.
    virtual unsigned long Read(unsigned long long offset, unsigned long size, void* buffer) const;
    virtual unsigned long Write(unsigned long long offset, unsigned long size, const void* data);
    virtual unsigned long Write(unsigned long long offset,
                                const Zyn::Memory::YHeap<unsigned char>& heap);
    virtual unsigned long Write(const Zyn::Memory::YHeap<unsigned char>& heap);
    // The text's bytes; a text of 4294967295 bytes or more raises 111.
    virtual unsigned long Write(const Zyn::YString& text);
    virtual unsigned long Read(unsigned long size, void* buffer) const;
    virtual unsigned long Write(unsigned long size, const void* data);
    // Inexact forms: the count moved, short at the end of the file.
    virtual unsigned long ReadEx(unsigned long long offset, unsigned long size, void* buffer) const;
    virtual unsigned long WriteEx(unsigned long long offset, unsigned long size,
                                  const void* data) const;
    virtual unsigned long ReadEx(unsigned long size, void* buffer) const;
    virtual unsigned long WriteEx(unsigned long size, const void* data);

    virtual unsigned int GetFlags() const;
    // Sets the length; an offset beyond it is lowered to it.
    virtual void SetLength(unsigned long long length);
    virtual unsigned long long GetLength() const;
    // ZYNERR_INVALID_PARAM (58, log 510) on a closed object.
    virtual unsigned long long GetOffset() const;
    // Stores the offset unchecked (it may lie beyond the end).
    virtual void SetOffset(unsigned long long offset);
    virtual bool IsOpen() const;
    // The open descriptor (-1 when closed), for system calls of the caller's
    // own; it stays this object's to close.
    int GetDescriptor() const { return m_handle.IsValid() ? m_handle.GetDescriptor() : -1; }
    virtual bool IsBlockDevice();
    virtual unsigned int GetBlockSize();
    // Copies size bytes at offset of source to the same offset here, through
    // the own buffer; neither offset moves. Returns the count written.
    virtual unsigned long Copy(const YFile& source, unsigned long long offset, unsigned long size);
    virtual const Zyn::Memory::YHeap<unsigned char>& GetBuffer() const;
    virtual Zyn::Memory::YHeap<unsigned char>& GetBuffer();
    // Forces written data to the device (fsync); a failure raises the errno
    // as a type-3 error, log 510.
    virtual void Flush();
    virtual unsigned int GetAttributes() const;
    virtual void GetInodeAndVolumeId(unsigned long long& inode, unsigned long long& volume) const;
    // Times in milliseconds (whole seconds), read afresh from the open file.
    virtual unsigned long long GetMTime() const;
    virtual unsigned long long GetCTime() const;
    virtual unsigned long long GetATime() const;
    // Size of the open file (of the device for a block device).
    virtual unsigned long long GetSize() const;
    virtual void SetAttributes(unsigned int attributes);
    // Times in milliseconds; the whole seconds are written to the path.
    virtual void SetMTime(unsigned long long milliseconds);
    virtual void SetCTime(unsigned long long milliseconds);
    virtual void SetATime(unsigned long long milliseconds);
    virtual YPath GetPath() const;

    // Reads the three times into the members.
    void LoadFileTimes() const;

    // Exactly size bytes at offset in a new buffer; size 0 gives an empty
    // buffer without reading. A short read raises ZYNERR_FILE_READ (28, log 15).
    template <typename T>
    Zyn::Memory::YHeap<T> ReadData(unsigned long long offset, unsigned long size) const
    {
        Zyn::Memory::YHeap<T> heap(size);
        if (size == 0)
            return heap;
        if (ReadEx(offset, size, heap.template Cast<unsigned char>()) != size)
            RaiseShortReadData();
        return heap;
    }

    // Up to size bytes at offset, cut to the count read. Size 0 raises
    // ZYNERR_ASSERTION_FAILURE (17): an empty buffer has no address.
    template <typename T>
    Zyn::Memory::YHeap<T> ReadDataEx(unsigned long long offset, unsigned long size) const
    {
        Zyn::Memory::YHeap<T> heap(size);
        const unsigned long count = ReadEx(
            offset, size, static_cast<unsigned char*>(static_cast<void*>(static_cast<T*>(heap))));
        heap.Resize(count);
        return heap;
    }

protected:
    // Resets the offset and the flags.
    void InitializeVariables();

private:
    [[noreturn]] static void RaiseShortReadData();
    void CloseDescriptor() noexcept;

    mutable unsigned long long m_aTime;
    mutable unsigned long long m_cTime;
    mutable unsigned long long m_mTime;
    mutable unsigned long long m_offset;
    mutable Zyn::Memory::YHeap<unsigned char> m_buffer;
    unsigned int m_flags;
    bool m_blockDevice;
    YPath m_path;
    Zyn::Util::YUnxHandle m_handle;
};

} // namespace File
} // namespace Zyn
