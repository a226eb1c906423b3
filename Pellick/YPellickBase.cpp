/*
 * Turns a rule file and an install mode into loaded rules and a running install thread. LoadConfig
 * has to come first; DoInstall then loads the mode's rules and hands over to the engine, whose
 * thread reports progress through one atomic number that callers can poll. Macros arrive in two
 * stages, product names at construction and paths at loading, because a rule may expand them as
 * soon as it is built. CreateRule picks the rule class for a type word and leaves unfamiliar words
 * to the engine.
 */
#include "Pellick/YPellickBase.h"

#include <boost/make_shared.hpp>

#include "Ostrel/Core/Error.h"
#include "Ostrel/Core/TrustedPath.h"
#include "Pellick/Rules/YDirectoryRule.h"
#include "Pellick/Rules/YExistingFileRule.h"
#include "Pellick/Rules/YGlobFileRule.h"
#include "Pellick/Rules/YProcessRule.h"
#include "Pellick/Rules/YProfileRule.h"
#include "Pellick/Rules/YServiceRule.h"
#include "Pellick/Rules/YSymlinkRule.h"
#include "Ui/Gantrel/bkperr.h"
#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/File/PathMap.h"
#include "Zyn/Log/Log.h"

namespace Pellick
{
namespace
{
const char* const kSource = "Pellick/YPellickBase";
const char* const kTargetConfig = "/etc/opt/Tarvik Backup Agent/config";
const char* const kTargetDatabase = "/var/lib/qov/database";
const char* const kTargetLog = "/var/log";
} // namespace

YPellickBase::YPellickBase()
    : YInstaller(std::make_unique<Zyn::Install::YRuleProcessor>())
    , m_destinationPath(Zyn::YString())
    , m_productInstalled(false)
    , m_installedPath(Zyn::YString())
    , m_installedBuildNumber(0)
    , m_progressPercent(0)
{
    m_macros.Add("product", Zyn::YString("Tarvik Backup Agent"));
    m_macros.Add("mfg", Zyn::YString("Tarvik Networks, Inc."));
    m_macros.Add("mfgRegistry", Zyn::YString("Tarvik Networks, Inc."));
    // One lower-case reverse-DNS label, also a plain unit name.
    m_macros.Add("serviceName", Zyn::YString("com.tarvik.backup.tollimer"));
    m_macros.Add("mfgShort", Zyn::YString("Tarvik"));
    m_macros.Add("verInfoWithoutBuild", Zyn::YString("6.6.04-rel"));
    // The build number stands here, in $buildNumber$ below and in kBuildNumber in the header; the
    // three have to change together.
    m_macros.Add("verInfoWithBuild", Zyn::YString("6.6.04-300021-rel"));
    m_macros.Add("buildNumber", Zyn::YString("300021"));
}

YPellickBase::~YPellickBase()
{
    // The rules point at this object: the install thread ends first.
    m_thread.Stop(true);
}

void YPellickBase::LoadConfig(const Zyn::File::YPath& file)
{
    // If opening raises, the assignment does not happen: the profile loaded before stays, or null
    // when there was none, and DoInstall goes on refusing.
    m_configuration = OpenRuleFile(file);
}

void YPellickBase::LoadInstallerRules(Zyn::Install::MODE mode)
{
    // A path chosen earlier, by SetDestinationPath or from an installed agent, is kept.
    if (m_destinationPath.AsUnixPath().empty())
        m_destinationPath = Zyn::File::YPath(GetDefaultProductPath().AsUnixPath());

    const Zyn::File::YPath appRoot = Zyn::File::GetPathMap(3);
    m_macros.Add("pathAppRoot", appRoot);
    m_macros.Add("pathBinRoot", appRoot + "Contents" + "MacOS");
    m_macros.Add("pathConfig", appRoot + "Contents" + "Resources" + "ConfigTemplates");
    m_macros.Add("pathResource", appRoot + "Contents" + "Resources" + "resource");
    // Must be defined before $pathTargetBinRoot$ and $pathTargetResource$, which expand it. A
    // destination of /srv/Agent gives /srv/Agent/Contents/MacOS for the first of them.
    m_macros.Add("pathTargetAppRoot", m_destinationPath);
    m_macros.Add("pathTargetBinRoot",
                 Zyn::File::YPath(m_macros.Expand("$pathTargetAppRoot$")) + "Contents" + "MacOS");
    // The configuration, database and log places are fixed; they do not move with the destination.
    m_macros.Add("pathTargetConfig", Zyn::File::YPath(Zyn::YString(kTargetConfig)));
    m_macros.Add("pathTargetResource", Zyn::File::YPath(m_macros.Expand("$pathTargetAppRoot$")) +
                                           "Contents" + "Resources" + "resource");
    m_macros.Add("pathTargetDatabase", Zyn::File::YPath(Zyn::YString(kTargetDatabase)));
    m_macros.Add("pathTargetLog", Zyn::File::YPath(Zyn::YString(kTargetLog)));

    Zyn::YString section;
    switch (mode)
    {
    // These four modes share one section, so a rule file lists their steps once.
    case Zyn::Install::MODE_INSTALL:
    case Zyn::Install::MODE_UPGRADE:
    case Zyn::Install::MODE_REPAIR:
    case Zyn::Install::MODE_DOWNGRADE:
        section = "install";
        break;
    case Zyn::Install::MODE_REMOVE:
        section = "remove";
        break;
    default:
        // Not an error: another mode leaves with the path macros defined and no rules, before the
        // path check and the refusal of an empty section.
        return;
    }
    // The product goes beneath directories that root alone can change.
    Zyn::Install::RequireTrustedPath(m_destinationPath, true);
    unsigned int loaded = 0;
    // Counts rules, not lines: a "section=common" line adds nothing by itself, but the rules it
    // brings in do. The counter is captured by reference and read once IterateRules has returned.
    IterateRules(m_configuration, section,
                 [this, &loaded](const Zyn::YString& key, const Zyn::YString& value) {
                     ZYN_LOG(Zyn::Install::Detail::kLogCritical, Zyn::Log::GetLogPrefix(*this),
                             key << value);
                     LoadRule(key, value);
                     ++loaded;
                 });
    // A rule file without the mode's rules would do nothing and report
    // success.
    if (loaded == 0)
        Zyn::Install::Detail::RaiseCode(
            BKPERR_FILE_NOT_FOUND, Zyn::Install::Detail::kLogInsExc, __LINE__, kSource,
            "LoadInstallerRules", "The rule file has no rules in its [" + section + "] section");
}

void YPellickBase::DoInstall(Zyn::Install::MODE mode)
{
    // Comes before LoadInstallerRules, which would otherwise pass a null profile to IterateRules.
    if (!m_configuration)
        Zyn::Install::Detail::RaiseCode(Zyn::ZYNERR_INVALID_PARAM,
                                        Zyn::Install::Detail::kLogCritical, __LINE__, kSource,
                                        "DoInstall", "No rule file is loaded");
    // Loading more rules into a running processor is refused before a rule
    // is made; the engine checks again as it starts the thread.
    if (m_thread.IsActive())
        Zyn::Install::Detail::RaiseCode(Zyn::ZYNERR_INVALID_PARAM,
                                        Zyn::Install::Detail::kLogCritical, __LINE__, kSource,
                                        "DoInstall", "An install is running already");
    // Runs on the caller's thread, so an empty section or a refused destination raises here,
    // before the install thread is started.
    LoadInstallerRules(mode);
    // The callback captures this and is called while the install runs, so the object has to
    // outlive the thread; the destructor stops the thread for that reason.
    YInstaller::DoInstall(mode, [this](unsigned int percent) {
        ZYN_LOG(Zyn::Install::Detail::kLogCritical, Zyn::Log::GetLogPrefix(*this),
                "progressPercent = " << percent);
        m_progressPercent.store(percent);
    });
}

unsigned int YPellickBase::GetProgressPercent() const
{
    // Read once, so that the logged and the returned figure agree even if the install thread
    // stores a new one in between.
    const unsigned int percent = m_progressPercent.load();
    ZYN_LOG(Zyn::Install::Detail::kLogCritical, Zyn::Log::GetLogPrefix(*this),
            "GetProgressPercent = " << percent);
    return percent;
}

boost::shared_ptr<Zyn::Install::YRule> YPellickBase::CreateRule(const Zyn::YString& type,
                                                                const Zyn::YString& text)
{
    ZYN_LOG(Zyn::Install::Detail::kLogCritical, Zyn::Log::GetLogPrefix(*this),
            "CreateRule:(" << type << ", " << text << ")");
    // The rule is given this installer's address and goes back to it later, for instance to expand
    // macros or to reach the run journal, so it must not outlive the installer.
    if (type == "service")
        return boost::make_shared<YServiceRule>(this, text);
    if (type == "process")
        return boost::make_shared<YProcessRule>(this, text);
    if (type == "directory")
        return boost::make_shared<YDirectoryRule>(this, text);
    if (type == "glob")
        return boost::make_shared<YGlobFileRule>(this, text);
    if (type == "symlink")
        return boost::make_shared<YSymlinkRule>(this, text);
    if (type == "profile")
        return boost::make_shared<YProfileRule>(this, text);
    if (type == "existingfile")
        return boost::make_shared<YExistingFileRule>(this, text);
    // The comparisons above are exact: "SERVICE" is not "service" and ends up here, where the
    // engine raises for a type it does not know either. A new agent type has to be tested for
    // before this line.
    return YInstaller::CreateRule(type, text);
}

} // namespace Pellick
