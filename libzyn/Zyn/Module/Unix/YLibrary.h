#pragma once

#include "Zyn/File/YPath.h"
#include "Zyn/String/YString.h"

namespace Zyn
{
namespace Module
{

// One opened dynamic library, closed (dlclose) when the object goes. Never
// copied; one owner.
class YLibrary
{
public:
    // Reuses the library when the process already has it (RTLD_NOLOAD),
    // otherwise loads it with every symbol bound (RTLD_NOW). Failure raises an
    // errno error (log type 510) "dlopen failed <path>" whose info carries the
    // loader's own text.
    explicit YLibrary(const Zyn::File::YPath& path);
    ~YLibrary();
    YLibrary(const YLibrary&) = delete;
    YLibrary& operator=(const YLibrary&) = delete;

    // The exported symbol as the function-pointer type F; a missing name
    // raises an errno error (log type 510) "dlsym failed to lookup <name>"
    // with the loader's text.
    template <typename F>
    F GetSymbol(const Zyn::YString& name) const
    {
        return reinterpret_cast<F>(LookUp(name));
    }

private:
    void* LookUp(const Zyn::YString& name) const;

    void* m_handle;
};

} // namespace Module
} // namespace Zyn
