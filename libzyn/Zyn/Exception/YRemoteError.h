#pragma once

#include "Zyn/Exception/YError.h"
#include "Zyn/String/YString.h"

namespace Zyn
{
namespace Exception
{
// An error received from a peer: keeps the peer's symbolic error name and
// marks its summary as coming from a remote source.
class YRemoteError : public YError
{
public:
    YRemoteError();
    YRemoteError(const YRemoteError& other) = default;
    YRemoteError& operator=(const YRemoteError& other) = default;
    using YErrorBase::operator=;
    ~YRemoteError() override;

    // The stored peer name (not the registry's).
    YString GetName() const override;
    YString GetSummary() const override;
    // Copies the source's fields and takes source.GetName() as the name.
    void Copy(const YErrorBase& source) override;
    // Throws a copy as a YRemoteError (name included) when set.
    void ThrowIfSet() const override;
    void InitializeVariables() override;

    void SetName(YString name);

private:
    YString m_name;
};
} // namespace Exception
} // namespace Zyn
