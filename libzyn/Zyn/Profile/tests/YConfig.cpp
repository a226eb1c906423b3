/*
 * Checks YConfig objects, which read a named section of the system profile on top of registered
 * defaults. A read goes from the command line to the file and then to the default, and a write
 * updates the file and notifies both the object's own signal and the process-wide one. Objects are
 * registered by name, so several can share one section and policies can set keys in other
 * configurations. Two tests use a second thread to show that listeners run while the writer holds
 * neither the profile lock nor the registry lock.
 */
#include "Zyn/Profile/YConfig.h"

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Zyn/Environment/CommandLine.h"
#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/File/PathMap.h"
#include "Zyn/Module/YInstance.h"
#include "Zyn/Profile/ProfileLock.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/TempDir.h"

using Zyn::YString;
using Zyn::Profile::YConfig;

namespace
{

// A default value with fixed text. It refuses exactly the text "invalid", which lets a test
// provoke a rejected write.
class TextValue : public Zyn::String::IString
{
public:
    explicit TextValue(YString text)
        : m_text(std::move(text))
    {
    }
    YString GetText() const override { return m_text; }
    void CheckText(const YString& text) const override
    {
        if (text == "invalid")
            throw Zyn::Exception::YError();
    }

private:
    YString m_text;
};

boost::shared_ptr<Zyn::String::IString> Text(const char* text)
{
    return boost::shared_ptr<Zyn::String::IString>(new TextValue(text));
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class YConfigTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        static const char* argv[] = {"prog", "-OVER=cmd"};
        static bool recorded = false;
        // The flag outlives the fixture objects, so the command line is recorded once per process
        // however many tests run. The option is spelt OVER while the tests ask for "over", so the
        // match has to ignore case.
        if (!recorded)
            Zyn::Environment::SetCommandline(2, const_cast<char**>(argv));
        recorded = true;
        std::ofstream(m_dir / "config.ini") << "[cfg]\nstored=file\nover=file\n";
        Zyn::File::SetPathMap(6, Zyn::File::YPath(m_dir.Path()));
    }
    std::string File() const { return ReadFile(m_dir / "config.ini"); }
    ZynTest::TempDir m_dir;
};

TEST_F(YConfigTest, ReadsOverridesThenTheFileThenDefaults)
{
    YConfig config("cfg");
    config.AddDefault("stored", Text("def"));
    config.AddDefault("plain", Text("dflt"));
    // This key has a value in all three places: "cmd" on the command line, "file" on disk and "d"
    // as default. The command line must win.
    config.AddDefault("over", Text("d"));
    EXPECT_EQ(config.GetConfig<YString>("stored"), "file");
    EXPECT_EQ(config.GetConfig<YString>("plain"), "dflt");
    EXPECT_EQ(config.GetConfig<YString>("over"), "cmd");
    EXPECT_TRUE(config.IsConfigSet("stored"));
    // With no stored value and no default there is nothing to return, so the read raises.
    const auto e = ZynTest::ExpectYError([&] { config.GetConfig<YString>("missing"); });
    EXPECT_EQ(e.code, Zyn::ZYNERR_NOT_FOUND);
    EXPECT_EQ(e.info, "Config has no default value for key missing");
}

TEST_F(YConfigTest, WritesNotifyOncePerChangeAndDefaultReturnsAKey)
{
    YConfig config("cfg");
    config.AddDefault("plain", Text("dflt"));
    std::vector<std::string> own, global;
    auto c1 = config.m_changeSignal.Connect(
        [&](const YString& key, const YString& value) { own.push_back(key + "=" + value); });
    auto c2 = Zyn::Profile::ConfigChangedSignal.Connect(
        [&](const YString& section, const YString& key, const YString& value) {
            global.push_back(section + "/" + key + "=" + value);
        });
    config.PutConfig<YString>("plain", "x");
    config.PutConfig<YString>("plain", "x"); // unchanged: nothing
    EXPECT_EQ(File(), "[cfg]\nstored=file\nover=file\nplain=x\n");
    EXPECT_EQ(config.GetConfig<YString>("plain"), "x");
    // The text "{default}" is a request and not a value: the key leaves the file, and listeners
    // are told the default, "dflt".
    config.PutConfig<YString>("plain", "{default}");
    EXPECT_EQ(File(), "[cfg]\nstored=file\nover=file\n");
    config.DeleteConfigKey("plain"); // not stored: still reported
    // Five calls give three reports: the first write, the return to the default and the deletion.
    // The repeated write and its unchanged value stay silent.
    EXPECT_EQ(own, (std::vector<std::string>{"plain=x", "plain=dflt", "plain=dflt"}));
    EXPECT_EQ(global,
              (std::vector<std::string>{"cfg/plain=x", "cfg/plain=dflt", "cfg/plain=dflt"}));

    // CheckText of the default rejects the text before the file is touched, and a key without a
    // registered default cannot be written at all.
    ZynTest::ExpectYError([&] { config.PutConfig<YString>("plain", "invalid"); });
    EXPECT_EQ(File(), "[cfg]\nstored=file\nover=file\n");
    const auto e = ZynTest::ExpectYError([&] { config.PutConfig<YString>("nokey", "v"); });
    EXPECT_EQ(e.info, "Key nokey not found in config");
}

