#pragma once

#include <atomic>

#include <boost/shared_ptr.hpp>

#include "Ostrel/Core/YInstaller.h"
#include "Zyn/File/YPath.h"
#include "Zyn/Profile/YProfile.h"
#include "Zyn/String/YString.h"

namespace Pellick
{

// The agent's installer: the engine specialised with the product's macros,
// the path macros of the installed layout, the section each install mode
// reads and the agent's seven rule types. Abstract: the platform class
// (Unix/Linux/YPellick.h) says where an installed agent lives.
class YPellickBase : public Zyn::Install::YInstaller
{
public:
    // The agent's build number, as the setup program compares it.
    static constexpr unsigned int kBuildNumber = 300021;

    YPellickBase();
    ~YPellickBase();

    using Zyn::Install::YInstaller::DoInstall;

    boost::shared_ptr<Zyn::Install::YRule> CreateRule(const Zyn::YString& type,
                                                      const Zyn::YString& text) override;

    virtual bool IsProductInstalled() const = 0;
    virtual void GetInstalledProductInformation(Zyn::File::YPath& path, Zyn::YString& version,
                                                unsigned int& buildNumber) const = 0;
    virtual void SetInstalledProductInformation(const Zyn::YString& version,
                                                unsigned int buildNumber) const = 0;
    virtual Zyn::File::YPath GetDefaultProductPath() const = 0;

    // Opens the rule file (a private profile; see YInstaller::OpenRuleFile:
    // a missing file raises 194).
    virtual void LoadConfig(const Zyn::File::YPath& file);
    // Fills in the destination path, defines the path macros and loads the
    // rules of the mode's section: "install" for modes 1, 3, 4 and 5,
    // "remove" for mode 2, none for any other. A destination beneath
    // anything but directories root alone can change raises 254; a section
    // that is missing or holds no rule raises 194.
    virtual void LoadInstallerRules(Zyn::Install::MODE mode);

    void SetDestinationPath(const Zyn::File::YPath& path)
    {
        if (&path != &m_destinationPath)
            m_destinationPath = Zyn::File::YPath(path.AsUnixPath());
    }
    const Zyn::File::YPath& GetDestinationPath() const { return m_destinationPath; }

    // Loads the mode's rules and starts the install thread. Raises 58, and
    // loads and changes nothing, before LoadConfig or while an install runs.
    void DoInstall(Zyn::Install::MODE mode);
    // The last percentage the install thread reported (0 before any).
    unsigned int GetProgressPercent() const;

protected:
    boost::shared_ptr<Zyn::Profile::YProfile> m_configuration;
    Zyn::File::YPath m_destinationPath;
    bool m_productInstalled;
    Zyn::File::YPath m_installedPath;
    Zyn::YString m_installedVersion;
    unsigned int m_installedBuildNumber;
    std::atomic<unsigned int> m_progressPercent;
};

} // namespace Pellick
