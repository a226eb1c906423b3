#include "Zyn/Exception/StackTrace.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <execinfo.h>

#include "Zyn/Util/Demangle.h"

namespace Zyn
{
namespace Exception
{
namespace
{
const int s_maxFrames = 25;

// A glibc symbol line reads "binary(mangled+0x1f) [0xaddr]": the mangled name
// stands between the first "(" and the "+" after it. Empty when the line has
// none (frames of a binary without exported symbols read "binary(+0x1f)").
std::string CutMangledName(const char* line)
{
    const char* open = std::strchr(line, '(');
    if (open == nullptr)
        return std::string();
    ++open;
    const char* end = std::strpbrk(open, "+)");
    if (end == nullptr)
        return std::string();
    std::string name(open, end);
    const std::string::size_type first = name.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return std::string();
    const std::string::size_type last = name.find_last_not_of(" \t\r\n");
    return name.substr(first, last - first + 1);
}
} // namespace

YString FormatStackSymbols(const char* const* symbols, int count)
{
    std::string text;
    for (int i = 1; i < count; ++i)
    {
        const char* line = symbols[i] != nullptr ? symbols[i] : "";
        const std::string mangled = CutMangledName(line);
        text += '[';
        text += std::to_string(i);
        text += "] ";
        const std::string demangled = Util::Demangle(mangled.c_str());
        text += demangled.empty() ? std::string(line) : demangled;
        text += '\n';
    }
    return YString(std::move(text));
}

YString GetCurrentStackTrace()
{
    void* frames[s_maxFrames];
    const int count = backtrace(frames, s_maxFrames);
    char** symbols = backtrace_symbols(frames, count);
    if (symbols == nullptr)
        return YString();
    YString text;
    try
    {
        text = FormatStackSymbols(symbols, count);
    }
    catch (...)
    {
        std::free(symbols);
        throw;
    }
    std::free(symbols);
    return text;
}
} // namespace Exception
} // namespace Zyn
