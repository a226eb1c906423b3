#pragma once

#include <memory>

#include "Pellick/YPellickBase.h"
#include "Ui/Gantrel/YSetupInstaller.h"

namespace Ui
{
namespace Gantrel
{

// The setup program's installer: the agent installer of libPellick (its
// rule types, the service manager, the roll-back of the engine) behind the
// operations the application and the wizard pages call.
class YPellickSetupInstaller : public YSetupInstaller
{
public:
    // The agent installer of this platform (Pellick::YPellick), which
    // detects an installed agent as it is made. Raises the engine's errors
    // (path id 3 unset).
    YPellickSetupInstaller();
    // Takes the given agent installer; raises 58 for none.
    explicit YPellickSetupInstaller(std::unique_ptr<Pellick::YPellickBase> installer);
    // The agent installer ends its install thread before it goes.
    ~YPellickSetupInstaller() override;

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
    void SetJournalPath(const Zyn::File::YPath& path) override;

private:
    std::unique_ptr<Pellick::YPellickBase> m_installer;
};

} // namespace Gantrel
} // namespace Ui
