/*
 * Tests module loading against real shared libraries in ZYN_TEST_MODULE_DIR and checks the effect
 * from outside the loader. Both loading tests first map path id 1 to that directory, then allocate
 * modules by name or by path. Library state is read through dlopen with RTLD_NOLOAD, so looking
 * never loads anything. The module registry outlives a single call, so the load test empties it
 * with Deinitialize before it ends.
 */
#include "Zyn/Module/ModuleLoader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "Zyn/File/PathMap.h"
#include "Zyn/Module/ModuleId.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/TempDir.h"

namespace
{

const std::string kDir = ZYN_TEST_MODULE_DIR;
const std::string kModule = kDir + "/libZynTestModule.so";

// A counter exported by the test module, read while the library is loaded.
int ModuleCounter(const char* name)
{
    // A successful RTLD_NOLOAD call still adds a reference; without the dlclose below the library
    // would stay loaded after Deinitialize.
    void* handle = ::dlopen(kModule.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr)
        return -1;
    const auto counter = reinterpret_cast<int (*)()>(::dlsym(handle, name));
    // -1 means not loaded and -2 means no such symbol, so neither can pass for a real count.
    const int value = counter != nullptr ? counter() : -2;
    ::dlclose(handle);
    return value;
}

bool IsLoaded(const std::string& path)
{
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr)
        ::dlclose(handle);
    return handle != nullptr;
}

TEST(ModuleLoader, LoadsOnceAndUnloadsWithTheRegistry)
{
    Zyn::File::SetPathMap(1, Zyn::File::YPath(kDir));
    ASSERT_FALSE(IsLoaded(kModule));
    // This refers to the registry's own pointer, so it must not be used after Deinitialize.
    const std::unique_ptr<Zyn::Module::YModule>& first =
        Zyn::Module::AllocateModule("ZynTestModule");
    ASSERT_TRUE(first);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(Zyn::Module::AllocateModule("ZynTestModule").get(), first.get());
    EXPECT_EQ(ModuleCounter("TestModuleEntryCalls"), 1);

    // The full path names the same entry.
    EXPECT_EQ(Zyn::Module::AllocateModule(kModule).get(), first.get());
    // Another spelling of the file is another registry entry: the library is
    // found loaded and its entry makes a second module.
    ZynTest::TempDir links;
    ASSERT_EQ(::symlink(kModule.c_str(), (links / "libLinked.so").c_str()), 0);
    const auto& second = Zyn::Module::AllocateModule(links / "libLinked.so");
    EXPECT_NE(second.get(), first.get());
    // Both modules come from one loaded image and so share its counters.
    EXPECT_EQ(ModuleCounter("TestModuleEntryCalls"), 2);
    EXPECT_EQ(ModuleCounter("TestModuleLiveModules"), 2);

    Zyn::Module::Deinitialize();
    EXPECT_FALSE(IsLoaded(kModule));

    // After the registry is emptied the module loads afresh.
    Zyn::Module::AllocateModule("ZynTestModule");
    // The count is 1, not 3, because the reloaded library starts with fresh static data.
    EXPECT_EQ(ModuleCounter("TestModuleEntryCalls"), 1);
    Zyn::Module::Deinitialize();
    EXPECT_FALSE(IsLoaded(kModule));
}

TEST(ModuleLoader, ReportsMissingLibrariesAndEntries)
{
    Zyn::File::SetPathMap(1, Zyn::File::YPath(kDir));
    const auto missing = ZynTest::ExpectYError([] { Zyn::Module::AllocateModule("NoSuchModule"); });
    EXPECT_EQ(missing.mask, 510u);
    // rfind at position 0 is a prefix test; the text after the prefix comes from the platform and
    // is only searched for a phrase.
    EXPECT_EQ(missing.info.rfind("dlopen failed " + kDir + "/libNoSuchModule.so: ", 0), 0u)
        << missing.info;
    EXPECT_NE(missing.info.find("No such file"), std::string::npos) << missing.info;

    const std::string noEntry = kDir + "/libZynNoEntryModule.so";
    const auto entry =
        ZynTest::ExpectYError([] { Zyn::Module::AllocateModule("ZynNoEntryModule"); });
    EXPECT_EQ(entry.info.rfind("dlsym failed to lookup _AllocateModule: ", 0), 0u) << entry.info;
    EXPECT_NE(entry.info.find("undefined symbol"), std::string::npos) << entry.info;
    // A library that opens but lacks the entry function must be closed again.
    EXPECT_FALSE(IsLoaded(noEntry));
    // A ".so" name in any letter case is taken as the path itself.
    const auto upper = ZynTest::ExpectYError([] { Zyn::Module::AllocateModule("/nowhere/X.SO"); });
    EXPECT_EQ(upper.info.rfind("dlopen failed /nowhere/X.SO: ", 0), 0u) << upper.info;
}

TEST(ModuleLoader, NamesAndIdsOfTheModuleTable)
{
    EXPECT_EQ(Zyn::Module::GetModuleIdFromName("cORVANE"), Zyn::MODULE_CORVANE);
    EXPECT_EQ(Zyn::Module::GetModuleIdFromName("Corvan"), Zyn::MODULE_NONE);
    EXPECT_EQ(Zyn::Module::GetModuleNameFromId(Zyn::MODULE_CORVANE), "Corvane");
    EXPECT_EQ(Zyn::Module::GetModuleNameFromId(Zyn::MODULE_NONE), "");
}

} // namespace
