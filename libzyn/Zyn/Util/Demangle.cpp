/*
 * Turns a mangled C++ name into its readable form through the C++ ABI runtime, with the empty text
 * for a null, empty or undecodable name.
 */
#include "Zyn/Util/Demangle.h"

#include <cstdlib>
#include <memory>

#include <cxxabi.h>

namespace Zyn
{
namespace Util
{
std::string Demangle(const char* mangled)
{
    if (mangled == nullptr || *mangled == '\0')
        return std::string();
    int status = -1;
    // The runtime allocates this text with malloc, so it must be released with free, not delete.
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
    if (status != 0 || !demangled)
        return std::string();
    return std::string(demangled.get());
}
} // namespace Util
} // namespace Zyn
