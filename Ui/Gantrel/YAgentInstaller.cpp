/*
 * Fits the installer engine to one product. It supplies the macros that rules refer to, picks the
 * rule section for a mode, and keeps the destination and the progress percentage. The constructor
 * looks for an installed configuration and, if there is one, starts from its path. LoadConfig has
 * to come before DoInstall, which loads the section's rules and then starts the engine with a
 * callback that stores the percentage. That value is atomic because the install thread writes it
 * while another thread may read it.
 */
#include "Ui/Gantrel/YAgentInstaller.h"

#include <memory>

#include "Ostrel/Core/Error.h"
#include "Ui/Gantrel/bkperr.h"
#include "Zyn/File/Attributes.h"
#include "Zyn/File/PathMap.h"
#include "Zyn/Log/Log.h"
#include "Zyn/Profile/SharedProfiles.h"
#include "Zyn/Time/YDuration.h"
#include "Zyn/Util/Numbers.h"

namespace Ui
{
namespace Gantrel
{
namespace
{
const char* const kSource = "Ui/Gantrel/YAgentInstaller";
constexpr unsigned int kLogCritical = 510;
} // namespace

YAgentInstaller::Layout::Layout()
    : productPath(Zyn::YString("/opt/Tarvik Backup Agent.app"))
    , configDirectory(Zyn::YString("/etc/opt/Tarvik Backup Agent/config"))
{
}

YAgentInstaller::YAgentInstaller(const Layout& layout)
    : Zyn::Install::YInstaller(std::make_unique<Zyn::Install::YRuleProcessor>())
    , m_layout(layout)
    , m_destinationPath(Zyn::YString())
    , m_progressPercent(0)
{
    m_macros.Add("product", Zyn::YString("Tarvik Backup Agent"));
    m_macros.Add("mfg", Zyn::YString("Tarvik Networks, Inc."));
    m_macros.Add("mfgRegistry", Zyn::YString("Tarvik Networks, Inc."));
    m_macros.Add("serviceName", Zyn::YString("com.tarvik.agent.Tollimer"));
    m_macros.Add("mfgShort", Zyn::YString("Tarvik"));
    m_macros.Add("verInfoWithoutBuild", Zyn::YString("6.6.04-rel"));
    m_macros.Add("verInfoWithBuild", Zyn::YString("6.6.04-300021-rel"));
    m_macros.Add("buildNumber", Zyn::YString("300021"));
    m_macros.Add("productDir", Zyn::YString("Tarvik Backup Agent.app"));
    m_macros.Add("execName", Zyn::YString("Tollimer"));
    m_macros.Add("libdbgsuffix", Zyn::YString());

    // Inside a constructor this call reaches this class's version, even when a derived class
    // overrides it. Without an installed product the destination stays empty for now and
    // targetVerInfo is not defined.
    if (!IsProductInstalled())
        return;
    Zyn::File::YPath installedPath{Zyn::YString()};
    Zyn::YString installedVersion;
    unsigned int installedBuild = 0;
    GetInstalledProductInformation(installedPath, installedVersion, installedBuild);
    m_destinationPath = installedPath;
    m_macros.Add("pathTargetAppRoot", m_destinationPath);
    m_macros.Add("targetVerInfo",
                 installedVersion + "-" +
                     Zyn::Util::NumberToString<unsigned int>(installedBuild, false));
    ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
            "targetVerInfo = " << ExpandMacros("$targetVerInfo$"));
}

YAgentInstaller::~YAgentInstaller()
{
    // The install thread calls back into this object: it ends first.
    m_thread.Stop(true);
}

void YAgentInstaller::LoadConfig(const Zyn::File::YPath& file)
{
    m_configuration = OpenRuleFile(file);
}

void YAgentInstaller::DoInstall(Zyn::Install::MODE mode)
{
    // Rules come first: if loading them raises, the engine is not started.
    LoadInstallerRules(mode);
    // The qualified name picks the engine's overload that takes a progress callback. The callback
    // holds this, so the object has to outlive the run.
    Zyn::Install::YInstaller::DoInstall(mode, [this](unsigned int percent) {
        ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this), "progressPercent = " << percent);
        m_progressPercent.store(percent);
    });
}

void YAgentInstaller::LoadInstallerRules(Zyn::Install::MODE mode)
{
    // The default is the last resort, after the path of an installed product and one given through
    // SetDestinationPath. Choosing it this late leaves the caller free to set a path until the
    // rules are loaded.
    if (m_destinationPath.IsEmpty())
        m_destinationPath = GetDefaultProductPath();
    // Two parallel sets of paths follow: those without "Target" in their name start from path id
    // 3, while the target's program and resource paths start from the destination.
    const Zyn::File::YPath root = Zyn::File::GetPathMap(3);
    m_macros.Add("pathAppRoot", root);
    m_macros.Add("pathBinRoot", root + "Contents" + "MacOS");
    m_macros.Add("pathConfig", root + "Contents" + "Resources" + "ConfigTemplates");
    m_macros.Add("pathResource", root + "Contents" + "Resources" + "resource");
    // The constructor may have added this already for an installed product, but SetDestinationPath
    // can have changed the destination since.
    m_macros.Add("pathTargetAppRoot", m_destinationPath);
    // The paths below start from the expanded macro, so they agree with what a rule gets for
    // $pathTargetAppRoot$. A destination of "/opt/X.app" gives "/opt/X.app/Contents/MacOS" for
    // pathTargetBinRoot.
    const Zyn::File::YPath target(m_macros.Expand("$pathTargetAppRoot$"));
    m_macros.Add("pathTargetBinRoot", target + "Contents" + "MacOS");
    // Taken from the layout, not from the destination, so the configuration stays where
    // GetInstalledProductInformation looks for it, whatever destination is chosen.
    m_macros.Add("pathTargetConfig", m_layout.configDirectory);
    m_macros.Add("pathTargetResource", target + "Contents" + "Resources" + "resource");
    m_macros.Add("pathTargetDatabase", Zyn::YString("/var/lib/qov/database"));
    m_macros.Add("pathTargetLog", Zyn::YString("/var/log"));

    Zyn::YString section;
    switch (mode)
    {
    case Zyn::Install::MODE_INSTALL:
    case Zyn::Install::MODE_UPGRADE:
    case Zyn::Install::MODE_REPAIR:
    case Zyn::Install::MODE_DOWNGRADE:
        section = "install";
        break;
    case Zyn::Install::MODE_REMOVE:
        section = "remove";
        break;
    // Other modes load no rule and raise nothing; the macros above are set by then.
    default:
        return;
    }
    // The pointer is empty until LoadConfig has succeeded.
    if (!m_configuration)
        Zyn::Install::Detail::RaiseCode(Zyn::ZYNERR_INVALID_PARAM, kLogCritical, __LINE__, kSource,
                                        "LoadInstallerRules", "No rule file is loaded");
    IterateRules(m_configuration, section,
                 [this](const Zyn::YString& type, const Zyn::YString& text) {
                     // Logged before loading, so a rule whose loading raises is already in the
                     // log.
                     ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this), type << text);
                     LoadRule(type, text);
                 });
}

