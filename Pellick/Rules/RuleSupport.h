#pragma once

#include <vector>

#include "Ostrel/Core/Error.h"
#include "Ostrel/Rules/YRule.h"
#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/File/YPath.h"
#include "Zyn/String/YString.h"
#include "Zyn/Util/Display.h"

namespace Pellick
{
namespace Detail
{

using Zyn::Install::Detail::kLogCritical;
using Zyn::Install::Detail::kLogZynExc;

// The component expanded with the installer's macros, as a path with "/"
// separators and no trailing separator.
inline Zyn::File::YPath ExpandedPath(const Zyn::Install::YRule& rule, const Zyn::YString& component)
{
    Zyn::File::YPath path(rule.ExpandMacros(component));
    path.Initialize(true);
    return path;
}

// 58 "Invalid component count<n>" under ZYN_EXC.
[[noreturn]] inline void RaiseComponentCount(size_t count, unsigned int line, const char* source)
{
    Zyn::Install::Detail::RaiseCode(
        Zyn::ZYNERR_INVALID_PARAM, kLogZynExc, line, source, "ParseRule",
        "Invalid component count" + Zyn::Util::ConvertToDisplayCount(count));
}

// Removes the directories, deepest first, while empty; what holds entries
// stays. Empties the list.
void RemoveMadeDirectories(std::vector<Zyn::File::YPath>& made);

} // namespace Detail
} // namespace Pellick
