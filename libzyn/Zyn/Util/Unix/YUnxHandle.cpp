#include "Zyn/Util/YUnxHandle.h"

#include <unistd.h>

#include <cerrno>

namespace Zyn
{
namespace Util
{

YUnxHandle::YUnxHandle(int descriptor, bool owned)
    : m_descriptor(descriptor)
    , m_owned(owned)
{
}

YUnxHandle::YUnxHandle(YUnxHandle&& other) noexcept
    : m_descriptor(other.m_descriptor)
    , m_owned(other.m_owned)
{
    other.m_descriptor = NoDescriptor;
    other.m_owned = false;
}

YUnxHandle& YUnxHandle::operator=(YUnxHandle&& other) noexcept
{
    if (this != &other)
    {
        Close();
        m_descriptor = other.m_descriptor;
        m_owned = other.m_owned;
        other.m_descriptor = NoDescriptor;
        other.m_owned = false;
    }
    return *this;
}

YUnxHandle::~YUnxHandle()
{
    Close();
}

void YUnxHandle::Close() noexcept
{
    if (m_descriptor != NoDescriptor && m_owned)
    {
        // Linux releases the descriptor even when close reports EINTR, so a
        // second close could hit a descriptor another thread just opened.
        ::close(m_descriptor);
    }
    m_descriptor = NoDescriptor;
    m_owned = false;
}

int YUnxHandle::Release() noexcept
{
    const int descriptor = m_descriptor;
    m_descriptor = NoDescriptor;
    m_owned = false;
    return descriptor;
}

} // namespace Util
} // namespace Zyn
