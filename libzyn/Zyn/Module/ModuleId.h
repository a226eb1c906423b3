#pragma once

#include "Zyn/String/YString.h"

namespace Zyn
{
// A row of the module table; also the category (bits 24 to 26) of log-type ids.
enum ModuleId : unsigned int
{
    MODULE_ZYN = 0, // the framework
    MODULE_VELMOR = 1,
    MODULE_CORVANE = 2, // the agent core
    MODULE_HASKETT = 3,
    MODULE_WIRROW = 4,
    MODULE_TEMBREL = 5,
    MODULE_NESTRUM = 6,
    MODULE_GORLEN = 7,
    MODULE_NONE = 8 // the name is no module name
};

namespace Module
{
// The module whose table name equals the whole of name, ignoring ASCII case
// (no trimming); MODULE_NONE when none does. Never throws.
ModuleId GetModuleIdFromName(const YString& name);
// The table name of id, or the empty text. Never throws.
YString GetModuleNameFromId(ModuleId id);
} // namespace Module
} // namespace Zyn
