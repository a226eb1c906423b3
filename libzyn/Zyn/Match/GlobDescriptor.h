#pragma once

#include "Zyn/Match/Descriptor.h"

namespace Zyn
{
namespace Match
{

// A glob pattern: '*' any run of bytes, '?' one byte, backslash escapes.
class GlobDescriptor : public Descriptor
{
public:
    GlobDescriptor(const YString& pattern, bool caseSensitive)
        : Descriptor(MATCH_GLOB, pattern, caseSensitive)
    {
    }
    ~GlobDescriptor() override = default;
};

} // namespace Match
} // namespace Zyn
