/*
 * Keeps one process-wide table of base directories by number and offers three of them as macros.
 * Lookups of an unset number fall back to the root entry. The macros capture a number rather than
 * a path, so each expansion goes through the same lookup and sees a directory set after start-up.
 */
#include "Zyn/File/PathMap.h"

#include "Zyn/Container/YMap.h"
#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/File/Attributes.h"
#include "Zyn/File/FileError.h"
#include "Zyn/Profile/SharedProfiles.h"
#include "Zyn/Util/YMacroManager.h"

namespace Zyn
{
namespace File
{

namespace
{

constexpr unsigned int kRootId = 3;
constexpr unsigned int kConfigId = 6;

Zyn::Container::YMap<unsigned int, YPath> g_pathMap;

Zyn::YString MacroFor(unsigned int id)
{
    return GetPathMap(id).AsUnixPath();
}

} // namespace

bool IsPathMapSet(unsigned int id)
{
    return g_pathMap.Exists(id);
}

void SetPathMap(unsigned int id, const YPath& path)
{
    // A new configuration directory: the system profile is read afresh from it.
    if (id == kConfigId)
        Zyn::Profile::ClearShared();
    g_pathMap.Insert(id, NormalizePathCase(path));
}

YPath GetPathMap(unsigned int id)
{
    {
        const auto& map = g_pathMap;
        const auto found = map.Find(id);
        if (found != map.End())
            return found->second;
    }
    // The fallback recurses at most once. With 9 and 3 both unset, the call for 9 asks for 3,
    // which fails this test and raises, so the message names id 3 and not 9.
    if (id != kRootId)
        return GetPathMap(kRootId);
    Detail::RaiseCode(ZYNERR_NOT_FOUND, Detail::kLogZynExc,
                      Detail::ErrorSite{"libzyn/Zyn/File/PathMap", "GetPathMap", __LINE__},
                      "No path map for path id " + Zyn::YString(std::to_string(id)));
}

void Initialize()
{
    Zyn::Util::RegisterMacro("lc_database", [](const Zyn::YString&) { return MacroFor(9); });
    Zyn::Util::RegisterMacro("lc_root", [](const Zyn::YString&) { return MacroFor(kRootId); });
    Zyn::Util::RegisterMacro("lc_user_home", [](const Zyn::YString&) { return MacroFor(10); });
}

} // namespace File
} // namespace Zyn
