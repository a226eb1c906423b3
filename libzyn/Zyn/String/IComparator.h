#pragma once

namespace Zyn
{
namespace String
{

// Orders two byte strings, for collations and sorted containers.
class IComparator
{
public:
    virtual ~IComparator() = default;

    // Negative when the first text orders before the second, zero when they
    // are equal, positive otherwise. The texts need not end in NUL.
    virtual int Compare(const void* first, int firstLength, const void* second,
                        int secondLength) const = 0;
};

} // namespace String
} // namespace Zyn
