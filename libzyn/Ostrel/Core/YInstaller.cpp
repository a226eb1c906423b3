/*
 * Turns the lines of a rule file into rule objects and runs them on a background thread.
 * IterateRules flattens a section and its includes into single lines, LoadRule makes each one a
 * rule in the processor's list, and DoInstall starts the thread whose body, InstallThread, hands
 * over to the processor. The run's journal belongs to that thread, which lends it to the processor
 * and the rules until the run ends. Macros must be in place before rules are loaded, since include
 * names and rule paths are expanded then.
 */
#include "Ostrel/Core/YInstaller.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <utility>

#include <boost/make_shared.hpp>

#include "Ostrel/Core/Error.h"
#include "Ostrel/Rules/YFileRule.h"
#include "Ostrel/Rules/YRule.h"
#include "Ui/Gantrel/bkperr.h"
#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/ZynFoundation/boostapi.h"
#include "Zyn/File/PathMap.h"
#include "Zyn/Log/Log.h"
#include "Zyn/Match/AnyDescriptor.h"
#include "Zyn/Profile/SharedProfiles.h"

namespace Zyn
{
namespace Install
{
namespace
{
const char* const kSource = "libzyn/Ostrel/Core/YInstaller";
// Sections open at once while includes are read: far more than any rule file
// needs, and far less than the stack holds.
constexpr size_t kMaxIncludeDepth = 64;

// Folds A to Z alone, whatever the locale: "Main" becomes "main", while bytes outside that range
// stay as they are.
Zyn::YString ToLowerAscii(const Zyn::YString& text)
{
    Zyn::YString lower(text);
    for (char& c : lower)
    {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}
} // namespace

// The thread object only receives its body here; nothing runs until DoInstall calls Start, so the
// null check below comes in time although m_thread is initialized first.
YInstaller::YInstaller(std::unique_ptr<YRuleProcessor> processor)
    : m_mode(0)
    , m_thread("Installer Thread", [this] { InstallThread(); })
    , m_processor(std::move(processor))
{
    if (!m_processor)
        Detail::RaiseCode(Zyn::ZYNERR_INVALID_PARAM, Detail::kLogCritical, __LINE__, kSource,
                          "YInstaller", "The installer needs a rule processor");
    m_macros.Add("pathRoot", Zyn::File::GetPathMap(3));
    m_macros.Add("osSymbol", Zyn::YString("mac"));
    m_macros.Add("binExt", Zyn::YString());
    m_macros.Add("osProc", Zyn::YString("x86_64"));
}

YInstaller::~YInstaller()
{
    // The rules point back at this object: their thread must be gone before
    // anything of it is released.
    m_thread.Stop(true);
}

Zyn::YString YInstaller::ExpandMacros(const Zyn::YString& text) const
{
    return m_macros.Expand(text);
}

void YInstaller::DoInstall(MODE mode, ProgressFunction progress)
{
    std::lock_guard<std::mutex> lock(m_startLock);
    // A running install must not see its mode or progress function replaced
    // while it may call it.
    if (m_thread.IsActive())
        Detail::RaiseCode(Zyn::ZYNERR_INVALID_PARAM, Detail::kLogCritical, __LINE__, kSource,
                          "DoInstall", "An install is running already");
    // Both are stored before Start, so the new thread finds them in place from its first rule on.
    m_mode.store(mode);
    m_processor->m_progressFunction = std::move(progress);
    m_thread.Start();
}

void YInstaller::IterateRules(boost::shared_ptr<Zyn::Profile::YProfile> profile,
                              const Zyn::YString& section, RuleFunction function)
{
    if (!profile)
        Detail::RaiseCode(Zyn::ZYNERR_INVALID_PARAM, Detail::kLogCritical, __LINE__, kSource,
                          "IterateRules", "No rule file is loaded");

    const Zyn::YString lower = ToLowerAscii(section);
    // With 64 sections open, the 65th raises here, before any of its keys are read.
    if (m_includeChain.size() >= kMaxIncludeDepth)
    {
        Zyn::YString chain;
        for (const auto& name : m_includeChain)
            chain += name.first + " -> ";
        chain += section;
        Detail::RaiseCode(Zyn::ZYNERR_INVALID_PARAM, Detail::kLogCritical, __LINE__, kSource,
                          "IterateRules",
                          "Includes nested deeper than " + std::to_string(kMaxIncludeDepth) +
                              " in the rule file: " + chain);
    }
    // Only sections still open count, so two neighbouring sections may include the same one. If A
    // includes B and B includes "a", the chain holds (A, a) and (B, b); "a" matches the first
    // entry and the error names "A -> B -> a".
    for (const auto& open : m_includeChain)
    {
        if (open.second != lower)
            continue;
        Zyn::YString chain;
        for (const auto& name : m_includeChain)
            chain += name.first + " -> ";
        chain += section;
        Detail::RaiseCode(Zyn::ZYNERR_INVALID_PARAM, Detail::kLogCritical, __LINE__, kSource,
                          "IterateRules", "Include cycle in the rule file: " + chain);
    }

    // The lines are taken first, so that an included section is read while
    // the profile is not in the middle of an enumeration.
    std::vector<std::pair<Zyn::YString, Zyn::YString>> lines;
    profile->EnumKeys(
        section,
        [&lines](const Zyn::YString& key, const Zyn::YString& value) {
            lines.emplace_back(key, value);
            return true;
        },
        Zyn::Match::AnyDescriptor());

    // Pushed only after the keys were read, so an error there leaves the chain as it was. popChain
    // takes the entry off on every way out, a raised error included; one left behind would make
    // the next reading of this section look like a cycle.
    m_includeChain.emplace_back(section, lower);
    struct PopChain
    {
        std::vector<std::pair<Zyn::YString, Zyn::YString>>& chain;
        ~PopChain() { chain.pop_back(); }
    } popChain{m_includeChain};

    // Includes are followed depth first: the lines x, section=Common, y yield x, then the rules of
    // Common, then y. Rule text is passed on as written; only section names are expanded here.
    for (const auto& line : lines)
    {
        if (line.first == "section")
        {
            IterateRules(profile, ExpandMacros(line.second), function);
            continue;
        }
        Zyn::Exception::RequireFunction(function);
        function(line.first, line.second);
    }
}

void YInstaller::LoadRule(const Zyn::YString& type, const Zyn::YString& text)
{
    m_processor->AddRule(CreateRule(type, text));
}

boost::shared_ptr<YRule> YInstaller::CreateRule(const Zyn::YString& type, const Zyn::YString& text)
{
    // The constructor parses the text, so a malformed file rule raises while it is being loaded,
    // before it can join the processor's list.
    if (type == "file")
        return boost::make_shared<YFileRule>(this, text);
    Detail::RaiseCode(Zyn::ZYNERR_INVALID_PARAM, Detail::kLogCritical, __LINE__, kSource,
                      "CreateRule", "Unknown rule " + type + " " + text);
}

void YInstaller::RecordMissingDirectories(const Zyn::File::YPath& path)
{
    if (!m_journal)
        return;
    std::vector<Zyn::File::YPath> missing;
    struct stat status;
    // Climbs until something exists. For /a/b/c where only /a exists, missing becomes c, b and is
    // recorded as b, c: recovery undoes the last entry first and so removes c before b, which has
    // to be empty by then.
    for (Zyn::File::YPath at = path;
         !at.IsEmpty() && at.AsUnixPath() != "/" && ::lstat(at.AsUnixPath().c_str(), &status) != 0;
         at = at.GetParent())
        missing.push_back(at);
    for (auto directory = missing.rbegin(); directory != missing.rend(); ++directory)
        m_journal->RecordMade(*directory);
}

void YInstaller::InstallThread()
{
    ZYN_LOG(Detail::kLogCritical, Zyn::Log::GetLogPrefix(*this), "Installer starting");
    m_journal.reset();
    if (!m_journalPath.IsEmpty())
        m_journal = std::make_unique<YJournal>(m_journalPath);
    m_processor->m_journal = m_journal.get();
    // The journal goes once the run ended whole: finalized, or rolled back
    // without a failure.
    struct EndJournal
    {
        YInstaller& installer;
        ~EndJournal()
        {
            installer.m_processor->m_journal = nullptr;
            // The flag is also true after a run that succeeded, as ExecuteRules sets it at its
            // start. After an incomplete roll-back the file stays, and the next run can recover
            // from it.
            if (installer.m_journal && installer.m_processor->WasRolledBackWhole())
                installer.m_journal->Complete();
            installer.m_journal.reset();
        }
    } endJournal{*this};
    try
    {
        m_processor->ExecuteRules();
    }
    catch (const Zyn::Exception::YError& error)
    {
        ZYN_LOG(Detail::kLogCritical, Zyn::Log::GetLogPrefix(*this), "Install failed " << error);
        throw;
    }
    catch (const std::exception& e)
    {
        Zyn::Exception::YError error = Zyn::Exception::TranslateYError(
            e, Detail::kLogCritical, __LINE__, kSource, "InstallThread", Zyn::YString());
        ZYN_LOG(Detail::kLogCritical, Zyn::Log::GetLogPrefix(*this), "Install failed " << error);
        throw error;
    }
    ZYN_LOG(Detail::kLogCritical, Zyn::Log::GetLogPrefix(*this),
            "Installer completed without error");
}

// The wait covers a roll-back as well, since ExecuteRules performs it on the same thread; the call
// can therefore take as long as undoing the rules does.
void YInstaller::Cancel()
{
    m_thread.Stop(true);
}

bool YInstaller::IsComplete() const
{
    if (m_thread.IsActive())
        return false;
    m_thread.CheckRunError();
    return true;
}

bool YInstaller::IsCancelled() const
{
    return m_thread.IsTerminated();
}

boost::shared_ptr<Zyn::Profile::YProfile> YInstaller::OpenRuleFile(const Zyn::File::YPath& file)
{
    struct stat status;
    // Follows links, so a link to a regular file is accepted.
    if (::stat(file.AsUnixPath().c_str(), &status) != 0)
    {
        const int err = errno;
        Detail::RaiseCode(BKPERR_FILE_NOT_FOUND, Detail::kLogInsExc, __LINE__, kSource,
                          "OpenRuleFile",
                          "Cannot read the rule file " + Zyn::YString(file.AsUnixPath().c_str()) +
                              ": " + std::strerror(err));
    }
    if (!S_ISREG(status.st_mode))
        Detail::RaiseCode(
            BKPERR_FILE_NOT_FOUND, Detail::kLogInsExc, __LINE__, kSource, "OpenRuleFile",
            "The rule file " + Zyn::YString(file.AsUnixPath().c_str()) + " is no regular file");
    return Zyn::Profile::Open(file);
}

} // namespace Install
} // namespace Zyn