bool YAgentInstaller::IsProductInstalled() const
{
    // Installed means that the query below raises no YError. A configuration that is there but
    // cannot be read therefore counts as not installed, the same as a missing one.
    try
    {
        Zyn::File::YPath path{Zyn::YString()};
        Zyn::YString version;
        unsigned int buildNumber = 0;
        GetInstalledProductInformation(path, version, buildNumber);
        return true;
    }
    catch (const Zyn::Exception::YError&)
    {
        return false;
    }
}

void YAgentInstaller::GetInstalledProductInformation(Zyn::File::YPath& path, Zyn::YString& version,
                                                     unsigned int& buildNumber) const
{
    const Zyn::File::YPath file = m_layout.configDirectory + "config.ini";
    if (!Zyn::File::DoesFileExist(file))
        Zyn::Install::Detail::RaiseCode(BKPERR_FILE_NOT_FOUND, Zyn::Install::Detail::kLogInsExc,
                                        __LINE__, kSource, "GetInstalledProductInformation",
                                        "No installed configuration " +
                                            Zyn::YString(file.AsUnixPath().c_str()));
    // A fresh read each time: an installation or removal in this process
    // changes the answer.
    Zyn::Profile::YProfile profile(file, Zyn::Time::YDuration(Zyn::Time::PRECISION_SECOND, 10));
    // "unknown" is the fallback for a missing entry, so a file that holds this very word is
    // treated as having no version.
    const Zyn::YString installedVersion =
        profile.Get<Zyn::YString>("installControl", "installedVersion", Zyn::YString("unknown"));
    if (installedVersion == "unknown")
        Zyn::Install::Detail::RaiseCode(BKPERR_FILE_NOT_FOUND, Zyn::Install::Detail::kLogInsExc,
                                        __LINE__, kSource, "GetInstalledProductInformation",
                                        "No installed version in " +
                                            Zyn::YString(file.AsUnixPath().c_str()));
    // A missing build number gives 0 and is no error: the version alone decides whether the
    // product counts as installed.
    const unsigned int installedBuild =
        profile.Get<unsigned int>("installControl", "buildNumber", 0);
    // The results are written after the last read that can raise, so on an error the caller's
    // version and build keep their values.
    path = m_layout.productPath;
    version = installedVersion;
    buildNumber = installedBuild;
}

Zyn::File::YPath YAgentInstaller::GetDefaultProductPath() const
{
    return m_layout.productPath;
}

void YAgentInstaller::SetDestinationPath(const Zyn::File::YPath& path)
{
    m_destinationPath = Zyn::File::YPath(path.AsUnixPath());
}

unsigned int YAgentInstaller::GetProgressPercent() const
{
    // Read once, so the logged and the returned value are the same even if the install thread
    // stores a new one in between.
    const unsigned int percent = m_progressPercent.load();
    ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this), "GetProgressPercent = " << percent);
    return percent;
}

Zyn::YString YAgentInstaller::ExpandMacros(const Zyn::YString& text) const
{
    // Without the qualifier this would call itself without end. The same holds for GetMode,
    // IsComplete and Cancel below.
    return Zyn::Install::YInstaller::ExpandMacros(text);
}

Zyn::Install::MODE YAgentInstaller::GetMode() const
{
    return Zyn::Install::YInstaller::GetMode();
}

bool YAgentInstaller::IsComplete() const
{
    return Zyn::Install::YInstaller::IsComplete();
}

void YAgentInstaller::Cancel()
{
    Zyn::Install::YInstaller::Cancel();
}

void YAgentInstaller::RequestStop()
{
    // Just sets the thread's terminate flag; a caller that needs the end of the run waits with
    // Join.
    m_thread.SetTerminate(true);
}

Zyn::YString YAgentInstaller::GetCurrentRuleDescription() const
{
    return GetRuleProcessor().GetCurrentRuleDescription();
}

void YAgentInstaller::Join()
{
    m_thread.Join();
}

Zyn::Exception::YError YAgentInstaller::GetRunError() const
{
    // YProgressPage::Cancel and YGantrelApp::GetRunOutcome read a code of 0 here as a run without
    // failure.
    return m_thread.GetRunError();
}

} // namespace Gantrel
} // namespace Ui
