#pragma once

#include <boost/shared_ptr.hpp>

#include "Corvane/Core/YServiceCommandManager.h"
#include "Zyn/Module/YInstance.h"

namespace Zyn
{
namespace Profile
{
class YProfile;
}
} // namespace Zyn

// The agent instance: a module instance on the empty configuration section.
// Creating it starts the agent and destroying it stops everything; there is no
// other start or stop. The host owns it through the shared pointer that
// YCorvaneModuleBase::AllocateInstance returns and releases it before the
// framework is deinitialised. Constructed and destroyed on the host's thread.
class YCorvane : public Zyn::Module::YInstance
{
public:
    // The profile is not used: the agent reads its settings from the system
    // profile. A start-up step that raises makes the constructor raise the same
    // error after the parts built so far are released in reverse order.
    explicit YCorvane(boost::shared_ptr<Zyn::Profile::YProfile> profile);
    // Runs the base's Deinitialize (not through the virtual slot), then stops
    // and releases the parts in reverse order of their start.
    ~YCorvane() override;

    YCorvane(const YCorvane&) = delete;
    YCorvane& operator=(const YCorvane&) = delete;

    // The command service; the same for the instance's whole life.
    virtual YServiceCommandManager* GetServiceCommandManager();

    // The command service's dumps: the job manager's short dump and the
    // lock manager's dump under logType, or both with their headers.
    void LogDump(int logType);
    Zyn::YString LogDumpString() const;

private:
    YServiceCommandManager m_serviceCommandManager;
};
