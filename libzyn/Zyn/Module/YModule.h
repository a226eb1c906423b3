#pragma once

#include <boost/shared_ptr.hpp>

#include "Zyn/String/YString.h"

namespace Zyn
{
namespace Profile
{
class YProfile;
}
namespace Module
{

class YInstance;

// The factory a module library hands out through its entry
// extern "C" Zyn::Module::YModule* _AllocateModule(). The module registry owns
// it and destroys it through the virtual destructor before closing the
// library.
class YModule
{
public:
    // The id (module table) and display name are not kept.
    YModule(unsigned int id, const Zyn::YString& name);
    virtual ~YModule();
    YModule(const YModule&) = delete;
    YModule& operator=(const YModule&) = delete;

    // A new instance of the module for the profile; the caller owns it and
    // releases it before the framework is deinitialised.
    virtual boost::shared_ptr<YInstance>
    AllocateInstance(const boost::shared_ptr<Zyn::Profile::YProfile>& profile) const = 0;
};

// The module's entry function type.
using AllocateModuleEntry = YModule* (*)();

} // namespace Module
} // namespace Zyn
