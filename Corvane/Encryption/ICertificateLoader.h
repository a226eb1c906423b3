#pragma once

#include <boost/shared_ptr.hpp>

#include "Corvane/Encryption/YCertificateSet.h"
#include "Zyn/File/YPath.h"

namespace Corvane
{
namespace Encryption
{
// Reads and checks one kind of certificate set from its files.
class ICertificateLoader
{
public:
    virtual ~ICertificateLoader() = default;

    // File names of the agent's certificate, its private key and the trusted
    // certificate.
    virtual const char* GetCertificateFileName() const = 0;
    virtual const char* GetPrivateKeyFileName() const = 0;
    virtual const char* GetTrustedCertFileName() const = 0;
    // The directory of the loader's files.
    virtual Zyn::File::YPath GetBasePath() const = 0;
    virtual Zyn::File::YPath GetCertificatePath() const = 0;
    virtual Zyn::File::YPath GetPrivateKeyPath() const = 0;
    virtual Zyn::File::YPath GetTrustedCertPath() const = 0;
    // A new set read from the files and checked; never empty. Raises a
    // YError when the files are missing or do not belong together.
    virtual boost::shared_ptr<YCertificateSet> Load() = 0;
};
} // namespace Encryption
} // namespace Corvane