TEST_F(YConfigTest, ChangeSlotsRunWithoutTheProfileLock)
{
    YConfig config("cfg");
    config.AddDefault("plain", Text("dflt"));
    // Becomes true only if the other thread gets the lock while the slot is running. The join
    // makes the slot wait for it, so a lock still held by the writer would stop the test here.
    bool locked = false;
    auto c = config.m_changeSignal.Connect([&](const YString&, const YString&) {
        // Another thread takes the profile lock: it would wait forever if the
        // writer still held it here.
        std::thread other([&] { locked = Zyn::Profile::Lock().IsLocked(); });
        other.join();
    });
    // Both locks held across the write, in their order: the registry lock
    // first (as the clean-up after the test takes them).
    Zyn::Thread::YMutex::YLock registry = Zyn::Profile::RegistryLock();
    Zyn::Thread::YMutex::YLock held = Zyn::Profile::Lock();
    config.PutConfig<YString>("plain", "y");
    EXPECT_TRUE(locked);
    // The locks given up for the slots must be back in the caller's hands when the write returns.
    EXPECT_TRUE(held.IsLocked());
    EXPECT_TRUE(registry.IsLocked());
}

// A listener of the process-wide change signal that waits for another
// thread's write: the writer must hold neither the profile lock nor the
// registry lock while it runs.
TEST_F(YConfigTest, ChangeListenersMayWaitForAnotherWriter)
{
    YConfig config("cfg");
    config.AddDefault("first", Text("a"));
    config.AddDefault("second", Text("b"));
    bool otherWrote = false;
    auto c = Zyn::Profile::ConfigChangedSignal.Connect(
        [&](const YString&, const YString& key, const YString&) {
            // The write to "second" fires this same signal. Without the filter each report would
            // start another thread and another write.
            if (key != "first")
                return;
            std::thread other([&] {
                config.PutConfig<YString>("second", "changed");
                otherWrote = true;
            });
            other.join();
        });
    Zyn::Thread::YMutex::YLock held = Zyn::Profile::RegistryLock();
    // The caller holds the registry lock on entry, so the write has to let go of a lock taken
    // outside it before it runs the listeners.
    config.PutConfig<YString>("first", "changed");
    EXPECT_TRUE(otherWrote);
    EXPECT_TRUE(held.IsLocked());
    EXPECT_EQ(config.GetConfig<YString>("second"), "changed");
}

TEST_F(YConfigTest, RegistryByNameAndPolicies)
{
    const auto none = ZynTest::ExpectYError([] { Zyn::Profile::GetConfigs("zzz"); });
    EXPECT_EQ(none.info, "No config named zzz has been registered");

    YConfig first("cfg");
    first.AddDefault("plain", Text("dflt"));
    {
        YConfig second("cfg");
        second.AddDefault("plain", Text("dflt"));
        // GetConfig answers with the object registered first, GetConfigs lists both in order of
        // creation, and the free PutConfig is seen by both.
        EXPECT_EQ(Zyn::Profile::GetConfig("cfg"), &first);
        EXPECT_EQ(Zyn::Profile::GetConfigs("cfg"), (std::vector<YConfig*>{&first, &second}));
        Zyn::Profile::PutConfig<YString>("cfg", "plain", "both");
        EXPECT_EQ(second.GetConfig<YString>("plain"), "both");
    }
    // The second object has gone out of scope, and its destruction must have removed it from the
    // registry.
    EXPECT_EQ(Zyn::Profile::GetConfigs("cfg"), std::vector<YConfig*>{&first});

    YConfig policies("pol");
    policies.AddDefault("mode", Text("none"));
    YConfig::YPolicy table;
    // The levels are the value of the policy key, the target configuration, the target key and the
    // value to impose. Setting "mode" to "strict" thus writes "p" to "plain" in "cfg".
    table.m_policies["strict"]["cfg"]["plain"] = "p";
    table.m_policies["strict"]["later"]["late"] = "q";
    policies.AddPolicy("mode", table);
    EXPECT_TRUE(Zyn::Profile::IsPolicy("pol", "mode"));
    EXPECT_EQ(Zyn::Profile::GetPolicyKeys("pol", "mode"), std::vector<YString>{"strict"});
    // Once a policy is attached, the key accepts just the names in its table.
    const auto missing =
        ZynTest::ExpectYError([&] { policies.PutConfig<YString>("mode", "lenient"); });
    EXPECT_EQ(missing.info, "Policy lenient not found");

    // Sets "plain" in "cfg" at once. The entry for "later" has to wait, as no configuration of
    // that name exists yet.
    policies.PutConfig<YString>("mode", "strict");
    EXPECT_EQ(first.GetConfig<YString>("plain"), "p");
    // A configuration that appears later receives the policy's value for a
    // key as soon as it announces a default for it.
    YConfig later("later");
    later.AddDefault("late", Text("dflt"));
    EXPECT_EQ(later.GetConfig<YString>("late"), "q");

    // Deleting the policy key returns what the policy imposed to defaults.
    policies.DeleteConfigKey("mode");
    EXPECT_EQ(first.GetConfig<YString>("plain"), "dflt");
    EXPECT_EQ(later.GetConfig<YString>("late"), "dflt");
}

// Instances register under the name given to the base class, here the empty one, so looking that
// name up finds both. Their ids follow one another in order of creation.
TEST_F(YConfigTest, InstancesAreNumberedConfigurations)
{
    struct Instance : Zyn::Module::YInstance
    {
        Instance()
            : YInstance("")
        {
        }
    };
    const auto a = boost::make_shared<Instance>();
    const auto b = boost::make_shared<Instance>();
    EXPECT_EQ(b->GetInstanceId(), a->GetInstanceId() + 1);
    EXPECT_EQ(Zyn::Profile::GetConfigs("").size(), 2u);
    EXPECT_EQ(a->shared_from_this(), a);
}

} // namespace
