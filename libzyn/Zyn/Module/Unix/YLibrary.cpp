/*
 * Opens a dynamic library and looks up its symbols by name. The constructor first asks for a
 * library that the process already has and loads it only when that fails. Failures raise with the
 * loader's text, read by a helper that opening and lookup share.
 */
#include "Zyn/Module/Unix/YLibrary.h"

#include <dlfcn.h>

#include <cerrno>

#include "Zyn/File/FileError.h"
#include "Zyn/Log/Log.h"

namespace Zyn
{
namespace Module
{

namespace
{
constexpr unsigned int kLogModule = 4;

// The loader's reason for the last failure, or a note that it gave none.
YString LoaderText()
{
    // dlerror clears the text it returns, so it is called once and the result kept for both uses.
    const char* text = ::dlerror();
    return text != nullptr ? YString(text) : YString("no reason given");
}
} // namespace

YLibrary::YLibrary(const File::YPath& path)
    : m_handle(nullptr)
{
    const char* file = path.AsUnixPath().c_str();
    // Even without loading, a successful dlopen counts one more reference, so the destructor's
    // dlclose balances it and leaves the library open for its other holders.
    m_handle = ::dlopen(file, RTLD_NOW | RTLD_NOLOAD);
    if (m_handle != nullptr)
    {
        ZYN_LOG(kLogModule, Log::GetLogPrefix(*this),
                "Library " << path << " already loaded, re-loaded");
        return;
    }
    ZYN_LOG(kLogModule, Log::GetLogPrefix(*this),
            "Library " << path << " not already loaded, loading now ");
    ::dlerror();
    m_handle = ::dlopen(file, RTLD_NOW);
    if (m_handle == nullptr)
    {
        const int err = errno;
        File::Detail::RaiseErrno(
            err, File::Detail::kLogCritical,
            File::Detail::ErrorSite{"libzyn/Zyn/Module/Unix/YLibrary", "YLibrary", __LINE__},
            "dlopen failed " + path.AsUnixPath() + ": " + LoaderText());
    }
    ZYN_LOG(kLogModule, Log::GetLogPrefix(*this), "Library " << path << " loaded");
}

YLibrary::~YLibrary()
{
    if (m_handle != nullptr)
        ::dlclose(m_handle);
}

void* YLibrary::LookUp(const YString& name) const
{
    ::dlerror();
    void* address = ::dlsym(m_handle, name.c_str());
    // A symbol whose address is null counts as missing too.
    if (address == nullptr)
    {
        const int err = errno;
        File::Detail::RaiseErrno(
            err, File::Detail::kLogCritical,
            File::Detail::ErrorSite{"libzyn/Zyn/Module/Unix/YLibrary", "GetSymbol", __LINE__},
            "dlsym failed to lookup " + name + ": " + LoaderText());
    }
    return address;
}

} // namespace Module
} // namespace Zyn
