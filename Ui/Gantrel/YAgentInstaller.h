#pragma once

#include <atomic>

#include <boost/shared_ptr.hpp>

#include "Ostrel/Core/YInstaller.h"
#include "Ui/Gantrel/YSetupInstaller.h"
#include "Zyn/Profile/YProfile.h"

namespace Ui
{
namespace Gantrel
{

// The agent's installer on the installer engine: the product, version and
// path macros, the section each mode reads ("install" for modes 1, 3, 4 and
// 5, "remove" for 2), the progress percentage, and the installed agent found
// through section [installControl] (installedVersion, buildNumber) of the
// installed configuration file. Rule types are the engine's.
class YAgentInstaller : public Zyn::Install::YInstaller, public YSetupInstaller
{
public:
    // Where an installation goes and where it keeps its configuration.
    struct Layout
    {
        // The defaults of this platform: "/opt/Tarvik Backup Agent.app" and
        // "/etc/opt/Tarvik Backup Agent/config".
        Layout();
        Zyn::File::YPath productPath;
        Zyn::File::YPath configDirectory;
    };

    // Adds the macros and detects the installed product. Raises the engine's
    // errors (path id 3 unset).
    explicit YAgentInstaller(const Layout& layout = Layout());
    ~YAgentInstaller() override;

    using Zyn::Install::YInstaller::DoInstall;

    void LoadConfig(const Zyn::File::YPath& file) override;
    void DoInstall(Zyn::Install::MODE mode) override;
    bool IsProductInstalled() const override;
    void GetInstalledProductInformation(Zyn::File::YPath& path, Zyn::YString& version,
                                        unsigned int& buildNumber) const override;
    Zyn::File::YPath GetDefaultProductPath() const override;
    void SetDestinationPath(const Zyn::File::YPath& path) override;
    unsigned int GetProgressPercent() const override;
    Zyn::YString ExpandMacros(const Zyn::YString& text) const override;
    Zyn::Install::MODE GetMode() const override;
    bool IsComplete() const override;
    void Cancel() override;
    void RequestStop() override;
    Zyn::YString GetCurrentRuleDescription() const override;
    void Join() override;
    Zyn::Exception::YError GetRunError() const override;

    // Defines the path macros and loads the rules of the mode's section.
    virtual void LoadInstallerRules(Zyn::Install::MODE mode);

private:
    Layout m_layout;
    boost::shared_ptr<Zyn::Profile::YProfile> m_configuration;
    Zyn::File::YPath m_destinationPath;
    std::atomic<unsigned int> m_progressPercent;
};

} // namespace Gantrel
} // namespace Ui
