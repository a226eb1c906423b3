#pragma once

#include <boost/shared_ptr.hpp>

#include "Zyn/Module/YModule.h"

namespace Zyn
{
namespace Module
{
class YInstance;
}
namespace Profile
{
class YProfile;
}
} // namespace Zyn

// The agent core's module factory: each instance it makes is a whole agent.
// It holds no state and keeps no reference to the instances it makes.
class YCorvaneModuleBase : public Zyn::Module::YModule
{
public:
    // Module id 0, display name "Zef Manager" (the framework keeps neither).
    YCorvaneModuleBase();
    ~YCorvaneModuleBase() override;

    // A new, independent YCorvane, owned by the returned pointer, which is the
    // one its shared-from-this link refers to. The profile is not used and may
    // be empty. What the agent's start-up raises propagates, and no instance
    // remains. Any thread.
    boost::shared_ptr<Zyn::Module::YInstance>
    AllocateInstance(const boost::shared_ptr<Zyn::Profile::YProfile>& profile) const override;
};
