// The agent core as a host loads it: by name, through the framework's loader,
// into a program that does not link it.
#include <dlfcn.h>
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/weak_ptr.hpp>
#include <gtest/gtest.h>

#include "Zyn/Module/ModuleLoader.h"
#include "Zyn/Module/YInstance.h"
#include "Zyn/Profile/SharedProfiles.h"
#include "Zyn/Profile/YConfig.h"
#include "Zyn/Thread/TaskLayer.h"
#include "ZynTest/RunProgram.h"

namespace
{
const std::string kHost = ZYN_TOLLIMER_PATH;
const std::string kDirectory = kHost.substr(0, kHost.rfind('/'));
const std::string kLibrary = kDirectory + "/libCorvane.so";

// The lines of /proc/self/maps that map the file path.
std::vector<std::string> MapsOf(const std::string& path)
{
    std::ifstream maps("/proc/self/maps");
    std::vector<std::string> lines;
    for (std::string line; std::getline(maps, line);)
        if (line.size() > path.size() &&
            line.compare(line.size() - path.size(), path.size(), path) == 0)
            lines.push_back(line);
    return lines;
}

// The file of a mapping of the running program whose name contains part.
std::string MappedFile(const std::string& part)
{
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
    {
        const std::string::size_type slash = line.find('/');
        if (slash != std::string::npos && line.find(part, slash) != std::string::npos)
            return line.substr(slash);
    }
    return std::string();
}

// Sets an environment variable for the programs this test starts, and puts
// the old value back afterwards.
class YScopedEnvironment
{
public:
    YScopedEnvironment(const char* name, const std::string& value)
        : m_name(name)
    {
        const char* old = ::getenv(name);
        m_had = old != nullptr;
        if (m_had)
            m_old = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~YScopedEnvironment()
    {
        if (m_had)
            ::setenv(m_name, m_old.c_str(), 1);
        else
            ::unsetenv(m_name);
    }
    YScopedEnvironment(const YScopedEnvironment&) = delete;
    YScopedEnvironment& operator=(const YScopedEnvironment&) = delete;

private:
    const char* m_name;
    bool m_had = false;
    std::string m_old;
};

bool IsRegistered(const Zyn::Module::YInstance* instance)
{
    for (Zyn::Profile::YConfig* config : Zyn::Profile::GetConfigs())
        if (config == instance)
            return true;
    return false;
}

TEST(CorvaneLoading, TheEntryIsExportedUnderItsExactName)
{
    const ZynTest::ProgramResult nm = ZynTest::RunProgram({"nm", "-D", "--defined-only", kLibrary});
    ASSERT_EQ(0, nm.exitStatus);
    EXPECT_NE(std::string::npos, nm.output.find(" T _AllocateModule\n")) << nm.output;
    EXPECT_EQ(std::string::npos, nm.output.find("CorvaneAllocateModule")) << nm.output;

    // Python's loader finds it by name too. The ThreadSanitizer runtime
    // cannot be put under the interpreter (a program built without
    // position-independent code: it crashes before its first line), so that
    // build checks the symbol table alone.
    if (!MappedFile("/libtsan.so").empty())
    {
        GTEST_SKIP() << "ThreadSanitizer: Python cannot load this build's library (its runtime "
                        "cannot be preloaded into the interpreter); the symbol table was checked";
    }
    // A sanitizer build's library needs its runtime loaded first, as in this
    // program; the interpreter is started itself, not through a launcher
    // script that would run under it as well.
    const std::string python =
        ZynTest::Lines(ZynTest::RunPython("import sys; print(sys.executable)")).at(0);
    const std::string runtime = MappedFile("/libasan.so");
    std::unique_ptr<YScopedEnvironment> preload;
    std::unique_ptr<YScopedEnvironment> options;
    if (!runtime.empty())
    {
        preload.reset(new YScopedEnvironment("LD_PRELOAD", runtime));
        options.reset(new YScopedEnvironment("ASAN_OPTIONS", "detect_leaks=0"));
    }
    const ZynTest::ProgramResult found =
        ZynTest::RunProgram({python, "-c",
                             "import ctypes, sys\n"
                             "lib = ctypes.CDLL(sys.argv[1])\n"
                             "entry = lib._AllocateModule\n"
                             "print(ctypes.cast(entry, ctypes.c_void_p).value != 0)\n"
                             "print(hasattr(lib, 'AllocateModule'))\n",
                             kLibrary});
    EXPECT_EQ(0, found.exitStatus);
    EXPECT_EQ("True\nFalse\n", found.output);
}

TEST(CorvaneLoading, TheLoaderLoadsTheLibraryOnceAndTheModuleOutlivesItsInstances)
{
    ASSERT_TRUE(MapsOf(kLibrary).empty()) << "nothing here links the agent core";
    const std::unique_ptr<Zyn::Module::YModule>& module = Zyn::Module::AllocateModule("Corvane");
    ASSERT_TRUE(module);
    const std::vector<std::string> mapped = MapsOf(kLibrary);
    EXPECT_FALSE(mapped.empty());
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(module.get(), Zyn::Module::AllocateModule("Corvane").get());
    EXPECT_EQ(module.get(), Zyn::Module::AllocateModule(kLibrary).get());
    EXPECT_EQ(mapped, MapsOf(kLibrary));

    // Releasing the host's pointer destroys the instance at once; the module
    // and its library stay. (Every pointer to the instance goes before the
    // library does: its reference counts run code of the library.)
    {
        // The instance runs the command service: on a port of the system's
        // choice, with the task layer up.
        Zyn::Thread::InitializeTaskLayer();
        const boost::shared_ptr<Zyn::Profile::YProfile> system = Zyn::Profile::OpenSystem();
        system->PutKeyValue("configuration", "port", "0");
        system->Commit();
        boost::shared_ptr<Zyn::Module::YInstance> instance = module->AllocateInstance({});
        ASSERT_TRUE(instance);
        const Zyn::Module::YInstance* address = instance.get();
        const boost::weak_ptr<Zyn::Module::YInstance> watch = instance;
        EXPECT_TRUE(IsRegistered(address));
        instance.reset();
        EXPECT_TRUE(watch.expired());
        EXPECT_FALSE(IsRegistered(address));
        Zyn::Thread::DeinitializeTaskLayer();
    }
    EXPECT_EQ(mapped, MapsOf(kLibrary));
    EXPECT_EQ(module.get(), Zyn::Module::AllocateModule("Corvane").get());

    // The framework's end takes the module away. The library itself may stay
    // mapped: the C++ run time pins a library that holds unique symbols (the
    // function-local statics of boost.asio and boost.system do), and dlclose
    // then leaves it in place. The loader's own unloading is tested with the
    // framework's test module.
    Zyn::Module::Deinitialize();
}
} // namespace
