#include "Ui/Gantrel/YGantrelMain.h"

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QStringList>

#include "Ostrel/Core/Error.h"
#include "Ui/Gantrel/SetupLog.h"
#include "Zyn/Application/ExitStatus.h"
#include "Ui/Gantrel/YGantrelApp.h"
#include "Ui/Gantrel/bkperr.h"
#include "Ui/Gantrel/bkpmsg.h"
#include "Ui/Gui/YGuiApplication.h"
#include "Zyn/Environment/HostInfo.h"
#include "Zyn/Environment/Unix/Linux/Environment.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/File/Attributes.h"
#include "Zyn/File/PathMap.h"
#include "Zyn/File/Primitives.h"
#include "Zyn/Log/GlobalLogger.h"
#include "Zyn/Log/Log.h"
#include "Zyn/Log/YLog.h"
#include "Zyn/Log/YRegistrar.h"
#include "Zyn/Profile/SharedProfiles.h"
#include "Zyn/Signal/OsSignals.h"

Ui::Gantrel::YGantrelApp* PApp = nullptr;

namespace Ui
{
namespace Gantrel
{
namespace
{
const char* const kSource = "Ui/Gantrel/YGantrelMain";
constexpr unsigned int kLogCritical = 510;

QString FromUtf8(const Zyn::YString& text)
{
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

bool HasDisplay()
{
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

// What Qt may load as root comes from our choice alone: the caller's plug-in
// directories are dropped (the agent starts this program without sudo's
// clean-up), and the libraries come from beside the program and from Qt's
// own plug-in directory.
void PrepareQt(const Zyn::File::YPath& executableDirectory, bool silent)
{
    ::unsetenv("QT_PLUGIN_PATH");
    ::unsetenv("QT_QPA_PLATFORM_PLUGIN_PATH");
    if (silent)
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QStringList paths;
    paths << QString::fromLocal8Bit(executableDirectory.AsUnixPath().c_str());
    paths << QLibraryInfo::location(QLibraryInfo::PluginsPath);
    QCoreApplication::setLibraryPaths(paths);
}
} // namespace

YGantrelMain::YGantrelMain(unsigned int argc, char** argv)
    : Zyn::Application::YMain(static_cast<int>(argc), argv)
    , m_signalsStarted(false)
{
    if (!Zyn::Environment::IsProcessElevated())
    {
        Relaunch();
        return;
    }
    try
    {
        StartElevated();
    }
    catch (...)
    {
        // The destructor does not run for a constructor that fails: the
        // signal threads must not outlive the run.
        StopSignals();
        throw;
    }
}

void YGantrelMain::StopSignals()
{
    if (!m_signalsStarted)
        return;
    m_signalsStarted = false;
    try
    {
        Zyn::Signal::DeinitializeOsSignals();
    }
    catch (const Zyn::Exception::YError& error)
    {
        ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                "Stopping the OS signals failed: " << error);
    }
}

YGantrelMain::~YGantrelMain()
{
    StopSignals();
    m_pApp.reset();
}

void YGantrelMain::Main()
{
    if (m_pApp)
        m_pApp->Exec();
}

void YGantrelMain::Relaunch()
{
    try
    {
        Zyn::Environment::ExecuteProcessElevated(Zyn::Environment::GetPathToSelf(), GetArgs(),
                                                 false);
    }
    catch (const Zyn::Exception::YError& error)
    {
        // A cancel by the person ends quietly; a refusal is told where the
        // person looks: a message box with a display, else standard error.
        if (error.GetCcode() == static_cast<unsigned int>(Zyn::Environment::kElevationCanceled))
            throw;
        const Zyn::YString reason =
            error.GetInfo().empty() ? error.GetDescription() : error.GetInfo();
        const Zyn::YString text =
            "Tarvik Backup Agent Setup needs administrator rights and could not get them (" +
            reason + "). Start the program as root or with sudo.";
        const bool silent = CheckCommandLineOption("-silent=Yes");
        if (!silent && HasDisplay())
        {
            PrepareQt(Zyn::Environment::GetPathToSelf().GetParent(), false);
            Ui::Gui::YGuiApplication application(*this);
            application.Information(QStringLiteral("Tarvik Backup Agent Setup"), FromUtf8(text));
        }
        else
        {
            std::fprintf(stderr, "%s\n", text.c_str());
        }
        throw;
    }
}

void YGantrelMain::StartElevated()
{
    QCoreApplication::setSetuidAllowed(true);

    const Zyn::File::YPath self = Zyn::Environment::GetPathToSelf();
    const Zyn::File::YPath executableDirectory = self.GetParent();
    const Zyn::File::YPath contents = executableDirectory.GetParent();
    if (!Zyn::File::DoesFileExist(contents + "Info.plist"))
    {
        std::fputs("Unable to determine install package root directory\n", stdout);
        std::fflush(stdout);
        Zyn::Install::Detail::RaiseCode(BKPERR_INVALID_PARAM, kLogCritical, __LINE__, kSource,
                                        "YGantrelMain",
                                        "Unable to determine install package root directory");
    }

    const Zyn::File::YPath root = contents.GetParent();
    Zyn::File::SetPathMap(3, root);
    Zyn::File::SetPathMap(6, root + "Contents" + "Resources" + "ConfigTemplates");
    Zyn::File::CreatePath(Zyn::File::GetPathMap(6), true);
    Zyn::File::SetPathMap(4, root + "Contents" + "Resources" + "resource");
    Zyn::File::CreatePath(Zyn::File::GetPathMap(4), true);
    Zyn::File::SetPathMap(9, Zyn::File::YPath(Zyn::YString("/var/lib/qov/database")));
    Zyn::File::CreatePath(Zyn::File::GetPathMap(9), true);
    Zyn::File::SetPathMap(7, Zyn::File::YPath(Zyn::YString("/var/log")));
    Zyn::File::SetPathMap(11, Zyn::File::GetPathMap(7));
    Zyn::File::SetPathMap(5, Zyn::File::YPath(Zyn::YString("/tmp")));

    bkp_msg_register();

    const boost::shared_ptr<Zyn::Profile::YProfile> system = Zyn::Profile::OpenSystem();
    if (Zyn::Log::GetGlobalLogger() == nullptr)
        Zyn::Log::InitializeGlobalLogger();
    Zyn::Log::YLog* const log = Zyn::Log::GetGlobalFileLogger();
    if (log != nullptr)
    {
        Zyn::Log::YLog::Param param(
            Zyn::File::YPath(Zyn::Environment::ExpandEnvironmentMacros(kSetupLogPath)));
        param.consoleEcho = system->Get<bool>("configuration", "consoleOutput", false);
        OpenSetupLog(*log, param);
    }

    std::vector<Zyn::YString> enabled =
        system->Get<Zyn::YString>("configuration", "debugOutput", Zyn::YString())
            .SectionVector(',', true, true);
    enabled.emplace_back("CRITICAL");
    enabled.emplace_back("INS_EXC");
    enabled.emplace_back("ZYN_EXC");
    Zyn::Log::GetGlobalRegistrar().SetEnabledMessages(enabled);
    if (Zyn::Log::IsLogEnabled(kLogCritical))
    {
        ZYN_LOG(
            kLogCritical, Zyn::Log::GetLogPrefix(*this),
            "Startup log flags: " << Zyn::YString::VectorSection(
                                         ',', Zyn::Log::GetGlobalRegistrar().GetEnabledMessages())
                                         .c_str());
        ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                "Arguments: " << GetArgC() << ", package " << root);
    }

