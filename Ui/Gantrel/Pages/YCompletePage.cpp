/*
 * Shows the closing page of a run that succeeded. On being shown it leaves the window with its
 * exit button, marks the run completed, and picks a sentence by the installer's mode, whose macros
 * are expanded before it reaches the label. A YError on the way goes to an error page instead.
 */
#include "Ui/Gantrel/Pages/YCompletePage.h"

#include "Ui/Gantrel/YMainWindow.h"
#include "Ui/Gantrel/YSetupInstaller.h"

namespace Ui
{
namespace Gantrel
{

YCompletePage::YCompletePage(YMainWindow* window)
    : YPageBase(window)
{
    setupUi(this);
}

YCompletePage::~YCompletePage() = default;

void YCompletePage::showEvent(QShowEvent* /*event*/)
{
    m_pWindow->SetBackVisible(false);
    m_pWindow->SetNextVisible(false);
    m_pWindow->SetCancelText("&Exit");
    m_pWindow->MarkCompleted();
    try
    {
        // Stays null for a mode without a case below, and the form's own message is then kept.
        const char* text = nullptr;
        switch (m_pInstaller->GetMode())
        {
        case Zyn::Install::MODE_INSTALL:
            text = "$product$ was successfully installed.";
            break;
        case Zyn::Install::MODE_REMOVE:
            text = "$product$ was successfully uninstalled.";
            break;
        case Zyn::Install::MODE_UPGRADE:
            text = "$product$ was successfully upgraded.";
            break;
        case Zyn::Install::MODE_REPAIR:
            text = "$product$ was successfully repaired.";
            break;
        case Zyn::Install::MODE_DOWNGRADE:
            text = "$product$ was successfully downgraded.";
            break;
        }
        // Expansion needs the installer and may throw, so it sits inside the try.
        if (text != nullptr)
            m_pMessage->setText(ToWidgetText(ExpandMacros(text)));
    }
    catch (const Zyn::Exception::YError& error)
    {
        SetFatalError(error);
    }
}

} // namespace Gantrel
} // namespace Ui
