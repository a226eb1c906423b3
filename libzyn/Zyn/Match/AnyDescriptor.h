#pragma once

#include "Zyn/Match/Descriptor.h"

namespace Zyn
{
namespace Match
{

// Matches every text.
class AnyDescriptor : public Descriptor
{
public:
    AnyDescriptor()
        : Descriptor(MATCH_ANY, YString(), true)
    {
    }
    ~AnyDescriptor() override = default;
};

} // namespace Match
} // namespace Zyn
