#pragma once

#include <atomic>
#include <memory>

#include <boost/shared_ptr.hpp>

#include "Ui/Gantrel/YSetupInstaller.h"
#include "Ui/Gui/YGuiApplication.h"
#include "Zyn/File/YPath.h"
#include "Zyn/Signal/YConnection.h"

namespace Ui
{
namespace Gantrel
{
class YMainWindow;

// The setup program's application: owns the installer and, in a wizard run,
// the window. Exec loads install.ini, installs or removes silently or shows
// the wizard, and joins the install thread.
//
// Command line (each option one whole argument, ASCII case ignored):
// "-silent=Yes" runs without the wizard; with it "-install=Yes" or
// "-upgrade=Yes" installs (mode 1), else "-remove=Yes" removes (mode 2),
// else it installs. A wizard run reads "-remove=Yes" on the location page.
//
// SIGTERM and SIGINT stop a silent run (the installation rolls back and the
// run ends with 237, BKPERR_OPERATOR_CANCEL, unless it finished first); in a
// wizard run they press the current page's Cancel.
//
// The exit status tells what happened: the outcome is computed once, in
// GetRunOutcome, for silent and wizard runs alike.
class YGantrelApp : public Ui::Gui::YGuiApplication
{
public:
    // Creates the agent installer of libPellick (YPellickSetupInstaller).
    explicit YGantrelApp(const Zyn::Application::YMain& main);
    // Takes the given installer.
    YGantrelApp(const Zyn::Application::YMain& main, std::unique_ptr<YSetupInstaller> installer);
    // The window goes first, then the installer.
    ~YGantrelApp() override;

    // The whole run: takes the setup lock (a second run ends at once with
    // 525, shown on the error page in a wizard run), loads install.ini, runs
    // silently or shows the wizard, and raises the run's outcome
    // (RaiseRunOutcome); returns 0 on success.
    int Exec() override;
    // The run's outcome, computed here alone once the wizard has closed or
    // the silent run was started; waits for the install thread. Code 0 for
    // success. A failure recorded by the window (not a cancel) is the
    // outcome; a window closed before its completion page is the person's
    // cancel (237, BKPERR_OPERATOR_CANCEL); else the install thread's error,
    // where a silent run stopped by a signal is 237 too.
    Zyn::Exception::YError GetRunOutcome();
    // Raises GetRunOutcome when it is a failure.
    void RaiseRunOutcome();
    // The lock file of a test run (before Exec).
    void SetLockPathForTest(const Zyn::File::YPath& path) { m_lockPath = path; }
    // A new window (replacing the previous one) with its pages; what its
    // Initialize returns.
    bool SetupPageSeries();

    YSetupInstaller* GetInstaller() const { return m_pInstaller.get(); }
    YMainWindow* GetMainWindow() const { return m_pMainWindow.get(); }
    const Zyn::Application::YMain& GetMain() const { return *m_pMain; }

    // What SIGTERM and SIGINT do (called on the signal thread).
    void RequestShutdown();

private:
    void Subscribe();
    void RunSilently();
    void RunWizard();
    // A run refused before it began, on the error page.
    void ShowRefusal(const Zyn::Exception::YError& error);

    std::unique_ptr<YSetupInstaller> m_pInstaller;
    std::unique_ptr<YMainWindow> m_pMainWindow;
    boost::shared_ptr<Zyn::Signal::YConnection> m_shutdownConnection;
    std::atomic<bool> m_shutdownRequested;
    std::atomic<bool> m_wizard;
    Zyn::File::YPath m_lockPath;
};

} // namespace Gantrel
} // namespace Ui
