#pragma once

#include "Zyn/JSON/YObject.h"

namespace Zyn
{
namespace JSON
{

// An object with a JSON form.
class IJSON
{
public:
    virtual ~IJSON() = default;
    virtual YObject ToJSON() const = 0;
    virtual void FromJSON(const YObject& object) = 0;
};

} // namespace JSON
} // namespace Zyn
