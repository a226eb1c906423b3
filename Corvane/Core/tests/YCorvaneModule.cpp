#include "Corvane/Core/YCorvaneModule.h"

#include <type_traits>
#include <typeinfo>

#include <gtest/gtest.h>

#include "Corvane/Core/YCorvane.h"
#include "Corvane/Core/YCorvaneDriver.h"
#include "Zyn/Module/YInstance.h"
#include "Zyn/Profile/SharedProfiles.h"
#include "Zyn/Thread/TaskLayer.h"

namespace
{
static_assert(std::has_virtual_destructor<Zyn::Module::YModule>::value,
              "the loader deletes modules through the framework's base");
static_assert(std::is_base_of<YCorvaneModuleBase, YCorvaneModule>::value &&
                  std::is_base_of<Zyn::Module::YModule, YCorvaneModuleBase>::value,
              "base chain");
static_assert(std::is_base_of<Zyn::Module::YInstance, YCorvane>::value, "instance base");

// Counts its own destruction, which only a virtual destructor along the whole
// chain reaches through a Zyn::Module::YModule pointer.
class YProbeModule : public YCorvaneModule
{
public:
    explicit YProbeModule(int& destroyed)
        : m_destroyed(destroyed)
    {
    }
    ~YProbeModule() override { ++m_destroyed; }

private:
    int& m_destroyed;
};

TEST(YCorvaneModule, TheEntryMakesANewModuleOnEachCall)
{
    std::unique_ptr<Zyn::Module::YModule> first(CorvaneAllocateModule());
    std::unique_ptr<Zyn::Module::YModule> second(CorvaneAllocateModule());
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(typeid(YCorvaneModule), typeid(*first));
}

TEST(YCorvaneModule, DeletingThroughTheFrameworkBaseRunsEveryDestructor)
{
    int destroyed = 0;
    Zyn::Module::YModule* module = new YProbeModule(destroyed);
    delete module;
    EXPECT_EQ(1, destroyed);
}

TEST(YCorvaneModule, InstancesAreIndependentAgentsOnTheEmptySection)
{
    // Each instance runs the command service: on ports of the system's
    // choice, with the task layer up.
    Zyn::Thread::InitializeTaskLayer();
    const boost::shared_ptr<Zyn::Profile::YProfile> system = Zyn::Profile::OpenSystem();
    system->PutKeyValue("configuration", "port", "0");
    system->Commit();
    std::unique_ptr<Zyn::Module::YModule> module(CorvaneAllocateModule());
    // The profile is not used: an empty one does.
    boost::shared_ptr<Zyn::Module::YInstance> first = module->AllocateInstance({});
    boost::shared_ptr<Zyn::Module::YInstance> second = module->AllocateInstance({});
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(typeid(YCorvane), typeid(*first));
    EXPECT_EQ(Zyn::YString(), first->GetDefaultSectionName());
    EXPECT_EQ(first->GetInstanceId() + 1, second->GetInstanceId());
    // The pointer handed out is the one the instance's own link refers to.
    EXPECT_EQ(first, first->shared_from_this());
    EXPECT_EQ(1, first.use_count());

    // Instances outlive the module that made them.
    // (Releasing one is the loader tests' part: the host's way.)
    module.reset();
    EXPECT_EQ(Zyn::YString(), second->GetDefaultSectionName());
    EXPECT_EQ(first->GetInstanceId() + 1, second->GetInstanceId());

    // The command service is the same for the instance's whole life.
    YCorvane& agent = static_cast<YCorvane&>(*first);
    YServiceCommandManager* service = agent.GetServiceCommandManager();
    EXPECT_NE(service->GetListeningPort(), 0u);
    EXPECT_EQ(service, agent.GetServiceCommandManager());
    const std::string dump = agent.LogDumpString();
    EXPECT_EQ(dump.find("Currently locked objects:\n"), 0u) << dump;
    EXPECT_NE(dump.find("Currently running jobs:\n"), std::string::npos) << dump;
    first.reset();
    second.reset();
    Zyn::Thread::DeinitializeTaskLayer();
}
} // namespace
