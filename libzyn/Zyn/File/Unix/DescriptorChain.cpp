/*
 * Keeps a stack of directory levels for a walk, each with the status taken when it was entered,
 * and reads the names in an open directory. Open and Enter open a directory and hand it to Push,
 * which records it and closes an ancestor once too many are open. Leave pops a level and, when the
 * parent's descriptor was closed, opens it again through the child. Levels below index
 * m_oldestOpen are closed, and the deepest one stays open.
 */
#include "Zyn/File/Unix/DescriptorChain.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Zyn
{
namespace File
{
namespace Detail
{

namespace
{

int OpenDirectoryAt(int dirFd, const char* name)
{
    for (;;)
    {
        const int fd =
            ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0 || errno != EINTR)
            return fd;
    }
}

} // namespace

YDescriptorChain::~YDescriptorChain()
{
    for (const Level& level : m_levels)
    {
        if (level.fd >= 0)
            ::close(level.fd);
    }
}

// Takes ownership of fd: it is closed here when its status cannot be read, so a caller must not
// close it after a failure.
bool YDescriptorChain::Push(int fd)
{
    Level level;
    level.fd = fd;
    if (::fstat(fd, &level.status) != 0)
    {
        const int error = errno;
        ::close(fd);
        errno = error;
        return false;
    }
    m_levels.push_back(level);
    // With 49 levels and m_oldestOpen 0, 49 - 0 exceeds 48, so level 0 is closed and m_oldestOpen
    // becomes 1.
    if (m_levels.size() - m_oldestOpen > kOpenLevels)
        CloseOldest();
    return true;
}

bool YDescriptorChain::CloseOldest()
{
    // The + 1 spares the deepest level, whose descriptor Current hands out.
    while (m_oldestOpen + 1 < m_levels.size())
    {
        Level& level = m_levels[m_oldestOpen++];
        if (level.fd >= 0)
        {
            ::close(level.fd);
            level.fd = -1;
            return true;
        }
    }
    return false;
}

int YDescriptorChain::Open(int dirFd, const char* name)
{
    const int fd = OpenDirectoryAt(dirFd, name);
    if (fd < 0 || !Push(fd))
        return -1;
    return fd;
}

int YDescriptorChain::Enter(const char* name)
{
    for (;;)
    {
        const int fd = OpenDirectoryAt(Current(), name);
        if (fd >= 0)
            return Push(fd) ? fd : -1;
        // Out of descriptors: give up an ancestor's and try again.
        if ((errno != EMFILE && errno != ENFILE) || !CloseOldest())
            return -1;
    }
}

bool YDescriptorChain::Leave()
{
    Level child = m_levels.back();
    m_levels.pop_back();
    if (m_levels.empty() || m_levels.back().fd >= 0)
    {
        ::close(child.fd);
        return true;
    }
    Level& parent = m_levels.back();
    int fd = -1;
    for (;;)
    {
        // The child's descriptor has to be open still, as its ".." is the way back to the parent.
        fd = OpenDirectoryAt(child.fd, "..");
        if (fd >= 0 || (errno != EMFILE && errno != ENFILE) || !CloseOldest())
            break;
    }
    int error = errno;
    ::close(child.fd);
    struct stat status;
    if (fd >= 0 && ::fstat(fd, &status) == 0 && status.st_dev == parent.status.st_dev &&
        status.st_ino == parent.status.st_ino)
    {
        parent.fd = fd;
        // Leaving level 52 with levels 0 to 51 closed gives size 52 and m_oldestOpen 52; it drops
        // to 51, the level just opened again.
        if (m_oldestOpen >= m_levels.size())
            m_oldestOpen = m_levels.size() - 1;
        return true;
    }
    // The directory was moved away from under the walk.
    if (fd >= 0)
    {
        error = ESTALE;
        ::close(fd);
    }
    for (const Level& level : m_levels)
    {
        if (level.fd >= 0)
            ::close(level.fd);
    }
    m_levels.clear();
    m_oldestOpen = 0;
    errno = error;
    return false;
}

int ReadNames(int fd, std::vector<std::string>& names, std::vector<unsigned char>* types)
{
    alignas(struct dirent64) char buffer[32768];
    for (;;)
    {
        const ssize_t n = ::getdents64(fd, buffer, sizeof buffer);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return 0;
        for (ssize_t offset = 0; offset < n;)
        {
            const struct dirent64* entry =
                reinterpret_cast<const struct dirent64*>(buffer + offset);
            // Records vary in length, so d_reclen gives the step to the next one.
            offset += entry->d_reclen;
            const char* name = entry->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                continue;
            names.emplace_back(name);
            if (types != nullptr)
                types->push_back(entry->d_type);
        }
    }
}

} // namespace Detail
} // namespace File
} // namespace Zyn
