#pragma once

#include <QObject>

#include "Ui/Gantrel/Pages/YPageBase.h"
#include "Zyn/File/YPath.h"
#include "ui_YPathDiscoveryForm.h"

namespace Ui
{
namespace Gantrel
{

// The install-location page: where the product goes or lies, and for an
// installed product the choice between upgrade, repair or downgrade (by
// build number) and removal. Next chooses the mode and starts the
// installation.
class YPathDiscoveryPage : public YPageBase, public ::Ui::YPathDiscoveryForm
{
    Q_OBJECT

public:
    explicit YPathDiscoveryPage(YMainWindow* window);
    ~YPathDiscoveryPage() override;

    bool Next() override;

    // Whether program lies inside location: the location's text is used up
    // while the program's path goes on with a further component; runs of '/'
    // match runs of '/'.
    static bool IsInside(const Zyn::YString& program, const Zyn::YString& location);

public Q_SLOTS:
    void reject() override;
    void SlotBrowseForInstallPath();
    void SlotOptionChosen();

protected:
    void showEvent(QShowEvent* event) override;

private:
    Zyn::File::YPath m_productPath;
    Zyn::YString m_installedVersion;
    unsigned int m_installedBuild;
};

} // namespace Gantrel
} // namespace Ui
