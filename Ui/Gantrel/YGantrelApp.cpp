/*
 * Carries one setup run from the lock to its outcome. Exec takes the run lock, recovers the
 * journal of an interrupted run, loads the rules, runs silently or through the wizard, and then
 * raises the outcome if it is a failure. A shutdown request arrives on the signal thread, so the
 * flags it shares with the run are atomic. One of them, m_wizard, decides whether the request goes
 * to the window's Cancel or straight to the installer.
 */
#include "Ui/Gantrel/YGantrelApp.h"

#include <cstdio>

#include <QMetaObject>

#include "Ostrel/Core/Error.h"
#include "Ostrel/Core/YJournal.h"
#include "Ui/Gantrel/YMainWindow.h"
#include "Ui/Gantrel/YPellickSetupInstaller.h"
#include "Ui/Gantrel/YSetupRunLock.h"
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
    , m_lockPath(Zyn::YString(YSetupRunLock::kDefaultPath))
{
    // Checked before Subscribe, because a shutdown request uses the installer without testing the
    // pointer.
    if (!m_pInstaller)
        Zyn::Install::Detail::RaiseCode(Zyn::ZYNERR_INVALID_PARAM, kLogCritical, __LINE__, kSource,
                                        "YGantrelApp", "The setup program needs an installer");
    Subscribe();
}

YGantrelApp::~YGantrelApp()
{
    // Disconnected first, so that no new request is sent to a window or installer that is being
    // destroyed.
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
    // Stored before anything else, so that a silent run still loading its rules finds it after
    // DoInstall, when the RequestStop below may have come too early.
    m_shutdownRequested.store(true);
    if (m_wizard.load())
    {
        // The wizard's own Cancel, on the GUI thread.
        QMetaObject::invokeMethod(
            this,
            [this] {
                // This runs later, from the event queue, and the window may be gone by then.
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
    // Destroys the old window before the new one is built; the assignment alone would have both
    // alive for a moment.
    m_pMainWindow.reset();
    m_pMainWindow = std::make_unique<YMainWindow>(this);
    return m_pMainWindow->Initialize();
}

int YGantrelApp::Exec()
{
    const bool silent = m_pMain->CheckCommandLineOption("-silent=Yes");
    // One run at a time: a second one ends here, before it reads a rule. A
    // run that did not finish (the machine went down, SIGKILL) is finished or
    // undone before this one reads a rule; this run keeps its own journal.
    std::unique_ptr<YSetupRunLock> lock;
    // The journal lies beside the lock: "/x/setup.lock" gives "/x/setup.journal".
    // SetLockPathForTest therefore moves both.
    const Zyn::File::YPath journal = m_lockPath.GetParent() + "setup.journal";
    try
    {
        // The lock comes before the recovery. Otherwise the journal of a run still at work could
        // be taken for that of an interrupted one.
        lock = std::make_unique<YSetupRunLock>(m_lockPath);
        if (Zyn::Install::YJournal::Recover(journal))
            ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                    "An interrupted setup run was recovered from " << journal);
    }
    catch (const Zyn::Exception::YError& error)
    {
        // Told where the person or script that started the run looks.
        if (silent)
            std::fprintf(stderr, "Tarvik Backup Agent Setup: %s\n", error.GetInfo().c_str());
        else
            ShowRefusal(error);
        throw;
    }
    // This is the path just recovered, so it may be handed to the new run only now.
    m_pInstaller->SetJournalPath(journal);

    m_pInstaller->LoadConfig(Zyn::File::GetPathMap(6) + "install.ini");
    if (silent)
        RunSilently();
    else
        RunWizard();
    // The lock is still held here, and the outcome waits for the install thread, so a second run
    // cannot get in while that thread is working.
    RaiseRunOutcome();
    return 0;
}

void YGantrelApp::RunSilently()
{
    // The options are tested in order, so "-install=Yes" together with "-remove=Yes" installs. An
    // upgrade keeps this mode too.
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
    // The wait for the install thread comes later, in GetRunOutcome.
    m_pInstaller->DoInstall(mode);
    // A stop that came while the rules were loading.
    if (m_shutdownRequested.load())
        m_pInstaller->RequestStop();
}

void YGantrelApp::RunWizard()
{
    ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
            "Performing graphical install/upgrade/reinstall operation.");
    // Set before the window is built: from here on a shutdown is queued for the GUI thread and
    // takes effect once the window's event loop runs.
    m_wizard.store(true);
    SetupPageSeries();
    m_pMainWindow->exec();
    // With the window closed nothing is left to cancel there, so a later shutdown goes to the
    // installer directly.
    m_wizard.store(false);
}

void YGantrelApp::ShowRefusal(const Zyn::Exception::YError& error)
{
    m_wizard.store(true);
    m_pMainWindow.reset();
    // Built without SetupPageSeries and its Initialize, since this window has just the error to
    // show.
    m_pMainWindow = std::make_unique<YMainWindow>(this);
    m_pMainWindow->ShowFatalError(error);
    m_pMainWindow->exec();
    m_wizard.store(false);
}

Zyn::Exception::YError YGantrelApp::GetRunOutcome()
{
    const auto success = [] {
        return Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, 0, 0, 0, nullptr,
                                          nullptr, Zyn::YString());
    };
    const auto cancelled = [] {
        return Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE,
                                          Zyn::Install::Detail::kLogInsExc, BKPERR_OPERATOR_CANCEL,
                                          __LINE__, kSource, "Exec",
                                          "The installation was cancelled and rolled back");
    };

    // The install thread has ended whatever the window did: its own error
    // is the run's when nothing else decides.
    Zyn::Exception::YError runError = success();
    // An error raised by Join is kept, not passed on, because what the window recorded takes
    // precedence over it.
    try
    {
        m_pInstaller->Join();
    }
    catch (const Zyn::Exception::YError& error)
    {
        runError = error;
    }
    // Join's own error wins; the one stored by the thread is asked for only when Join raised none.
    if (runError.GetCcode() == 0)
        runError = m_pInstaller->GetRunError();

    if (m_pMainWindow)
    {
        // The window shows the outcome a person saw: a failure on a page,
        // the person's cancel, or the completion page.
        if (const Zyn::Exception::YError* failure = m_pMainWindow->GetFailure())
            return *failure;
        // A window closed on an early page ends here as a cancel even though the run's code is 0.
        // Only a wizard that reached its completion page goes on to the thread's error.
        if (!m_pMainWindow->HasCompleted())
            return cancelled();
    }
    // Both cancel codes are turned into the same outcome, so a stopped silent run ends like a
    // cancelled wizard.
    if (runError.GetCcode() == Zyn::ZYNERR_OPERATOR_CANCEL ||
        runError.GetCcode() == BKPERR_OPERATOR_CANCEL)
        return cancelled();
    return runError;
}

void YGantrelApp::RaiseRunOutcome()
{
    const Zyn::Exception::YError outcome = GetRunOutcome();
    if (outcome.GetCcode() != 0)
        throw outcome;
}

} // namespace Gantrel
} // namespace Ui
