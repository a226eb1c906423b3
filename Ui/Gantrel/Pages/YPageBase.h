#pragma once

#include "Ui/Gui/YSeriesDialog.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/String/YString.h"

class QString;

namespace Zyn
{
namespace Application
{
class YMain;
}
namespace Log
{
class YLogBase;
}
} // namespace Zyn

namespace Ui
{
namespace Gantrel
{
class YMainWindow;
class YSetupInstaller;

// The base of the wizard's pages: the window, the installer, the logger and
// the main object, and one way for every page to report a fatal error or the
// user's cancel (an error page).
class YPageBase : public Ui::Gui::YSeriesDialog
{
public:
    explicit YPageBase(YMainWindow* window);
    ~YPageBase() override;

    // Appends an error page for the error and shows it.
    virtual void SetFatalError(const Zyn::Exception::YError& error);
    // Reports the user's cancel: error 237, BKPERR_OPERATOR_CANCEL (INS_EXC).
    virtual void SetCancelled();
    // The text with the installer's macros expanded.
    virtual Zyn::YString ExpandMacros(const Zyn::YString& text);

    // Lets Qt process the pending events once.
    void processEvents();

    // UTF-8 text as widget text.
    static QString ToWidgetText(const Zyn::YString& text);

protected:
    YMainWindow* m_pWindow;
    YSetupInstaller* m_pInstaller;
    Zyn::Log::YLogBase* m_pLog;
    const Zyn::Application::YMain* m_pMain;
};

} // namespace Gantrel
} // namespace Ui
