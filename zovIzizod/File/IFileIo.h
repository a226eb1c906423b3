#pragma once

namespace Backup
{
namespace File
{

// The data of one open file, read by a backup or written by a restore.
// Destruction releases the file without reporting anything; a restore calls
// Finish to learn whether its data reached the disk. One thread at a time.
class IFileIo
{
public:
    virtual ~IFileIo() = default;

    // Fills buffer with up to size bytes from the current position and
    // returns the count: less than size only at the end of the file, 0 once
    // the end is reached. A short read from the system is retried, never
    // taken for the end. Failures raise YError.
    virtual unsigned int Read(void* buffer, unsigned int size) = 0;
    // Writes all size bytes after the previous ones, or raises YError.
    virtual void Write(const void* data, unsigned int size) = 0;
    // Makes the written data durable and releases the file, raising the
    // first failure of either step. Called once, after the last Write;
    // reads and writes after it raise YError 26.
    virtual void Finish() = 0;
};

} // namespace File
} // namespace Backup
