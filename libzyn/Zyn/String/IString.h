#pragma once

#include "Zyn/String/YString.h"

namespace Zyn
{
namespace String
{
// A typed value that shows itself as text and tells whether a text is a value
// of its type.
class IString
{
public:
    virtual ~IString() = default;
    virtual Zyn::YString GetText() const = 0;
    // Raises when the text is no value of the type; the value is unchanged.
    virtual void CheckText(const Zyn::YString& text) const = 0;
};
} // namespace String
} // namespace Zyn
