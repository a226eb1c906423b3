#pragma once

#include <openssl/types.h>

namespace Zyn
{
namespace Crypto
{
// The pass-phrase callback (OpenSSL's pem_password_cb) that every PEM read
// of this program passes: it supplies no pass phrase, so an encrypted key
// (or any PEM block with an encryption header) fails at once with OpenSSL's
// "bad password read" instead of OpenSSL asking on the terminal or reading
// standard input. Any thread.
int RefusePassPhrase(char* buffer, int size, int rwflag, void* userData);

// The first PEM block of bio read as key parameters (Diffie-Hellman or EC),
// with RefusePassPhrase: OpenSSL's own parameter reader takes no callback
// and would ask for the pass phrase of a block marked encrypted. Null, with
// an OpenSSL error queued, when there are none. The caller frees the result.
EVP_PKEY* ReadPemParameters(BIO* bio);
} // namespace Crypto
} // namespace Zyn
