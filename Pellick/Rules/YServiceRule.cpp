/*
 * Carries out one service command through the steps of a rule. The constructor checks the
 * component count and expands the macros; execution makes the service manager that roll-back and
 * finalize then use, so it has to come before them. For "install" and "remove" the order is
 * capture, journal, change: the captured state is what gets restored, and it also decides how the
 * definition is journaled. "start" changes nothing until finalize.
 */
#include "Pellick/Rules/YServiceRule.h"

#include "Ostrel/Core/YInstaller.h"
#include "Ostrel/Core/YJournal.h"
#include "Ostrel/Rules/YFileRule.h"
#include "Pellick/Rules/RuleSupport.h"
#include "Zyn/Log/Log.h"

namespace Pellick
{
namespace
{
const char* const kSource = "Pellick/Rules/YServiceRule";
}

// The counts are nanoseconds: 120 times 1,000,000,000 is two minutes. The ull suffix keeps the
// product in 64-bit arithmetic, as 120,000,000,000 does not fit in 32 bits.
const Zyn::Time::YDuration YServiceRule::kLimit(120ull * 1000000000ull);
const Zyn::Time::YDuration YServiceRule::kStartLimit(5ull * 1000000000ull);

YServiceRule::YServiceRule(Zyn::Install::YInstaller* installer, const Zyn::YString& text)
    : YRule(installer, text)
    , m_captured(false)
    , m_stoppedRunning(false)
{
    ParseRule(m_components);
}

YServiceRule::~YServiceRule() = default;

void YServiceRule::ParseRule(const std::vector<Zyn::YString>& components)
{
    // Makes components[0] and components[1] valid to read below. The command decides the rest:
    // "stop" with five components passes here and is refused further down.
    if (components.size() != 2 && components.size() != 5)
        Detail::RaiseComponentCount(components.size(), __LINE__, kSource);
    m_command = components[0];
    m_serviceName = ExpandMacros(components[1]);
    if (m_command != "install")
    {
        if (components.size() != 2)
            Detail::RaiseComponentCount(components.size(), __LINE__, kSource);
        return;
    }
    if (components.size() != 5)
        Detail::RaiseComponentCount(components.size(), __LINE__, kSource);
    m_installText1 = ExpandMacros(components[2]);
    m_installText2 = ExpandMacros(components[3]);
    m_installPath = Detail::ExpandedPath(*this, components[4]);
    ZYN_LOG(Detail::kLogCritical, Zyn::Log::GetLogPrefix(*this),
            m_installText1 << " " << m_installText2 << " " << m_installPath);
}

Zyn::YString YServiceRule::GetDescription() const
{
    if (m_command == "stop")
        return "Stop " + m_serviceName;
    if (m_command == "start")
        return "Start " + m_serviceName;
    if (m_command == "restart")
        return "Restart " + m_serviceName;
    if (m_command == "remove")
        return "Remove " + m_serviceName;
    if (m_command == "install")
        return "Install " + m_serviceName;
    return "Unknown";
}

void YServiceRule::ExecuteInternal()
{
    m_serviceManager = std::make_unique<Backup::Util::YServiceManager>();
    // Cleared on every execution, so that roll-back cannot act on what an earlier one found.
    m_captured = false;
    m_stoppedRunning = false;
    Backup::Util::YServiceManager& manager = *m_serviceManager;
    if (m_command == "stop")
    {
        if (!manager.ServiceExists(m_serviceName))
            return;
        // Asked before the stop and stored only after StopService returns, so roll-back does not
        // start a service that was already stopped.
        const bool running = manager.IsServiceRunning(m_serviceName);
        manager.StopService(m_serviceName, true, kLimit);
        m_stoppedRunning = running;
    }
    else if (m_command == "restart")
    {
        manager.RestartService(m_serviceName, true, kLimit);
    }
    else if (m_command == "remove")
    {
        // Nothing to remove counts as success. m_captured stays false, so roll-back restores
        // nothing either.
        if (!manager.ServiceExists(m_serviceName))
            return;
        m_previous = manager.CaptureState(m_serviceName);
        m_captured = true;
        JournalDefinition();
        try
        {
            manager.RemoveService(m_serviceName, kLimit);
        }
        catch (const Zyn::Exception::YError&)
        {
            // Not executed, so not rolled back: put back what went.
            manager.RestoreState(m_serviceName, m_previous, kLimit);
            DropCopy();
            throw;
        }
    }
    else if (m_command == "install")
    {
        // No existence check here, unlike "remove": a first install has no definition yet, and
        // JournalDefinition reads that from m_previous.defined.
        m_previous = manager.CaptureState(m_serviceName);
        m_captured = true;
        JournalDefinition();
        try
        {
            manager.InstallService(m_serviceName, m_installText1, m_installText2, m_installPath,
                                   std::vector<Zyn::YString>{Zyn::YString("winmgmt")}, kLimit);
        }
        catch (const Zyn::Exception::YError&)
        {
            // Restored before the copy is dropped: if the restore raised, the kept copy would
            // still be there.
            manager.RestoreState(m_serviceName, m_previous, kLimit);
            DropCopy();
            throw;
        }
    }
}

void YServiceRule::RollbackInternal()
{
    // Without an execution there is no manager and nothing to undo.
    if (!m_serviceManager)
        return;
    ZYN_LOG(Detail::kLogCritical, Zyn::Log::GetLogPrefix(*this),
            "Rolling back " << m_command << " " << m_serviceName);
    if ((m_command == "install" || m_command == "remove") && m_captured)
    {
        m_serviceManager->RestoreState(m_serviceName, m_previous, kLimit);
        DropCopy();
    }
    else if (m_command == "stop" && m_stoppedRunning)
    {
        m_serviceManager->StartService(m_serviceName, kLimit);
    }
}

void YServiceRule::FinalizeInternal()
{
    // The copy matters only while the change can still be undone.
    DropCopy();
    if (m_command == "start")
        m_serviceManager->StartService(m_serviceName, kStartLimit);
}

void YServiceRule::JournalDefinition()
{
    m_copy = Zyn::YString();
    Zyn::Install::YJournal* journal = m_installer->GetRunJournal();
    if (journal == nullptr)
        return;
    const Zyn::File::YPath definition =
        m_serviceManager->GetBackend().GetDefinitionPath(m_serviceName);
    if (m_previous.defined)
    {
        // The definition is about to be changed, so its present content is kept. m_copy is set
        // only once KeepCopy has returned, so DropCopy never gets the name of a copy that failed.
        const Zyn::File::YPath copy = Zyn::Install::YFileRule::MakeBackupPath(definition);
        journal->KeepCopy(definition, copy);
        m_copy = copy;
    }
    else
    {
        // No definition yet: the directories missing above it are recorded first, then the file
        // that is going to be made.
        m_installer->RecordMissingDirectories(definition.GetParent());
        journal->RecordMade(definition);
    }
    // Enabling links the unit in where the service manager looks at start-up:
    // a run cut short after that must not leave the link (and the directory
    // made for it) behind.
    if (m_command == "install")
        for (const Zyn::File::YPath& path :
             m_serviceManager->GetBackend().GetEnablePaths(m_serviceName))
            journal->RecordMade(path);
}

void YServiceRule::DropCopy()
{
    if (m_copy.IsEmpty())
        return;
    Zyn::Install::YJournal::DropCopy(m_copy);
    // Forgetting the name makes a second call return at once.
    m_copy = Zyn::YString();
}

} // namespace Pellick
