#pragma once

#include "Corvane/Encryption/Encryption.h"

namespace Corvane
{
namespace Encryption
{
// The agent's certificate material as one loader read it: the agent's own
// certificate and private key and the certificate it trusts. Never changed
// after it is made; holders share it through boost::shared_ptr.
class YCertificateSet
{
public:
    // The buffers are moved in.
    YCertificateSet(PemBuffer certificateIn, PemBuffer privateKeyIn, PemBuffer trustedCertificateIn,
                    bool twoWayIn)
        : twoWay(twoWayIn)
        , certificate(std::move(certificateIn))
        , privateKey(std::move(privateKeyIn))
        , trustedCertificate(std::move(trustedCertificateIn))
    {
    }
    YCertificateSet(const YCertificateSet&) = delete;
    YCertificateSet& operator=(const YCertificateSet&) = delete;

    // True for the paired (two-way) set, false for the basic set.
    const bool twoWay;
    // "agent.crt" or "noauth_ecdsa.crt".
    const PemBuffer certificate;
    // "agent.key" or "noauth_ecdsa.key".
    const PemBuffer privateKey;
    // "qov.crt" (the appliance's certificate) or "ca.crt".
    const PemBuffer trustedCertificate;
};
} // namespace Encryption
} // namespace Corvane
