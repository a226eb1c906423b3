#pragma once

#include <list>
#include <mutex>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "Zyn/Container/YSequenceContainer.h"
#include "Zyn/String/YString.h"
#include "Zyn/Thread/YMutex.h"

namespace Zyn
{
namespace Install
{

class YInstaller;
class YJournal;
class YRule;

// The ordered rules of one installer, run as one transaction: execute every
// rule in order; when one fails, roll back every rule in reverse order and
// raise the failure again; otherwise finalize every rule in order. Reports
// percent values to the progress function and keeps the description of the
// rule in hand for a poller.
class YRuleProcessor
{
public:
    using ProgressFunction = boost::function<void(unsigned int)>;

    YRuleProcessor();
    YRuleProcessor(const YRuleProcessor&) = delete;
    YRuleProcessor& operator=(const YRuleProcessor&) = delete;

    // Runs the execute pass, then the roll-back or the finalize pass. Raises
    // the failing rule's YError after the roll-back; when a rule could not be
    // rolled back, the error's info says that the roll-back was incomplete.
    virtual void ExecuteRules();
    // Logs "Adding rule -> " and the description, appends the rule.
    virtual void AddRule(boost::shared_ptr<YRule> rule);
    // The number of rules, taken under the list lock.
    virtual unsigned int GetRuleCount() const;
    // False after a run whose roll-back left a rule not rolled back.
    bool WasRolledBackWhole() const { return m_rolledBackWhole; }

    // A copy of the description of the rule in hand; empty outside a pass.
    // Never waits for the list lock, which a pass holds throughout.
    Zyn::YString GetCurrentRuleDescription() const
    {
        std::lock_guard<std::mutex> lock(m_descriptionLock);
        return m_currentDescription;
    }

private:
    // The installer's DoInstall stores the progress function of each run.
    friend class YInstaller;

    void SetCurrentDescription(const Zyn::YString& description);
    // Counts a step and reports its percent, when a progress function is set.
    void ReportProgress(unsigned int& step, unsigned int total);

    Zyn::YString m_currentDescription;
    // Guards m_currentDescription alone, held only while it is copied or
    // replaced.
    mutable std::mutex m_descriptionLock;
    Zyn::Thread::YMutex m_mutex;
    ProgressFunction m_progressFunction;
    // The run's journal, set by the installer around a run; may be null.
    YJournal* m_journal = nullptr;
    bool m_rolledBackWhole = true;
    Zyn::Container::YSequenceContainer<boost::shared_ptr<YRule>,
                                       std::list<boost::shared_ptr<YRule>>>
        m_rules;
};

} // namespace Install
} // namespace Zyn
