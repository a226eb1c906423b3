#pragma once

#include "Zyn/Crypto/Keys.h"

namespace Zyn
{
namespace Crypto
{
// Diffie-Hellman parameters (generator 2, a safe prime of the given size) as
// PKCS#3 PEM. Parameters are generated once per size and process: later calls
// for the same size return the same text. OpenSSL's refusal of a size raises
// YError 47 with its text; parameters that fail the check raise 47 (CRITICAL)
// with "Generated Diffie Hellman parameters invalid: " and the check's code
// word in hexadecimal.
PemBuffer GenerateDiffieHellmanParam(unsigned int bits);

// Checks PKCS#3 DH parameters. An empty buffer raises YError 58; unreadable
// parameters 47 with OpenSSL's text; failed checks 47 (CRITICAL) as above.
void VerifyDiffieHellmanParam(const PemBuffer& parameters);
} // namespace Crypto
} // namespace Zyn
