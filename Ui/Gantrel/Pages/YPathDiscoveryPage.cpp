/*
 * Works out what the setup will do and starts it. Each showing asks the installer whether the
 * product is present, then either presets the hidden options or waits for the user to choose one.
 * Next turns the checked option and the installed build into a mode, hands over the path and
 * starts the installer. The radio buttons, m_productPath and m_installedBuild carry the decision
 * from showEvent to Next, so a showing must come first.
 */
#include "Ui/Gantrel/Pages/YPathDiscoveryPage.h"

#include <QCoreApplication>
#include <QFileDialog>

#include "Ui/Gantrel/YMainWindow.h"
#include "Ui/Gantrel/YSetupInstaller.h"
#include "Zyn/Application/YMain.h"
#include "Zyn/Environment/HostInfo.h"

namespace Ui
{
namespace Gantrel
{

YPathDiscoveryPage::YPathDiscoveryPage(YMainWindow* window)
    : YPageBase(window)
    , m_productPath(Zyn::YString())
    , m_installedBuild(0xFFFFFFFFu)
{
    setupUi(this);
    connect(m_pBrowse, &QPushButton::clicked, this, &YPathDiscoveryPage::SlotBrowseForInstallPath);
}

YPathDiscoveryPage::~YPathDiscoveryPage() = default;

// Tells whether program lies below location, comparing text and treating a run of slashes as one.
// For location /opt/a, the program /opt/a//bin/x is inside, while /opt/ab/x is not, because b
// follows the match where a slash is needed. The location itself does not count as inside.
bool YPathDiscoveryPage::IsInside(const Zyn::YString& program, const Zyn::YString& location)
{
    size_t p = 0;
    size_t l = 0;
    bool locationEndedInSlash = false;
    while (l < location.size())
    {
        if (p >= program.size())
            return false;
        if (location[l] == '/')
        {
            if (program[p] != '/')
                return false;
            while (l < location.size() && location[l] == '/')
                ++l;
            while (p < program.size() && program[p] == '/')
                ++p;
            // True only when the location's last characters were slashes. The separator has then
            // been consumed on both sides, so the check after the loop must not ask for another
            // one.
            locationEndedInSlash = l == location.size();
            continue;
        }
        if (location[l] != program[p])
            return false;
        ++l;
        ++p;
        locationEndedInSlash = false;
    }
    // The program ended together with the location, so nothing lies below it. This also guards the
    // indexing that follows.
    if (p >= program.size())
        return false;
    if (locationEndedInSlash)
        return program[p] != '/';
    // The program's path goes on with '/' and at least one more character.
    if (program[p] != '/')
        return false;
    while (p < program.size() && program[p] == '/')
        ++p;
    // Rejects a program that is the location plus slashes, such as /opt/a/ for /opt/a.
    return p < program.size();
}

void YPathDiscoveryPage::showEvent(QShowEvent* event)
{
    try
    {
        m_pWindow->SetBackEnabled(false);
        if (!m_pInstaller->IsProductInstalled())
        {
            m_productPath = m_pInstaller->GetDefaultProductPath();
            m_installedBuild = 0xFFFFFFFFu;
            m_pPath->setText(ToWidgetText(m_productPath.AsUnixPath()));
            m_pMessage->setText(ToWidgetText(
                ExpandMacros("$product$ will be installed in the following location:")));
            m_pBrowse->hide();
            m_pPath->setEnabled(false);
            m_pPath->show();
            // Next reads these buttons even while they are hidden, and it tests the remove option
            // first, so that one must be cleared for a first installation.
            m_pOptionRemove->setChecked(false);
            m_pOptionInstallUpgrade->setChecked(true);
            m_pOptionInstallUpgrade->hide();
            m_pOptionRemove->hide();
            QDialog::showEvent(event);
            return;
        }

        // Read again at each showing; Next later uses the same path and build.
        m_pInstaller->GetInstalledProductInformation(m_productPath, m_installedVersion,
                                                     m_installedBuild);
        m_pPath->setText(ToWidgetText(m_productPath.AsUnixPath()));
        if (m_pMain->CheckCommandLineOption("-remove=Yes"))
        {
            m_pOptionInstallUpgrade->hide();
            m_pOptionRemove->hide();
            m_pMessage->setText(ToWidgetText(ExpandMacros("Press next to uninstall $product$")));
            m_pBrowse->hide();
            m_pPath->hide();
            // With removal asked for on the command line there is nothing to choose, so the hidden
            // option is preset and Next picks MODE_REMOVE.
            m_pOptionRemove->setChecked(true);
            m_pOptionInstallUpgrade->setChecked(false);
            QDialog::showEvent(event);
            return;
        }

        m_pOptionRemove->show();
        m_pBrowse->hide();
        m_pPath->hide();
        // Stays disabled until SlotOptionChosen runs. Qt sends clicked for a user's click but not
        // for setChecked, so the resetting below cannot enable it.
        m_pWindow->SetNextEnabled(false);
        // Neither option is chosen until the user clicks one.
        for (QRadioButton* option : {m_pOptionInstallUpgrade, m_pOptionRemove})
        {
            // Qt keeps one button of an exclusive group checked, so exclusivity is lifted while
            // the mark is cleared, then restored so that choosing one option clears the other.
            option->setAutoExclusive(false);
            option->setChecked(false);
            option->setAutoExclusive(true);
        }
        const Zyn::File::YPath self = Zyn::Environment::GetPathToSelf();
        if (IsInside(self.AsUnixPath(), m_productPath.AsUnixPath()))
        {
            // A setup program running from within the installed product offers removal alone, and
            // the user must still click it.
            m_pOptionInstallUpgrade->hide();
        }
        else
        {
            m_pOptionInstallUpgrade->show();
            // These labels must agree with the modes Next derives from the same comparison.
            if (m_installedBuild <= kSetupBuildNumber - 1)
                m_pOptionInstallUpgrade->setText(
                    QStringLiteral("Upgrade the existing installation"));
            else if (m_installedBuild == kSetupBuildNumber)
                m_pOptionInstallUpgrade->setText(
                    QStringLiteral("Repair the existing installation"));
            else
                m_pOptionInstallUpgrade->setText(
                    QStringLiteral("Downgrade the existing installation"));
        }
        // Connected at each showing, unlike the browse button in the constructor, hence the unique
        // connection.
        connect(m_pOptionInstallUpgrade, &QRadioButton::clicked, this,
                &YPathDiscoveryPage::SlotOptionChosen, Qt::UniqueConnection);
        connect(m_pOptionRemove, &QRadioButton::clicked, this,
                &YPathDiscoveryPage::SlotOptionChosen, Qt::UniqueConnection);
        m_pOptionRemove->setText(ToWidgetText(ExpandMacros("Remove $product$")));
        m_pMessage->setText(ToWidgetText(ExpandMacros(
            "$product$ is installed at $pathTargetAppRoot$ and has a version of $targetVerInfo$")));
    }
    catch (const Zyn::Exception::YError& error)
    {
        SetFatalError(error);
        return;
    }
    QDialog::showEvent(event);
}

bool YPathDiscoveryPage::Next()
{
    try
    {
        // Removal wins over the build comparison, and presence is checked before it, as
        // m_installedBuild holds just a placeholder when nothing is installed. With a setup build
        // of 120, an installed build of 100 gives an upgrade, 120 a repair and 130 a downgrade.
        Zyn::Install::MODE mode = Zyn::Install::MODE_INSTALL;
        if (m_pOptionRemove->isChecked())
            mode = Zyn::Install::MODE_REMOVE;
        else if (!m_pInstaller->IsProductInstalled())
            mode = Zyn::Install::MODE_INSTALL;
        else if (m_installedBuild < kSetupBuildNumber)
            mode = Zyn::Install::MODE_UPGRADE;
        else if (m_installedBuild == kSetupBuildNumber)
            mode = Zyn::Install::MODE_REPAIR;
        else
            mode = Zyn::Install::MODE_DOWNGRADE;
        // The field is never editable: the location's own bytes go to the
        // installer, whatever their encoding.
        m_pInstaller->SetDestinationPath(m_productPath);
        // The destination has to be set before this call starts the run.
        m_pInstaller->DoInstall(mode);
    }
    catch (const Zyn::Exception::YError& error)
    {
        // A failure to start leads to the error page, and the base class's Next is not reached.
        SetFatalError(error);
        return false;
    }
    return Ui::Gui::YSeriesDialog::Next();
}

void YPathDiscoveryPage::reject()
{
    // Leaves the Qt event loop with code 0, without the error page that SetCancelled would bring
    // up.
    QCoreApplication::exit(0);
}

void YPathDiscoveryPage::SlotBrowseForInstallPath()
{
    try
    {
        const QString caption =
            ToWidgetText(ExpandMacros("Choose where $product$ should be installed to"));
        const QString directory = QFileDialog::getExistingDirectory(
            this, caption, QString(), QFileDialog::Options(QFileDialog::ShowDirsOnly));
        if (!directory.isEmpty())
        {
            m_pPath->setText(directory);
            const QByteArray bytes = directory.toUtf8();
            m_productPath = Zyn::File::YPath(Zyn::YString(bytes.constData(), bytes.size()));
        }
    }
    catch (const Zyn::Exception::YError& error)
    {
        SetFatalError(error);
    }
}

void YPathDiscoveryPage::SlotOptionChosen()
{
    // Either option will do here; Next finds out later which one is checked.
    m_pWindow->SetNextEnabled(true);
}

} // namespace Gantrel
} // namespace Ui
