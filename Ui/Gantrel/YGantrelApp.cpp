#include "Ui/Gantrel/YGantrelApp.h"

#include <QMetaObject>

#include "Ostrel/Core/Error.h"
#include "Ui/Gantrel/YMainWindow.h"
#include "Ui/Gantrel/YPellickSetupInstaller.h"
#include "Ui/Gantrel/bkperr.h"
#include "Zyn/Application/YMain.h"
#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/File/PathMap.h"
#include "Zyn/Log/Log.h"
#include "Zyn/Signal/OsSignals.h"

namespace Ui
{
namespace Gantrel
{
namespace
{
const char* const kSource = "Ui/Gantrel/YGantrelApp";
constexpr unsigned int kLogCritical = 510;
} // namespace

YGantrelApp::YGantrelApp(const Zyn::Application::YMain& main)
    : YGantrelApp(main, std::make_unique<YPellickSetupInstaller>())
{
}

YGantrelApp::YGantrelApp(const Zyn::Application::YMain& main,
                         std::unique_ptr<YSetupInstaller> installer)
    : Ui::Gui::YGuiApplication(main)
    , m_pInstaller(std::move(installer))
    , m_shutdownRequested(false)
    , m_wizard(false)
{
    if (!m_pInstaller)
        Zyn::Install::Detail::RaiseCode(Zyn::ZYNERR_INVALID_PARAM, kLogCritical, __LINE__, kSource,
                                        "YGantrelApp", "The setup program needs an installer");
    Subscribe();
}

YGantrelApp::~YGantrelApp()
{
    if (m_shutdownConnection)
        m_shutdownConnection->Disconnect();
    m_pMainWindow.reset();
    m_pInstaller.reset();
}

void YGantrelApp::Subscribe()
{
    m_shutdownConnection =
        Zyn::Signal::ApplicationShutdownEvent.Connect([this] { RequestShutdown(); });
}

void YGantrelApp::RequestShutdown()
{
    ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this), "Shutdown requested");
    m_shutdownRequested.store(true);
    if (m_wizard.load())
    {
        // The wizard's own Cancel, on the GUI thread.
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (m_pMainWindow)
                    m_pMainWindow->CancelCurrentPage();
            },
            Qt::QueuedConnection);
        return;
    }
    m_pInstaller->RequestStop();
}

bool YGantrelApp::SetupPageSeries()
{
    m_pMainWindow.reset();
    m_pMainWindow = std::make_unique<YMainWindow>(this);
    return m_pMainWindow->Initialize();
}

int YGantrelApp::Exec()
{
    m_pInstaller->LoadConfig(Zyn::File::GetPathMap(6) + "install.ini");

    if (m_pMain->CheckCommandLineOption("-silent=Yes"))
    {
        Zyn::Install::MODE mode = Zyn::Install::MODE_INSTALL;
        if (m_pMain->CheckCommandLineOption("-install=Yes") ||
            m_pMain->CheckCommandLineOption("-upgrade=Yes"))
        {
            ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                    "Silently performing install/upgrade.");
        }
        else if (m_pMain->CheckCommandLineOption("-remove=Yes"))
        {
            ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this), "Silently performing uninstall.");
            mode = Zyn::Install::MODE_REMOVE;
        }
        else
        {
            ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                    "Silent was set, but unsure about install/upgrade/remove. Performing install "
                    "action.");
        }
        m_pInstaller->DoInstall(mode);
        // A stop that came while the rules were loading.
        if (m_shutdownRequested.load())
            m_pInstaller->RequestStop();
    }
    else
    {
        ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                "Performing graphical install/upgrade/reinstall operation.");
        m_wizard.store(true);
        SetupPageSeries();
        m_pMainWindow->exec();
        m_wizard.store(false);
    }

    m_pInstaller->Join();
    // A silent run stopped by a signal reports the stop, unless the
    // installation ended before the stop took effect.
    if (m_shutdownRequested.load() && !m_pMainWindow &&
        m_pInstaller->GetRunError().GetCcode() == Zyn::ZYNERR_OPERATOR_CANCEL)
    {
        Zyn::Install::Detail::RaiseCode(BKPERR_OPERATOR_CANCEL, Zyn::Install::Detail::kLogInsExc,
                                        __LINE__, kSource, "Exec",
                                        "The installation was stopped and rolled back");
    }
    return 0;
}

} // namespace Gantrel
} // namespace Ui
