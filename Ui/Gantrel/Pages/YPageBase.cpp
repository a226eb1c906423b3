/*
 * Gives the wizard's pages their shared access to the window, installer, logger and main object,
 * and forwards their common requests. Errors and cancels take one path: SetCancelled builds an
 * error and hands it to SetFatalError, which passes it to the window.
 */
#include "Ui/Gantrel/Pages/YPageBase.h"

#include <QCoreApplication>
#include <QString>

#include "Ui/Gantrel/Pages/YErrorPage.h"
#include "Ui/Gantrel/YGantrelApp.h"
#include "Ui/Gantrel/YGantrelMain.h"
#include "Ui/Gantrel/YMainWindow.h"
#include "Ui/Gantrel/bkperr.h"
#include "Ui/Gantrel/bkpmsg.h"
#include "Zyn/Log/GlobalLogger.h"

namespace Ui
{
namespace Gantrel
{

// PApp must already be set and able to supply its installer and main object. The page borrows
// these pointers and deletes none of them.
YPageBase::YPageBase(YMainWindow* window)
    : Ui::Gui::YSeriesDialog(window)
    , m_pWindow(window)
    , m_pInstaller(PApp->GetInstaller())
    , m_pLog(Zyn::Log::GetGlobalLogger())
    , m_pMain(&PApp->GetMain())
{
}

YPageBase::~YPageBase() = default;

void YPageBase::SetFatalError(const Zyn::Exception::YError& error)
{
    m_pWindow->ShowFatalError(error);
}

void YPageBase::SetCancelled()
{
    SetFatalError(Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, BKPMSG_INS_EXC,
                                             BKPERR_OPERATOR_CANCEL, 0, nullptr, nullptr,
                                             Zyn::YString()));
}

Zyn::YString YPageBase::ExpandMacros(const Zyn::YString& text)
{
    return m_pInstaller->ExpandMacros(text);
}

void YPageBase::processEvents()
{
    // Handlers run inside this call, so the state of a page may have changed when it returns.
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

QString YPageBase::ToWidgetText(const Zyn::YString& text)
{
    // The size is passed explicitly, so the text need not end at its first NUL.
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

} // namespace Gantrel
} // namespace Ui
