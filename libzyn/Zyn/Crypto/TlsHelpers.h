#pragma once

#include "Zyn/Crypto/Keys.h"

struct ssl_ctx_st;
struct ssl_st;

namespace Zyn
{
namespace Crypto
{
// Makes the TLS context offer exactly the named elliptic curve of the
// certificate's key for key exchange. An empty certificate raises YError 17;
// a certificate whose key is not EC raises 58 (CRITICAL) "Cert is not an
// elliptic-curve type"; OpenSSL failures raise 47.
void SetContextEllipticCurveFromX509(ssl_ctx_st* context, const PemBuffer& certificate);

// The peer certificate of the connection's TLS session as PEM. Raises YError
// 47 when there is no session or no peer certificate.
PemBuffer GetPeerX509FromSsl(ssl_st* connection);
} // namespace Crypto
} // namespace Zyn
