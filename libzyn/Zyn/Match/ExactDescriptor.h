#pragma once

#include "Zyn/Match/Descriptor.h"

namespace Zyn
{
namespace Match
{

// The whole text equals the pattern.
class ExactDescriptor : public Descriptor
{
public:
    ExactDescriptor(const YString& pattern, bool caseSensitive)
        : Descriptor(MATCH_EXACT, pattern, caseSensitive)
    {
    }
    ~ExactDescriptor() override = default;
};

} // namespace Match
} // namespace Zyn
