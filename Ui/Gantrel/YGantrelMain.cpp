#include "Ui/Gantrel/YGantrelMain.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

// What the X client library wrote to standard error while fn ran, caught in
// an anonymous file instead (at most kMaxCaught bytes of it, on one line):
// the server's reason for a refusal (libxcb writes it there) belongs in the
// run's own message. Standard error is restored before this returns.
template <typename Function>
std::string CatchStandardError(const Function& fn)
{
    constexpr size_t kMaxCaught = 512;
    std::fflush(stderr);
    const int caught = ::memfd_create("gantrel-display-probe", MFD_CLOEXEC);
    const int saved = caught < 0 ? -1 : ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    if (caught < 0 || saved < 0 || ::dup2(caught, STDERR_FILENO) < 0)
    {
        // Nothing to catch it in: the text goes where it would have.
        if (saved >= 0)
            ::close(saved);
        if (caught >= 0)
            ::close(caught);
        fn();
        return std::string();
    }
    fn();
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    char buffer[kMaxCaught];
    const ssize_t n = ::pread(caught, buffer, sizeof buffer, 0);
    ::close(caught);
    std::string text;
    for (ssize_t i = 0; i < n; ++i)
    {
        const unsigned char c = static_cast<unsigned char>(buffer[i]);
        // One line of printable text: a server's reason is outside input.
        const char shown = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : ' ';
        if (shown != ' ' || (!text.empty() && text.back() != ' '))
            text += shown;
    }
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

// Whether the X display that DISPLAY names lets this process in (its
// authority as XAUTHORITY says). Qt ends the process with an abort when it
// cannot open its display: the run asks first, through the X client library
// that Qt's own platform loads. True without an X display to try (Wayland).
// A refusal's reason, as the library or the server gave it, in reason.
bool CanOpenDisplay(std::string& reason)
{
    const char* x11 = std::getenv("DISPLAY");
    if (x11 == nullptr || *x11 == '\0')
        return true;
    void* library = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
        return true; // Qt's platform will say what is missing
    using Connect = void* (*)(const char*, int*);
    using HasError = int (*)(void*);
    using Disconnect = void (*)(void*);
    const auto connect = reinterpret_cast<Connect>(::dlsym(library, "xcb_connect"));
    const auto hasError = reinterpret_cast<HasError>(::dlsym(library, "xcb_connection_has_error"));
    const auto disconnect = reinterpret_cast<Disconnect>(::dlsym(library, "xcb_disconnect"));
    bool opened = true;
    if (connect != nullptr && hasError != nullptr && disconnect != nullptr)
    {
        reason = CatchStandardError([&] {
            void* connection = connect(nullptr, nullptr);
            opened = connection != nullptr && hasError(connection) == 0;
            if (connection != nullptr)
                disconnect(connection);
        });
    }
    ::dlclose(library);
    return opened;
}

// Whether a variable of the caller's environment may make Qt (or a desktop
// library it brings in) load code or read code paths: Qt's own settings, the
// desktop's directories and the platform theme's choosers.
bool LoadsCode(const std::string& name)
{
    for (const char* prefix : {"QT_", "QML", "XDG_", "GTK_", "GIO_", "GDK_", "KDE_"})
        if (name.compare(0, std::strlen(prefix), prefix) == 0)
            return true;
    return name == "DESKTOP_SESSION" || name == "GNOME_DESKTOP_SESSION_ID";
}

// The platforms a wizard run may ask for by QT_QPA_PLATFORM; each is a
// plug-in of Qt's own directory.
bool IsKnownPlatform(const char* name)
{
    for (const char* known : {"xcb", "offscreen", "wayland", "minimal"})
        if (std::strcmp(name, known) == 0)
            return true;
    return false;
}

// Clears what could load code into this elevated process: every variable of
// LoadsCode, but a known platform name for a wizard run.
void ClearCodeLoadingEnvironment(bool silent)
{
    std::string platform;
    if (const char* asked = std::getenv("QT_QPA_PLATFORM"))
        if (!silent && IsKnownPlatform(asked))
            platform = asked;
    std::vector<std::string> names;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    {
        const std::string text(*entry);
        const std::string name = text.substr(0, text.find('='));
        if (LoadsCode(name))
            names.push_back(name);
    }
    for (const std::string& name : names)
        ::unsetenv(name.c_str());
    if (silent)
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    else if (!platform.empty())
        ::setenv("QT_QPA_PLATFORM", platform.c_str(), 1);
}

// What Qt may load comes from our choice alone: the libraries come from
// beside the program and from Qt's own plug-in directory.
void PrepareQt(const Zyn::File::YPath& executableDirectory)
{
    QStringList paths;
    paths << QString::fromLocal8Bit(executableDirectory.AsUnixPath().c_str());
    paths << QLibraryInfo::location(QLibraryInfo::PluginsPath);
    QCoreApplication::setLibraryPaths(paths);
}

// A private runtime directory for Qt (0700, made anew), so that no run
// makes or uses a shared one under /tmp. Returns its path.
std::string MakeRuntimeDirectory()
{
    char name[] = "/tmp/gantrel-runtime-XXXXXX";
    if (::mkdtemp(name) == nullptr)
        Zyn::Install::Detail::RaiseErrno(errno, kLogCritical, __LINE__, kSource, "YGantrelMain",
                                         "Cannot make a runtime directory under /tmp");
    ::setenv("XDG_RUNTIME_DIR", name, 1);
    return name;
}

// Removes the runtime directory and what Qt left in it (plain entries only;
// the directory is ours and 0700).
void RemoveRuntimeDirectory(const std::string& path)
{
    const int directory = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory < 0)
        return;
    if (DIR* listing = ::fdopendir(directory))
    {
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir(listing))
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.emplace_back(entry->d_name);
        for (const std::string& name : names)
            ::unlinkat(::dirfd(listing), name.c_str(), 0);
        ::closedir(listing);
    }
    else
    {
        ::close(directory);
    }
    ::rmdir(path.c_str());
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
        if (!m_runtimeDirectory.empty())
            RemoveRuntimeDirectory(m_runtimeDirectory);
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
    if (!m_runtimeDirectory.empty())
        RemoveRuntimeDirectory(m_runtimeDirectory);
}

void YGantrelMain::Main()
{
    if (m_pApp)
        m_pApp->Exec();
}

int YGantrelMain::GetStatus() const
{
    return m_status;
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
            PrepareQt(Zyn::Environment::GetPathToSelf().GetParent());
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
        param.stampProcessId = true;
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
    std::string refusal;
    if (!silent && (!HasDisplay() || !CanOpenDisplay(refusal)))
    {
        std::string line = "Tarvik Backup Agent Setup: no display for the setup wizard (";
        if (HasDisplay())
            line += "the display DISPLAY names cannot be opened" +
                    (refusal.empty() ? std::string() : ": " + refusal);
        else
            line += "DISPLAY and WAYLAND_DISPLAY are unset";
        line += "); run it on a desktop or with -silent=Yes\n";
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
        ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                "No display for the setup wizard" << (refusal.empty() ? "" : ": ")
                                                  << refusal.c_str());
        m_status = kNoDisplayStatus;
        return;
    }
    ClearCodeLoadingEnvironment(silent);
    m_runtimeDirectory = MakeRuntimeDirectory();
    PrepareQt(executableDirectory);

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
        return main.GetStatus();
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
