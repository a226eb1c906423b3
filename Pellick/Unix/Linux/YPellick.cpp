/*
 * Detects an installed agent and says where the product lives on this platform. An installation
 * counts only when the bundle, the configuration file and a version in it are found;
 * GetInstalledProductInformation raises at the first one lacking, and IsProductInstalled turns
 * that into a yes or no. The constructor defines the macros the bundle path is made from, then
 * takes path, version and build from what it finds.
 */
#include "Pellick/Unix/Linux/YPellick.h"

#include "Ostrel/Core/Error.h"
#include "Ui/Gantrel/bkperr.h"
#include "Zyn/File/Attributes.h"
#include "Zyn/Log/Log.h"
#include "Zyn/Profile/YProfile.h"
#include "Zyn/Time/YDuration.h"

namespace Pellick
{
namespace
{
const char* const kSource = "Pellick/Unix/Linux/YPellick";
const char* const kConfigDirectory = "/etc/opt/Tarvik Backup Agent/config";

// The callers' line number is what tells the three refusals apart, since code, level and text are
// the same.
[[noreturn]] void RaiseNotFound(unsigned int line)
{
    Zyn::Install::Detail::RaiseCode(BKPERR_FILE_NOT_FOUND, Zyn::Install::Detail::kLogInsExc, line,
                                    kSource, "GetInstalledProductInformation", Zyn::YString());
}
} // namespace

YPellick::YPellick()
{
    m_macros.Add("productDir", Zyn::YString("Tarvik Backup Agent.app"));
    m_macros.Add("execName", Zyn::YString("Tollimer"));
    m_macros.Add("libdbgsuffix", Zyn::YString());
    // Needs $productDir$ from above, because the bundle path is expanded from it.
    m_productInstalled = IsProductInstalled();
    if (!m_productInstalled)
        return;
    GetInstalledProductInformation(m_installedPath, m_installedVersion, m_installedBuildNumber);
    // LoadInstallerRules fills in the default only for an empty destination, so an installed agent
    // is updated where it was found unless another path is set.
    m_destinationPath = Zyn::File::YPath(m_installedPath.AsUnixPath());
    m_macros.Add("pathTargetAppRoot", m_destinationPath);
    // Defined only when an agent is installed: version "6.5" with build 12 gives "6.5-12".
    m_macros.Add("targetVerInfo",
                 m_installedVersion + "-" + std::to_string(m_installedBuildNumber));
    ZYN_LOG(Zyn::Install::Detail::kLogCritical, Zyn::Log::GetLogPrefix(*this),
            "targetVerInfo = " << ExpandMacros("$targetVerInfo$"));
    ZYN_LOG(Zyn::Install::Detail::kLogCritical, Zyn::Log::GetLogPrefix(*this),
            "targetVerInfo = " << m_installedVersion << "-" << m_installedBuildNumber);
}

YPellick::~YPellick() = default;

Zyn::File::YPath YPellick::GetInstalledConfigFile()
{
    return Zyn::File::YPath(Zyn::YString(kConfigDirectory)) + "config.ini";
}

bool YPellick::IsProductInstalled() const
{
    // Throwaway outputs: the probe leaves the members untouched, and the constructor asks again to
    // fill them.
    Zyn::File::YPath path{Zyn::YString()};
    Zyn::YString version;
    unsigned int buildNumber = 0;
    try
    {
        GetInstalledProductInformation(path, version, buildNumber);
    }
    catch (const Zyn::Exception::YError&)
    {
        return false;
    }
    return true;
}

void YPellick::GetInstalledProductInformation(Zyn::File::YPath& path, Zyn::YString& version,
                                              unsigned int& buildNumber) const
{
    const Zyn::File::YPath application(ExpandMacros("/opt/$productDir$"));
    if (!Zyn::File::DoesFileExist(application))
        RaiseNotFound(__LINE__);
    const Zyn::File::YPath configuration = GetInstalledConfigFile();
    if (!Zyn::File::DoesFileExist(configuration))
        RaiseNotFound(__LINE__);
    // A private profile: the file is read anew on every call.
    const Zyn::Profile::YProfile profile(configuration,
                                         Zyn::Time::YDuration(10ull * 1000000000ull));
    // A missing key yields "unknown", so it meets the same refusal as the literal word. The
    // caller's version is already overwritten by then, while path and buildNumber are not.
    version =
        profile.Get<Zyn::YString>("installControl", "installedVersion", Zyn::YString("unknown"));
    if (version == "unknown")
        RaiseNotFound(__LINE__);
    // A missing build number is no reason to refuse; it reads as 0.
    buildNumber = profile.Get<unsigned int>("installControl", "buildNumber", 0u);
    path = application;
}

void YPellick::SetInstalledProductInformation(const Zyn::YString& /*version*/,
                                              unsigned int /*buildNumber*/) const
{
}

Zyn::File::YPath YPellick::GetDefaultProductPath() const
{
    return Zyn::File::YPath(ExpandMacros("/opt/$productDir$"));
}

} // namespace Pellick