    Zyn::Signal::InitializeOsSignals();
    m_signalsStarted = true;

    const bool silent = CheckCommandLineOption("-silent=Yes");
    if (!silent && !HasDisplay())
    {
        std::fputs("Tarvik Backup Agent Setup: no display for the setup wizard (DISPLAY and "
                   "WAYLAND_DISPLAY are unset); run it on a desktop or with -silent=Yes\n",
                   stderr);
        std::fflush(stderr);
        Zyn::Install::Detail::RaiseCode(BKPERR_INVALID_PARAM, kLogCritical, __LINE__, kSource,
                                        "YGantrelMain", "No display for the setup wizard");
    }
    PrepareQt(executableDirectory, silent);

    m_pApp = boost::shared_ptr<YGantrelApp>(new YGantrelApp(*this));
    PApp = m_pApp.get();
}

int ExitStatusForResult(int code)
{
    return code == 0 ? 0 : Zyn::Application::ExitStatusForCode(static_cast<unsigned int>(code));
}

int MainInternal(unsigned int argc, char** argv)
{
    try
    {
        YGantrelMain main(argc, argv);
        main.Main();
        return 0;
    }
    catch (const Zyn::Exception::YError& error)
    {
        return static_cast<int>(error.GetCcode());
    }
    catch (const std::exception& e)
    {
        // No run ends in an abort: a foreign exception is a failure with
        // its own code.
        return static_cast<int>(
            Zyn::Exception::MakeYError(e, kLogCritical, __LINE__, kSource, "MainInternal", "")
                .GetCcode());
    }
}

} // namespace Gantrel
} // namespace Ui
