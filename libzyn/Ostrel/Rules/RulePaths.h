#pragma once

#include <vector>

#include "Ostrel/Rules/YRule.h"
#include "Zyn/File/CompoundOperations.h"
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

// The removal of the directories a rule made (CreatePath's list).
using Zyn::File::RemoveMadeDirectories;

} // namespace Install
} // namespace Zyn
