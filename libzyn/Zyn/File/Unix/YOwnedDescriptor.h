#pragma once

#include <unistd.h>

#include <cerrno>

namespace Zyn
{
namespace File
{

// Owns one open descriptor (-1 for none) and closes it once: at Close or at
// destruction, whichever comes first.
class YOwnedDescriptor
{
public:
    explicit YOwnedDescriptor(int fd)
        : m_fd(fd)
    {
    }
    ~YOwnedDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    YOwnedDescriptor(const YOwnedDescriptor&) = delete;
    YOwnedDescriptor& operator=(const YOwnedDescriptor&) = delete;

    int Get() const { return m_fd; }

    // Closes now; returns 0, or the close's errno (a failed close can be the
    // first report of a failed write).
    int Close()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd < 0 || ::close(fd) == 0 ? 0 : errno;
    }

private:
    int m_fd;
};

} // namespace File
} // namespace Zyn
