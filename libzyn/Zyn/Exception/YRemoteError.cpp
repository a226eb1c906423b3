/*
 * Carries a peer's error name through copying, throwing and resetting, and leaves mapping to the
 * base classes.
 */
#include "Zyn/Exception/YRemoteError.h"

#include <string>

namespace Zyn
{
namespace Exception
{
YRemoteError::YRemoteError() = default;

YRemoteError::~YRemoteError() = default;

YString YRemoteError::GetName() const
{
    return m_name;
}

YString YRemoteError::GetSummary() const
{
    std::string summary(
        "The following error originates from a remote source and not the local machine: ");
    summary += YErrorBase::GetSummary();
    return YString(summary.c_str());
}

void YRemoteError::Copy(const YErrorBase& source)
{
    YErrorBase::Copy(source);
    // GetName is virtual: a remote source hands on its stored peer name, a plain YError the
    // registry's name for its code.
    m_name = source.GetName();
}

void YRemoteError::ThrowIfSet() const
{
    if (IsErrorSet())
        throw YRemoteError(*this);
}

// Assigning a plain code gets here through the virtual call, so the old peer name goes too.
void YRemoteError::InitializeVariables()
{
    YErrorBase::InitializeVariables();
    m_name = YString();
}

void YRemoteError::SetName(YString name)
{
    m_name = std::move(name);
}
} // namespace Exception
} // namespace Zyn
