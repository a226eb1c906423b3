#pragma once

#include "Pellick/YPellickBase.h"

namespace Pellick
{

// The agent installer of this platform: the bundle "/opt/$productDir$", the
// installed configuration "/etc/opt/Tarvik Backup Agent/config/config.ini"
// whose section [installControl] names the installed version and build.
// Construction detects an installed agent.
class YPellick : public YPellickBase
{
public:
    YPellick();
    ~YPellick();

    // True when GetInstalledProductInformation returns normally.
    bool IsProductInstalled() const override;
    // The installed bundle, version and build; 194 BKPERR_FILE_NOT_FOUND
    // (INS_EXC) when there is no bundle, no configuration or no version
    // ("unknown" counts as none). The configuration is read anew each call.
    void GetInstalledProductInformation(Zyn::File::YPath& path, Zyn::YString& version,
                                        unsigned int& buildNumber) const override;
    // Does nothing: the rules of install.ini write [installControl].
    void SetInstalledProductInformation(const Zyn::YString& version,
                                        unsigned int buildNumber) const override;
    // "/opt/$productDir$", whether or not anything is there.
    Zyn::File::YPath GetDefaultProductPath() const override;

    // The installed configuration file.
    static Zyn::File::YPath GetInstalledConfigFile();
};

} // namespace Pellick
