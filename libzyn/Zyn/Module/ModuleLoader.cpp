/*
 * Keeps one registry of loaded modules, keyed by library path. A request turns the name into a
 * path and, under the registry's lock, returns the module found there or opens the library, calls
 * its entry and registers the result. The lock covers the whole load, so two threads asking at
 * once get one module.
 */
#include "Zyn/Module/ModuleLoader.h"

#include <map>
#include <utility>

#include "Zyn/File/PathMap.h"
#include "Zyn/Log/Log.h"
#include "Zyn/Module/Unix/YLibrary.h"
#include "Zyn/Profile/ProfileText.h"
#include "Zyn/Thread/YMutex.h"

namespace Zyn
{
namespace Module
{

namespace
{
constexpr unsigned int kLogModule = 4;

// Members are destroyed in reverse order, so when a load fails the module goes before the library
// that holds its code.
struct Loaded
{
    std::unique_ptr<YLibrary> m_library;
    std::unique_ptr<YModule> m_module;
};

struct Registry
{
    Thread::YMutex m_lock;
    std::map<File::YPath, Loaded> m_modules;
};

Registry& GetRegistry()
{
    // Allocated and not deleted, so static destruction at exit does not touch the modules.
    static Registry* const s_registry = new Registry();
    return *s_registry;
}

File::YPath LibraryPath(const YString& name)
{
    static const YString kSuffix(".so");
    // The size test comes first because a name shorter than the suffix would make the subtraction
    // wrap.
    if (name.size() >= kSuffix.size() &&
        Profile::Text::EqualsFolded(YString(name.substr(name.size() - kSuffix.size())), kSuffix))
        return File::YPath(name);
    return File::GetPathMap(1) + ("lib" + name + kSuffix);
}
} // namespace

const std::unique_ptr<YModule>& AllocateModule(const YString& name)
{
    const File::YPath path = LibraryPath(name);
    ZYN_LOG_TYPE(kLogModule, "Looking up module " << path);
    Registry& registry = GetRegistry();
    Thread::YMutex::YLock lock = registry.m_lock.Lock();
    auto found = registry.m_modules.find(path);
    if (found != registry.m_modules.end())
    {
        ZYN_LOG_TYPE(kLogModule, "Found loaded module " << path);
        return found->second.m_module;
    }
    Loaded loaded;
    loaded.m_library.reset(new YLibrary(path));
    const AllocateModuleEntry entry =
        loaded.m_library->GetSymbol<AllocateModuleEntry>("_AllocateModule");
    loaded.m_module.reset(entry());
    // Map nodes do not move, so the returned reference survives later loads.
    found = registry.m_modules.emplace(path, std::move(loaded)).first;
    ZYN_LOG_TYPE(kLogModule, "Loaded module " << path);
    return found->second.m_module;
}

void Deinitialize()
{
    Registry& registry = GetRegistry();
    for (auto& entry : registry.m_modules)
    {
        // The module's code lies in the library: destroy it first.
        entry.second.m_module.reset();
        entry.second.m_library.reset();
    }
    registry.m_modules.clear();
}

} // namespace Module
} // namespace Zyn
