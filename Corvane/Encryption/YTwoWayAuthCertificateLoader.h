#pragma once

#include "Corvane/Encryption/ICertificateLoader.h"
#include "Zyn/Thread/YMutex.h"

namespace Corvane
{
namespace Encryption
{
// The agent's paired (two-way) set: "agent.crt" with the pairing UUID in its
// common name, its key "agent.key", and the appliance's self-signed
// certificate "qov.crt" with the same UUID, all in the base directory. Load
// and SaveAuthFiles of one loader exclude each other; two loaders on one
// directory do not.
class YTwoWayAuthCertificateLoader : public ICertificateLoader
{
public:
    explicit YTwoWayAuthCertificateLoader(Zyn::File::YPath basePath);

    const char* GetCertificateFileName() const override;
    const char* GetPrivateKeyFileName() const override;
    const char* GetTrustedCertFileName() const override;
    Zyn::File::YPath GetBasePath() const override;
    Zyn::File::YPath GetCertificatePath() const override;
    Zyn::File::YPath GetPrivateKeyPath() const override;
    Zyn::File::YPath GetTrustedCertPath() const override;

    // Reads the three files of the current generation (ReadKeyFileSet, set
    // "pairing": a replacement that stopped half way is finished or
    // discarded first) and checks them with VerifyAuthFiles; a failure is
    // logged (CRITICAL) and raised unchanged.
    boost::shared_ptr<YCertificateSet> Load() override;

    // Raises a YError unless the private key (EC) belongs to the agent's
    // certificate (73 "Agent certificate and private key do not contain the
    // same public key"), both certificates are signed by their own keys (the
    // appliance's may be RSA or EC), both carry a UUID in a common name (73
    // "No UUID found ...") and the UUIDs are equal (73 "The UUIDs of the
    // agent and QOV certificates must match"). Dates are not checked. Uses
    // only its arguments; any thread.
    void VerifyAuthFiles(const PemBuffer& certificate, const PemBuffer& privateKey,
                         const PemBuffer& trustedCertificate) const;

    // Checks the trio with VerifyAuthFiles, then writes the three files as a
    // new generation (the key 0600, the certificates 0644) and switches to it
    // at once (ReplaceKeyFileSet): a failure or a crash leaves either the
    // previous trio or the new one. The base directory must exist.
    void SaveAuthFiles(PemBuffer certificate, PemBuffer privateKey, PemBuffer trustedCertificate);

private:
    // Guards the files read and written through this loader.
    Zyn::Thread::YMutex m_mutex;
    const Zyn::File::YPath m_basePath;
};
} // namespace Encryption
} // namespace Corvane
