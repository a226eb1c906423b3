#pragma once

namespace Zyn
{
namespace Type
{
// A byte count that the text builder always writes as a display size ("1.5 kB").
class YSize
{
public:
    explicit YSize(unsigned long long bytes = 0)
        : m_bytes(bytes)
    {
    }

    unsigned long long GetBytes() const { return m_bytes; }

private:
    unsigned long long m_bytes;
};
} // namespace Type
} // namespace Zyn
