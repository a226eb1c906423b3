#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "Ostrel/Core/YJournal.h"
#include "Ostrel/Core/YRuleProcessor.h"
#include "Zyn/File/YPath.h"
#include "Zyn/Profile/YProfile.h"
#include "Zyn/String/YString.h"
#include "Zyn/Thread/YThread.h"
#include "Zyn/Util/YMacroManager.h"

namespace Zyn
{
namespace Install
{

class YRule;

enum MODE : unsigned int
{
    MODE_INSTALL = 1,
    MODE_REMOVE = 2,
    MODE_UPGRADE = 3,
    MODE_REPAIR = 4,
    MODE_DOWNGRADE = 5
};

// The rule-driven installer. A subclass adds its macros, loads the rules of
// one install.ini section (IterateRules with LoadRule) and calls DoInstall;
// the rules then run as one transaction on "Installer Thread" (see
// YRuleProcessor), while the caller polls IsComplete and may Cancel.
//
// The engine knows one rule type of its own, "file"; a subclass's CreateRule
// handles its types and hands every other one to the engine's.
class YInstaller
{
public:
    using ProgressFunction = YRuleProcessor::ProgressFunction;
    using RuleFunction = boost::function<void(const Zyn::YString&, const Zyn::YString&)>;

    // Takes the processor and adds the macros pathRoot (path id 3 now),
    // osSymbol, binExt and osProc. Raises 58 for a null processor, and the
    // path map's 66 when path id 3 is not set.
    explicit YInstaller(std::unique_ptr<YRuleProcessor> processor);
    // Stops and joins the install thread before the rules go.
    ~YInstaller();
    YInstaller(const YInstaller&) = delete;
    YInstaller& operator=(const YInstaller&) = delete;

    // The text with the installer's own macros expanded.
    virtual Zyn::YString ExpandMacros(const Zyn::YString& text) const;
    // Stores the mode and the progress function and starts the install
    // thread; returns at once. While an install runs it raises 58 and
    // changes neither the mode nor the progress function.
    virtual void DoInstall(MODE mode, ProgressFunction progress);
    // Calls function with (rule type, rule text) for every rule line of the
    // section (found whatever its case; a missing one yields nothing),
    // reading an included section ("section=<name>", the name
    // macro-expanded) in place. A section named again while it is being read
    // (compared without case) is an include cycle: 58 naming the chain,
    // raised before the line that closes it is followed; so is a chain of
    // more than 64 sections open at once.
    virtual void IterateRules(boost::shared_ptr<Zyn::Profile::YProfile> profile,
                              const Zyn::YString& section, RuleFunction function);
    // CreateRule, then AddRule on the processor.
    virtual void LoadRule(const Zyn::YString& type, const Zyn::YString& text);
    // The rule object of the type: "file" is the file rule; any other type
    // raises 58 "Unknown rule <type> <text>".
    virtual boost::shared_ptr<YRule> CreateRule(const Zyn::YString& type, const Zyn::YString& text);
    // The body of the install thread: runs the rules and logs the outcome;
    // a failure is raised again, for the thread to store.
    virtual void InstallThread();

    // Tells the install thread to stop and waits until it has ended. The
    // run's error stays for IsComplete; a later Join raises nothing.
    void Cancel();
    MODE GetMode() const { return static_cast<MODE>(m_mode.load()); }
    // False while the install thread runs; then raises the run's error
    // (except a cancellation), on every call, or returns true.
    bool IsComplete() const;
    // Whether the install thread has been told to stop since it last started.
    bool IsCancelled() const;

    // The journal each later run keeps (a file in a directory root alone
    // can change); empty, the default: none.
    void SetJournalPath(const Zyn::File::YPath& path) { m_journalPath = path; }
    // The journal of the run in hand, for its rules; null when none is kept.
    YJournal* GetRunJournal() const { return m_journal.get(); }
    // Records in the journal (when one is kept) every directory of path that
    // does not exist yet, outermost first, before the caller makes them.
    void RecordMissingDirectories(const Zyn::File::YPath& path);

    YRuleProcessor& GetRuleProcessor() { return *m_processor; }
    const YRuleProcessor& GetRuleProcessor() const { return *m_processor; }
    Zyn::Thread::YThread& GetInstallerThread() { return m_thread; }

    // Opens an install.ini as a private profile. A file that does not exist
    // (or is no regular file) raises 194 BKPERR_FILE_NOT_FOUND: an empty
    // profile would install nothing and report success. Errors of the
    // profile reader (103 when the file stays locked) pass through.
    static boost::shared_ptr<Zyn::Profile::YProfile> OpenRuleFile(const Zyn::File::YPath& file);

protected:
    std::atomic<unsigned int> m_mode;
    Zyn::Util::YMacroManager m_macros;
    Zyn::Thread::YThread m_thread;
    std::unique_ptr<YRuleProcessor> m_processor;
    Zyn::File::YPath m_journalPath{Zyn::YString()};
    // Made and dropped by the install thread.
    std::unique_ptr<YJournal> m_journal;

private:
    // The sections being read by IterateRules, outermost first: the names as
    // written and lower-cased. Used by the loading thread only.
    std::vector<std::pair<Zyn::YString, Zyn::YString>> m_includeChain;
    // Makes DoInstall's check for a running install and the start one step.
    std::mutex m_startLock;
};

} // namespace Install
} // namespace Zyn
