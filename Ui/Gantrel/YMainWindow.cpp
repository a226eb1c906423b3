/*
 * Fills the window of the setup wizard on top of YSeriesWindow. The constructor takes its title
 * from the installer reached through the global PApp, so PApp must be set before a window is made.
 * Initialize then adds the pages, and a later fatal error is kept in m_failure and gets its own
 * page at the end.
 */
#include "Ui/Gantrel/YMainWindow.h"

#include <QLabel>
#include <QPixmap>
#include <QPushButton>

#include "Ui/Gantrel/Pages/YCompletePage.h"
#include "Ui/Gantrel/Pages/YErrorPage.h"
#include "Ui/Gantrel/Pages/YEulaPage.h"
#include "Ui/Gantrel/Pages/YPathDiscoveryPage.h"
#include "Ui/Gantrel/Pages/YProgressPage.h"
#include "Ui/Gantrel/YGantrelApp.h"
#include "Ui/Gantrel/YGantrelMain.h"
#include "Ui/Gantrel/bkperr.h"
#include "Zyn/File/PathMap.h"

namespace Ui
{
namespace Gantrel
{

YMainWindow::YMainWindow(Ui::Gui::YGuiApplication* /*application*/)
    : Ui::Gui::YSeriesWindow(nullptr, QFlags<Qt::WindowType>(0x4001))
{
    const Zyn::YString title =
        PApp->GetInstaller()->ExpandMacros("$product$ Installation $verInfoWithBuild$");
    setWindowTitle(QString::fromUtf8(title.data(), static_cast<int>(title.size())));
    m_pNextButton->setText(QStringLiteral("&Next"));
    m_pBackButton->setText(QStringLiteral("&Back"));
    m_pCancelButton->setText(QStringLiteral("&Cancel"));
    // A missing picture leaves the area empty.
    const Zyn::File::YPath picture = Zyn::File::GetPathMap(4) + "install.png";
    m_pImage->setPixmap(QPixmap(QString::fromLocal8Bit(picture.AsUnixPath().c_str())));
}

YMainWindow::~YMainWindow() = default;

bool YMainWindow::Initialize()
{
    AddPage(new YEulaPage(this));
    AddPage(new YPathDiscoveryPage(this));
    AddPage(new YProgressPage(this));
    AddPage(new YCompletePage(this));
    // The base class starts only once the pages are in, and the size is fixed after that, so the
    // hint can take them into account.
    const bool shown = Ui::Gui::YSeriesWindow::Initialize();
    // One size for every page: the size the largest page asks for, kept
    // while pages come and go.
    setFixedSize(sizeHint().expandedTo(minimumSizeHint()));
    return shown;
}

void YMainWindow::ShowFatalError(const Zyn::Exception::YError& error)
{
    RecordFatalError(error);
    auto* page = new YErrorPage(this, error);
    AddPage(page);
    // The page just added is the last: after four wizard pages and a first error the count is 5
    // and index 4 is chosen.
    SetPageIndex(GetPageCount() - 1);
}

void YMainWindow::RecordFatalError(const Zyn::Exception::YError& error)
{
    // A cancellation leaves m_failure as it was, so an error recorded earlier still counts.
    if (error.GetCcode() == BKPERR_OPERATOR_CANCEL)
        return;
    // Keeps a copy, which replaces the previous one, so the caller's error need not outlive the
    // call.
    m_failure = std::make_unique<Zyn::Exception::YError>(error);
}

} // namespace Gantrel
} // namespace Ui
