#include "Zyn/Module/ModuleId.h"

#include <cstring>

namespace Zyn
{
namespace Module
{
namespace
{
const char* const s_moduleNames[] = {"Zyn",    "Velmor",  "Corvane", "Haskett",
                                     "Wirrow", "Tembrel", "Nestrum", "Gorlen"};

char FoldAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsIgnoringAsciiCase(const YString& text, const char* name)
{
    const std::size_t length = std::strlen(name);
    if (text.size() != length)
        return false;
    for (std::size_t i = 0; i < length; ++i)
        if (FoldAscii(text[i]) != FoldAscii(name[i]))
            return false;
    return true;
}
} // namespace

ModuleId GetModuleIdFromName(const YString& name)
{
    for (unsigned int id = 0; id < sizeof(s_moduleNames) / sizeof(s_moduleNames[0]); ++id)
        if (EqualsIgnoringAsciiCase(name, s_moduleNames[id]))
            return static_cast<ModuleId>(id);
    return MODULE_NONE;
}

YString GetModuleNameFromId(ModuleId id)
{
    return id < sizeof(s_moduleNames) / sizeof(s_moduleNames[0]) ? YString(s_moduleNames[id])
                                                                 : YString();
}
} // namespace Module
} // namespace Zyn
