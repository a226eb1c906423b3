#pragma once

#include <string>

#include "Zyn/File/YPath.h"

namespace Zyn
{
namespace File
{

// A small file read and rewritten whole, in place, through one descriptor:
// a profile, a service definition, the bytes a roll-back puts back.
//
// Only a file no one else can change is touched. The name is opened without
// following a final link (O_NOFOLLOW, O_NONBLOCK so that a FIFO never
// blocks) from a descriptor of its directory, and what was opened must be a
// regular file of one link, owned by the effective user and writable by no
// group or other; the directory must be the effective user's or root's and
// writable by no one else unless it is sticky. Anything else raises
// ZYNERR_INVALID_PARAM (58) naming the path, before a byte changes. Reads and
// writes past the limit raise 58 too, with nothing read or changed. A name
// that is missing (and not to be created) and other system failures raise
// errno errors naming the path. Any thread; one object per thread.
class YWholeFile
{
public:
    // The limit of the convenience functions: 64 MiB.
    static constexpr unsigned long long kDefaultLimit = 64ull << 20;

    enum Access
    {
        ReadOnly,
        ReadWrite,
        // ReadWrite, and a missing file is created with exactly the given
        // mode.
        ReadWriteCreate
    };

    YWholeFile(const YPath& path, Access access, unsigned long long limit = kDefaultLimit,
               unsigned int newMode = 0600);
    ~YWholeFile();
    YWholeFile(const YWholeFile&) = delete;
    YWholeFile& operator=(const YWholeFile&) = delete;

    // The open file, for a lock the caller takes.
    int GetDescriptor() const { return m_fd; }
    // This object made the file.
    bool WasCreated() const { return m_created; }
    // Every byte, NUL bytes included.
    std::string Read() const;
    // Replaces the content with bytes, whole or not at all: room for the
    // longer of old and bytes is made first (so that the overwrite cannot
    // run out of space or past a file-size limit), then the bytes, the
    // length and a sync. When a step fails, old (the content before, as Read
    // gave it) is written back and the error raised.
    void Rewrite(const std::string& old, const std::string& bytes) const;

private:
    YPath m_path;
    unsigned long long m_limit;
    int m_fd;
    bool m_created;
};

// The whole content of the file at path; false when there is none (nothing
// at the name). Refusals and failures as YWholeFile.
bool ReadWholeFile(const YPath& path, std::string& bytes,
                   unsigned long long limit = YWholeFile::kDefaultLimit);

// Makes bytes the whole content of the file at path, in place, created with
// mode when missing (an existing file keeps its mode, owner and inode). A
// failure leaves the old content (and a file this call made is removed).
void WriteWholeFile(const YPath& path, const std::string& bytes, unsigned int mode = 0644,
                    unsigned long long limit = YWholeFile::kDefaultLimit);

} // namespace File
} // namespace Zyn
