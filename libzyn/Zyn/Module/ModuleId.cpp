/*
 * Maps module names to ids and back through one table whose index is the id.
 */
#include "Zyn/Module/ModuleId.h"

#include "Zyn/String/Ascii.h"

#include <cstring>

namespace Zyn
{
namespace Module
{
namespace
{
// The order must follow the enum: "Corvane" at index 2 is MODULE_CORVANE. MODULE_NONE, 8, equals
// the table's length, so it yields the empty text.
const char* const s_moduleNames[] = {"Zyn",    "Velmor",  "Corvane", "Haskett",
                                     "Wirrow", "Tembrel", "Nestrum", "Gorlen"};

} // namespace

ModuleId GetModuleIdFromName(const YString& name)
{
    for (unsigned int id = 0; id < sizeof(s_moduleNames) / sizeof(s_moduleNames[0]); ++id)
        if (String::EqualsIgnoringAsciiCase(name, s_moduleNames[id]))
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
