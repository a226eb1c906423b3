/*
 * Wraps the hooks of a rule type in a small state machine. A new rule becomes executed only when
 * ExecuteInternal returns normally, and Rollback and Finalize act only on an executed rule; in
 * other states they leave it alone. The three share the atomic m_state and turn each
 * std::exception that is not a YError into one, so callers meet a single error type. Execute
 * raises it, while the other two log it.
 */
#include "Ostrel/Rules/YRule.h"

#include "Ostrel/Core/Error.h"
#include "Ostrel/Core/YInstaller.h"
#include "Zyn/Exception/TranslateYError.h"
#include "Zyn/Log/Log.h"

namespace Zyn
{
namespace Install
{
namespace
{
const char* const kSource = "libzyn/Ostrel/Rules/YRule";

Zyn::Exception::YError Translate(const std::exception& e, unsigned int line, const char* function)
{
    return Zyn::Exception::TranslateYError(e, Detail::kLogCritical, line, kSource, function,
                                           Zyn::YString());
}
} // namespace

YRule::YRule(YInstaller* installer, const Zyn::YString& text)
    : m_installer(installer)
    , m_components(text.SectionVector(',', true, true))
    , m_state(RULE_STATE_NEW)
{
}

YRule::~YRule() = default;

Zyn::YString YRule::GetDescription() const
{
    Zyn::YString description;
    for (const auto& component : m_components)
    {
        description += component;
        description += ":";
    }
    return description;
}

void YRule::Execute()
{
    try
    {
        ExecuteInternal();
    }
    catch (const Zyn::Exception::YError&)
    {
        throw;
    }
    catch (const std::exception& e)
    {
        // A foreign failure must roll the run back like any other.
        throw Translate(e, __LINE__, "Execute");
    }
    // A throw skips this line and the state stays new, so a later Rollback never calls
    // RollbackInternal. ExecuteInternal must therefore undo its own partial work before it raises.
    m_state.exchange(RULE_STATE_EXECUTED);
}

bool YRule::Rollback()
{
    if (m_state.load() != RULE_STATE_EXECUTED)
        return true;
    bool rolledBack = true;
    try
    {
        // The inner try only translates; the outer one then logs own and foreign failures in one
        // place.
        try
        {
            RollbackInternal();
        }
        catch (const Zyn::Exception::YError&)
        {
            throw;
        }
        catch (const std::exception& e)
        {
            throw Translate(e, __LINE__, "Rollback");
        }
    }
    catch (const Zyn::Exception::YError& error)
    {
        // The pass goes on with the other rules; what this one left is
        // told where a person looks for it.
        ZYN_LOG(Detail::kLogCritical, Zyn::Log::GetLogPrefix(*this),
                "Roll-back of rule " << GetDescription() << " failed " << error);
        rolledBack = false;
    }
    // The state changes after a failure too, so a second Rollback does not run the hook again.
    m_state.exchange(RULE_STATE_NEW);
    return rolledBack;
}

void YRule::Finalize()
{
    if (m_state.load() != RULE_STATE_EXECUTED)
        return;
    try
    {
        try
        {
            FinalizeInternal();
        }
        catch (const Zyn::Exception::YError&)
        {
            throw;
        }
        catch (const std::exception& e)
        {
            throw Translate(e, __LINE__, "Finalize");
        }
    }
    catch (const Zyn::Exception::YError& error)
    {
        ZYN_LOG(Detail::kLogCritical, Zyn::Log::GetLogPrefix(*this),
                "Error finalizing rule " << error);
    }
    // Reached after a logged failure as well; from here Rollback returns true without undoing
    // anything.
    m_state.exchange(RULE_STATE_FINALIZED);
}

Zyn::YString YRule::ExpandMacros(const Zyn::YString& text) const
{
    return m_installer->ExpandMacros(text);
}

void YRule::RollbackInternal() {}

void YRule::FinalizeInternal() {}

} // namespace Install
} // namespace Zyn
