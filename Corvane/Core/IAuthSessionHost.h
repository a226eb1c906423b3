#pragma once

#include "Corvane/Encryption/Encryption.h"

namespace Corvane
{
namespace Encryption
{
class YEncryptionManager;
} // namespace Encryption
} // namespace Corvane

// What an authenticated session needs of the command service that accepted
// it: the agent's encryption manager and the listener's restart after a
// pairing. The service outlives every session it creates.
class IAuthSessionHost
{
public:
    // The agent-wide certificate material and cipher.
    virtual Corvane::Encryption::YEncryptionManager& GetEncryptionManager() = 0;
    // Sets the cipher and opens the listener again on the certificate set now
    // in force; connections already accepted stay open. Raises what stops the
    // new listener.
    virtual void RestartListener(Corvane::Encryption::Cipher cipher) = 0;

protected:
    ~IAuthSessionHost() = default;
};
