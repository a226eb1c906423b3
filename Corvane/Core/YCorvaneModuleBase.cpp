#include "Corvane/Core/YCorvaneModuleBase.h"

#include <memory>

#include "Corvane/Core/YCorvane.h"

YCorvaneModuleBase::YCorvaneModuleBase()
    : Zyn::Module::YModule(0, "Zef Manager")
{
}

YCorvaneModuleBase::~YCorvaneModuleBase() = default;

boost::shared_ptr<Zyn::Module::YInstance>
YCorvaneModuleBase::AllocateInstance(const boost::shared_ptr<Zyn::Profile::YProfile>& profile) const
{
    // Built under a unique owner first: a constructor that raises frees it.
    std::unique_ptr<YCorvane> instance = std::make_unique<YCorvane>(profile);
    return boost::shared_ptr<Zyn::Module::YInstance>(instance.release());
}
