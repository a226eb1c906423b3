/*
 * Runs a list of rules as a transaction and reports how far it has come. ExecuteRules makes one
 * pass that executes, then either a reverse pass that rolls back or a forward pass that finalizes;
 * a step counter shared by the two forward passes drives the percentage. The rule list is guarded
 * by one mutex and the current description by another, so a poller can read the description during
 * a pass.
 */
#include "Ostrel/Core/YRuleProcessor.h"

#include <string>
#include <utility>

#include "Ostrel/Core/Error.h"
#include "Ostrel/Core/YJournal.h"
#include "Ostrel/Rules/YRule.h"
#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/TranslateYError.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/Log/Log.h"

namespace Zyn
{
namespace Install
{
namespace
{
const char* const kSource = "libzyn/Ostrel/Core/YRuleProcessor";

// (step / total) * 100 in double precision, the quotient first, truncated.
unsigned int PercentOf(unsigned int step, unsigned int total)
{
    // With 3 rules the total is 6, and the first step gives 16.67, cut to 16. The order of the
    // operations shows in the result: step 29 of 100 gives 28, because 0.29 * 100 falls just below
    // 29 in binary.
    const double percent = (static_cast<double>(step) / static_cast<double>(total)) * 100.0;
    // Converting a double outside the range of unsigned int is undefined. The test is written
    // negated so that a NaN, for which both comparisons are false, raises too.
    if (!(percent > -1.0 && percent < 4294967296.0))
        Detail::RaiseCode(Zyn::ZYNERR_INVALID_PARAM, Detail::kLogCritical, __LINE__, kSource,
                          "ExecuteRules", "Progress out of range");
    return static_cast<unsigned int>(percent);
}
} // namespace

// The list works with the same mutex that AddRule locks; m_mutex is declared before m_rules and so
// exists when it is handed over.
YRuleProcessor::YRuleProcessor()
    : m_rules(m_mutex)
{
    m_rules.Initialize();
}

void YRuleProcessor::AddRule(boost::shared_ptr<YRule> rule)
{
    auto lock = m_mutex.Lock();
    ZYN_LOG(Detail::kLogCritical, Zyn::Log::GetLogPrefix(*this),
            "Adding rule -> " << rule->GetDescription());
    m_rules.PushBack(std::move(rule));
}

unsigned int YRuleProcessor::GetRuleCount() const
{
    return m_rules.GetSize();
}

void YRuleProcessor::SetCurrentDescription(const Zyn::YString& description)
{
    std::lock_guard<std::mutex> lock(m_descriptionLock);
    m_currentDescription = description;
}

void YRuleProcessor::ReportProgress(unsigned int& step, unsigned int total)
{
    if (m_progressFunction.empty())
        return;
    ++step;
    const unsigned int percent = PercentOf(step, total);
    try
    {
        m_progressFunction(percent);
    }
    catch (const Zyn::Exception::YError&)
    {
        throw;
    }
    catch (const std::exception& e)
    {
        // Whatever the progress function raises fails the run like a rule.
        throw Zyn::Exception::TranslateYError(e, Detail::kLogCritical, __LINE__, kSource,
                                              "ExecuteRules", Zyn::YString());
    }
}

void YRuleProcessor::ExecuteRules()
{
    // Each rule counts twice, once executed and once finalized: with 4 rules the execute pass ends
    // at 50 percent and the finalize pass at 100.
    const unsigned int total = 2 * GetRuleCount();
    unsigned int step = 0;
    m_rolledBackWhole = true;

    try
    {
        m_rules.ForEach([&](const boost::shared_ptr<YRule>& rule) {
            const Zyn::YString description = rule->GetDescription();
            SetCurrentDescription(description);
            ZYN_LOG(Detail::kLogCritical, Zyn::Log::GetLogPrefix(*this),
                    "Executing rule -> " << description);
            try
            {
                rule->Execute();
                ReportProgress(step, total);
            }
            catch (const Zyn::Exception::YError& error)
            {
                ZYN_LOG(Detail::kLogCritical, Zyn::Log::GetLogPrefix(*this),
                        "Failed to execute rule " << description << " " << error);
                throw;
            }
        });
    }
    catch (const Zyn::Exception::YError& error)
    {
        ZYN_LOG(Detail::kLogCritical, Zyn::Log::GetLogPrefix(*this), "Rolling back all rules");
        unsigned int failed = 0;
        // Visits the whole list, rules that were never reached included, so Rollback has to cope
        // with those. A failure is counted and does not stop the pass, so the remaining rules
        // still get their turn.
        m_rules.ForEachReverse([this, &failed](const boost::shared_ptr<YRule>& rule) {
            SetCurrentDescription(rule->GetDescription());
            if (!rule->Rollback())
                ++failed;
        });
        SetCurrentDescription(Zyn::YString());
        if (failed == 0)
            throw;
        m_rolledBackWhole = false;
        // The run's error says that the machine was not put back whole.
        throw Zyn::Exception::MakeYError(
            error.GetType(), error.GetMessageMask(), error.GetOriginalCcode(), __LINE__, kSource,
            "ExecuteRules",
            error.GetInfo() + " (the roll-back was incomplete: " + std::to_string(failed) +
                " rule(s) could not be rolled back; see the CRITICAL lines of the log)");
    }

    // From here on an interrupted run is finished, not undone.
    if (m_journal != nullptr)
        m_journal->RecordFinalizing();
    // Stands after the try block: an error in this pass starts no roll-back, since rules already
    // finalized may have given up their backups.
    m_rules.ForEach([&](const boost::shared_ptr<YRule>& rule) {
        SetCurrentDescription(rule->GetDescription());
        rule->Finalize();
        ReportProgress(step, total);
    });
    SetCurrentDescription(Zyn::YString());
}

} // namespace Install
} // namespace Zyn
