#pragma once

namespace Zyn
{
namespace Memory
{

// Abstract owned block of bytes. Size() is always counted in bytes.
class IHeap
{
public:
    virtual unsigned long long Size() const = 0;
    virtual ~IHeap() = default;

protected:
    IHeap() = default;
    IHeap(const IHeap&) = default;
    IHeap& operator=(const IHeap&) = default;
};

} // namespace Memory
} // namespace Zyn
