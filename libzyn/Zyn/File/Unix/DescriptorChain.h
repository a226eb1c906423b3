#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace Zyn
{
namespace File
{
namespace Detail
{

// The open directories from the top of a walk down to the directory being
// worked on, each entered relative to its parent's descriptor, so that no
// full path (and no PATH_MAX) is involved at any depth. Only the deepest
// levels keep their descriptors open: older ancestors are closed (also when
// the process runs out of descriptors) and entered again through ".." when
// the walk returns to them, after a device and inode check. Used by one
// thread at a time.
class YDescriptorChain
{
public:
    YDescriptorChain() = default;
    ~YDescriptorChain();
    YDescriptorChain(const YDescriptorChain&) = delete;
    YDescriptorChain& operator=(const YDescriptorChain&) = delete;

    // Opens the top of the walk: name in dirFd (a path for AT_FDCWD) without
    // following a link. -1 with errno on failure, else the descriptor.
    int Open(int dirFd, const char* name);
    // Enters the directory called name in the deepest level. -1 with errno
    // on failure (ELOOP or ENOTDIR: it is no directory, or no longer one),
    // else the new level's descriptor.
    int Enter(const char* name);
    // Leaves the deepest level; the level above is open afterwards. False
    // with errno (ESTALE when ".." no longer leads to the directory that was
    // left) when it cannot be entered again; the chain is then empty.
    bool Leave();

    // The deepest level's descriptor (always open) and status.
    int Current() const { return m_levels.back().fd; }
    const struct stat& CurrentStatus() const { return m_levels.back().status; }
    std::size_t Depth() const { return m_levels.size(); }
    bool IsEmpty() const { return m_levels.empty(); }

    // How many ancestors keep their descriptors open at most.
    static const std::size_t kOpenLevels = 48;

private:
    struct Level
    {
        int fd;
        struct stat status;
    };

    bool Push(int fd);
    // Closes the oldest open level other than the deepest; false when there
    // is none.
    bool CloseOldest();

    std::vector<Level> m_levels;
    std::size_t m_oldestOpen = 0;
};

// Reads every name of the open directory fd ("." and ".." left out) with
// getdents64, from its current offset, and each name's d_type into types
// when given. 0 or the errno of the failure.
int ReadNames(int fd, std::vector<std::string>& names, std::vector<unsigned char>* types = nullptr);

} // namespace Detail
} // namespace File
} // namespace Zyn
