#pragma once

#include <vector>

#include "Ostrel/Rules/YRule.h"
#include "Zyn/File/YPath.h"
#include "Zyn/String/YString.h"

namespace Zyn
{
namespace Install
{

// The rule text's component expanded with the installer's macros, as a path
// with "/" separators and no trailing separator.
inline Zyn::File::YPath ExpandedPath(const YRule& rule, const Zyn::YString& component)
{
    Zyn::File::YPath path(rule.ExpandMacros(component));
    path.Initialize(true);
    return path;
}

// Removes the directories a rule made, deepest (last) first, while empty;
// what holds entries stays. Empties the list.
void RemoveMadeDirectories(std::vector<Zyn::File::YPath>& made);

} // namespace Install
} // namespace Zyn
