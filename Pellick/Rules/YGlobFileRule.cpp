/*
 * Deletes the entries of one directory that match a glob pattern. Parsing builds the matcher and
 * refuses a directory too close to the root or an empty pattern, and executing repeats these
 * checks before it touches the disk. The deletion happens during execution with no copy kept, so
 * roll-back and finalize have nothing to do. Trouble with a single entry is logged and does not
 * fail the rule.
 */
#include "Pellick/Rules/YGlobFileRule.h"

#include "Ostrel/Core/TrustedPath.h"
#include <sys/stat.h>

#include <boost/make_shared.hpp>

#include "Pellick/Rules/RuleSupport.h"
#include "Zyn/File/Attributes.h"
#include "Zyn/File/Enumerate.h"
#include "Zyn/File/Primitives.h"
#include "Zyn/Log/Log.h"

namespace Pellick
{
namespace
{
const char* const kSource = "Pellick/Rules/YGlobFileRule";

// Takes the caller's line and function name, so that the error points at the check that failed and
// not at this helper.
[[noreturn]] void Refuse(unsigned int line, const char* function, const Zyn::YString& text)
{
    Zyn::Install::Detail::RaiseCode(Zyn::ZYNERR_INVALID_PARAM, Detail::kLogCritical, line, kSource,
                                    function, text);
}
} // namespace

YGlobFileRule::YGlobFileRule(Zyn::Install::YInstaller* installer, const Zyn::YString& text)
    : YRule(installer, text)
    , m_directory(Zyn::YString())
{
    ParseRule(m_components);
}

YGlobFileRule::~YGlobFileRule() = default;

// Keeps a mistyped or badly expanded path from aiming the deletion at the root or just below it.
// Empty text, "/" and a path with nothing left after its volume are refused first; then the
// components are counted, so one is refused and two pass.
bool YGlobFileRule::IsDirectoryInvalid() const
{
    const Zyn::YString& text = m_directory.AsUnixPath();
    if (text.empty() || text == "/")
        return true;
    if (Zyn::File::YPath::RemoveVolumeFromPath(m_directory.AsUnixPath(true)).empty())
        return true;
    m_directory.PopulateComponents();
    return m_directory.GetComponents().size() < 2;
}

Zyn::YString YGlobFileRule::Pattern() const
{
    // Without a descriptor the result is an empty string, which the callers' emptiness checks
    // treat as an invalid pattern.
    return m_glob ? m_glob->GetPattern() : Zyn::YString();
}

void YGlobFileRule::ParseRule(const std::vector<Zyn::YString>& components)
{
    if (components.size() != 3)
        Detail::RaiseComponentCount(components.size(), __LINE__, kSource);
    // Here "deferdelete" defers nothing: both words delete when the rule executes.
    m_command = components[0] == "deferdelete" ? Zyn::YString("delete") : components[0];
    // The pattern is used as written, with no macros expanded, unlike the directory on the next
    // line.
    m_glob = boost::make_shared<Zyn::Match::GlobDescriptor>(components[1], false);
    m_directory = Detail::ExpandedPath(*this, components[2]);
    if (IsDirectoryInvalid())
        Refuse(__LINE__, "ParseRule",
               "Directory seems invalid: " + components[2] + " : " + m_directory.AsUnixPath());
    if (Pattern().empty())
        Refuse(__LINE__, "ParseRule", "Glob pattern is invalid: " + components[1]);
    ZYN_LOG(Detail::kLogCritical, Zyn::Log::GetLogPrefix(*this),
            "Parsed target glob " << m_directory << " (" << Pattern() << ")");
}

Zyn::YString YGlobFileRule::GetDescription() const
{
    if (m_command == "delete")
        return "Delete " + m_directory.AsUnixPath() + " (" + Pattern() + ")";
    return "Unknown";
}

void YGlobFileRule::ExecuteInternal()
{
    // These three checks come before the command is looked at, so a rule with an unknown command
    // must pass them as well.
    if (!m_glob)
        Refuse(__LINE__, "ExecuteInternal", "Glob descriptor not set");
    if (IsDirectoryInvalid())
        Refuse(__LINE__, "ExecuteInternal", "Directory seems invalid: " + m_directory.AsUnixPath());
    if (Pattern().empty())
        Refuse(__LINE__, "ExecuteInternal", "Glob pattern is invalid");
    if (m_command != "delete")
        return;
    Zyn::Install::RequireTrustedPath(m_directory, true);
    ZYN_LOG(Detail::kLogCritical, Zyn::Log::GetLogPrefix(*this),
            "Delete glob rule for target " << m_directory << " (" << Pattern() << ")");
    ZYN_LOG(Detail::kLogCritical, Zyn::Log::GetLogPrefix(*this),
            "Executing delete of glob " << m_directory << " (" << Pattern() << ")");
    // A directory that is not there has nothing to delete, which counts as success.
    if (!Zyn::File::DoesFileExist(m_directory))
        return;
    Zyn::File::Enumerate(
        m_directory, *m_glob, false,
        [this](const Zyn::File::DirEntry& entry) {
            struct stat status;
            // With lstat a link to a directory does not count as a directory, so it is deleted
            // like a file. If lstat itself fails, the entry goes on to DeleteFile, whose error is
            // caught and logged below.
            if (::lstat(entry.path.AsUnixPath().c_str(), &status) == 0 && S_ISDIR(status.st_mode))
            {
                ZYN_LOG(Detail::kLogCritical, Zyn::Log::GetLogPrefix(*this),
                        "Skipping delete of " << entry.path
                                              << " glob directory deletion not allowed");
                return true;
            }
            ZYN_LOG(Detail::kLogCritical, Zyn::Log::GetLogPrefix(*this),
                    "Deleting: " << entry.path);
            // Caught for each entry: if a, b and c match and b cannot be deleted, a and c still
            // go, whichever is listed first.
            try
            {
                Zyn::File::DeleteFile(entry.path);
            }
            catch (const Zyn::Exception::YError& error)
            {
                // What survives must not depend on the listing's order.
                ZYN_LOG(Detail::kLogCritical, Zyn::Log::GetLogPrefix(*this),
                        "Delete of " << entry.path << " failed " << error);
            }
            return true;
        },
        Zyn::File::ErrorFunction());
}

// The deleted entries were not saved anywhere, so they cannot be put back.
void YGlobFileRule::RollbackInternal() {}

void YGlobFileRule::FinalizeInternal() {}

} // namespace Pellick
