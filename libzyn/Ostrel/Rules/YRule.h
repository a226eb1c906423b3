#pragma once

#include <atomic>
#include <vector>

#include "Zyn/String/YString.h"

namespace Zyn
{
namespace Install
{

class YInstaller;

enum RULE_STATE : unsigned int
{
    RULE_STATE_NEW = 0,      // constructed or rolled back: its effects are not in place
    RULE_STATE_EXECUTED = 1, // executed; its effects can still be rolled back
    RULE_STATE_FINALIZED = 2 // its work is final
};

// The base of every install rule: one rule line of install.ini. A rule type
// parses m_components in its constructor and supplies the hooks; the
// non-virtual Execute, Rollback and Finalize keep the state and make sure each
// hook runs only where it makes sense.
//
// Every failure of a hook leaves it as a YError: a foreign exception
// (std::bad_alloc, std::system_error ...) is translated here, so that a
// failing execute always starts the processor's roll-back. Roll-back errors
// are logged as CRITICAL and reported to the caller, finalize errors logged
// and dropped.
class YRule
{
public:
    // Keeps the installer (not owned) and cuts the text at every "," into
    // m_components, dropping empty pieces and trimming nothing.
    YRule(YInstaller* installer, const Zyn::YString& text);
    virtual ~YRule();
    YRule(const YRule&) = delete;
    YRule& operator=(const YRule&) = delete;

    // Each component followed by ":" ("copy:a:b:" for "copy,a,b").
    virtual Zyn::YString GetDescription() const;

    // Runs ExecuteInternal; on its normal return the state becomes executed.
    void Execute();
    // In the executed state only: RollbackInternal, then new. False when the
    // roll-back failed (the failure is logged as CRITICAL, never raised).
    bool Rollback();
    // In the executed state only: FinalizeInternal (errors logged), then
    // finalized.
    void Finalize();

    RULE_STATE GetState() const { return static_cast<RULE_STATE>(m_state.load()); }
    const std::vector<Zyn::YString>& GetComponents() const { return m_components; }

    // The text expanded with the installer's macros.
    Zyn::YString ExpandMacros(const Zyn::YString& text) const;

protected:
    // The rule type's work. It leaves nothing half done when it raises.
    virtual void ExecuteInternal() = 0;
    // Undoes what ExecuteInternal did; the default does nothing.
    virtual void RollbackInternal();
    // Makes the work final; the default does nothing.
    virtual void FinalizeInternal();

    YInstaller* m_installer;
    std::vector<Zyn::YString> m_components;
    std::atomic<unsigned int> m_state;
};

} // namespace Install
} // namespace Zyn
