#pragma once

#include <vector>

#include "Ostrel/Core/Error.h"
#include "Ostrel/Rules/RulePaths.h"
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

// The engine's: a component expanded with the installer's macros, and the
// removal of the directories a rule made.
using Zyn::File::RemoveMadeDirectories;
using Zyn::Install::ExpandedPath;

// 58 "Invalid component count<n>" under ZYN_EXC.
[[noreturn]] inline void RaiseComponentCount(size_t count, unsigned int line, const char* source)
{
    Zyn::Install::Detail::RaiseCode(
        Zyn::ZYNERR_INVALID_PARAM, kLogZynExc, line, source, "ParseRule",
        "Invalid component count" + Zyn::Util::ConvertToDisplayCount(count));
}

} // namespace Detail
} // namespace Pellick
