#pragma once

#include "Corvane/Encryption/ICertificateLoader.h"

namespace Corvane
{
namespace Encryption
{
// The agent's basic set: its own unauthorized pair ("noauth_ecdsa.crt" and
// "noauth_ecdsa.key" in the base directory), which serves until an appliance
// pairs with it, and the CA certificate "ca.crt" beside the running
// executable. No lock: one thread at a time.
class YBasicCertificateLoader : public ICertificateLoader
{
public:
    // generateIfInvalid: make and write a new pair when the stored one is
    // missing or fails its checks.
    YBasicCertificateLoader(Zyn::File::YPath basePath, bool generateIfInvalid);

    const char* GetCertificateFileName() const override;
    const char* GetPrivateKeyFileName() const override;
    const char* GetTrustedCertFileName() const override;
    Zyn::File::YPath GetBasePath() const override;
    Zyn::File::YPath GetCertificatePath() const override;
    Zyn::File::YPath GetPrivateKeyPath() const override;
    // "ca.crt" in the directory of the running executable.
    Zyn::File::YPath GetTrustedCertPath() const override;

    // Reads "ca.crt" and checks that it is signed by its own key, then reads
    // the pair (ReadKeyFileSet, set "noauth") and checks that the key belongs to the certificate and signed
    // it; dates are not checked. A failure of "ca.crt" is logged (CRITICAL)
    // and raised. A failure of the pair is logged and raised, or, when
    // regeneration is allowed, replaced by a new pair without a UUID, written
    // (the directory created first) as a new generation with the key 0600
    // and the certificate 0644. The new pair's write failures are raised.
    boost::shared_ptr<YCertificateSet> Load() override;

private:
    const Zyn::File::YPath m_basePath;
    const bool m_generateIfInvalid;
};
} // namespace Encryption
} // namespace Corvane
