#pragma once

#include <memory>
#include <vector>

#include "Ostrel/Rules/YRule.h"
#include "zovIzizod/Util/YServiceManager.h"

namespace Pellick
{

// Rule type "service": install,name,description,account,program or
// remove|start|stop|restart,name. Each execution makes a new service
// manager. "start" acts at finalize only. Roll-back undoes: "install" puts
// the previous definition back (or none) with its enabled state; "remove"
// puts the service back and starts it when the removal stopped it; "stop"
// starts the service again when this rule stopped it. With a run journal,
// the definition's file is journaled before "install" or "remove" changes
// it, and so is what enabling the service creates: a run cut short gets the
// definition of before back and no start-up link.
class YServiceRule : public Zyn::Install::YRule
{
public:
    // 2 minutes for install, remove, stop and restart (and a roll-back); 5
    // seconds for start.
    static const Zyn::Time::YDuration kLimit;
    static const Zyn::Time::YDuration kStartLimit;

    YServiceRule(Zyn::Install::YInstaller* installer, const Zyn::YString& text);
    ~YServiceRule() override;
    Zyn::YString GetDescription() const override;

protected:
    void ExecuteInternal() override;
    void RollbackInternal() override;
    void FinalizeInternal() override;

private:
    void ParseRule(const std::vector<Zyn::YString>& components);
    // With a run journal, before "install" or "remove" changes the
    // definition: the file a new definition will be, or a copy of the one
    // there (m_copy), and for "install" what enabling will make, so that a
    // run cut short is undone.
    void JournalDefinition();
    // Deletes the copy of the definition, when one was kept.
    void DropCopy();

    Zyn::YString m_command;
    Zyn::YString m_serviceName;
    Zyn::YString m_installText1;
    Zyn::YString m_installText2;
    Zyn::File::YPath m_installPath{Zyn::YString()};
    std::unique_ptr<Backup::Util::YServiceManager> m_serviceManager;
    // What roll-back puts back ("install", "remove"), and whether this
    // rule's execution stopped a running service ("stop", "remove").
    Backup::Util::ServiceState m_previous;
    bool m_captured;
    bool m_stoppedRunning;
    Zyn::File::YPath m_copy{Zyn::YString()};
};

} // namespace Pellick
