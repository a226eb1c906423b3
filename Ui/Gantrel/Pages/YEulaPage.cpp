/*
 * Asks the user to accept the licence before a first installation. Each showing loads the document
 * from the directory of path id 4 and ties the window's Next button to the tick box. Going on
 * removes the page from the window, so accepting is a single step.
 */
#include "Ui/Gantrel/Pages/YEulaPage.h"

#include <QUrl>

#include "Ui/Gantrel/YMainWindow.h"
#include "Ui/Gantrel/YSetupInstaller.h"
#include "Zyn/File/PathMap.h"

namespace Ui
{
namespace Gantrel
{

YEulaPage::YEulaPage(YMainWindow* window)
    : YPageBase(window)
{
    setupUi(this);
}

YEulaPage::~YEulaPage() = default;

bool YEulaPage::ShouldShow() const
{
    return !m_pInstaller->IsProductInstalled();
}

bool YEulaPage::Next()
{
    return m_pWindow->RemovePage(this);
}

void YEulaPage::SlotAgreeCheckBoxClicked()
{
    m_pWindow->SetNextEnabled(m_pAgreeCheckBox->isChecked());
}

void YEulaPage::showEvent(QShowEvent* event)
{
    try
    {
        m_pAgreeCheckBox->setText(
            QStringLiteral("I accept the terms specified in the Software License Agreement"));
        const Zyn::YString document =
            ExpandMacros((Zyn::File::GetPathMap(4) + "license_eng.htm").AsUnixPath());
        m_pEula->setSource(
            QUrl::fromLocalFile(QString::fromLocal8Bit(document.data(), int(document.size()))));
        // showEvent can run more than once; the unique connection keeps one click from calling the
        // slot several times.
        connect(m_pAgreeCheckBox, &QCheckBox::clicked, this, &YEulaPage::SlotAgreeCheckBoxClicked,
                Qt::UniqueConnection);
        // Next is set from the box's present state, since a box ticked earlier sends no new click
        // when the page is shown again.
        m_pWindow->SetNextEnabled(m_pAgreeCheckBox->isChecked());
        // A keyboard user accepts with Space.
        m_pAgreeCheckBox->setFocus(Qt::OtherFocusReason);
    }
    catch (const Zyn::Exception::YError& error)
    {
        SetFatalError(error);
        return;
    }
    QDialog::showEvent(event);
}

} // namespace Gantrel
} // namespace Ui
