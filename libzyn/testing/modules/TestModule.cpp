// A loadable module for the module-loader tests: its entry makes a module
// object and counts its calls; the counts are readable through dlsym.
#include "Zyn/Module/YModule.h"

namespace
{
int g_entryCalls = 0;
int g_liveModules = 0;

class TestModule : public Zyn::Module::YModule
{
public:
    TestModule()
        : YModule(7, "Gorlen")
    {
        ++g_liveModules;
    }
    ~TestModule() override { --g_liveModules; }

    boost::shared_ptr<Zyn::Module::YInstance>
    AllocateInstance(const boost::shared_ptr<Zyn::Profile::YProfile>&) const override
    {
        return boost::shared_ptr<Zyn::Module::YInstance>();
    }
};
} // namespace

extern "C" __attribute__((visibility("default"))) Zyn::Module::YModule* _AllocateModule()
{
    ++g_entryCalls;
    return new TestModule();
}

extern "C" __attribute__((visibility("default"))) int TestModuleEntryCalls()
{
    return g_entryCalls;
}

extern "C" __attribute__((visibility("default"))) int TestModuleLiveModules()
{
    return g_liveModules;
}
