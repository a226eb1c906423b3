#pragma once

#include <vector>

#include "Ostrel/Rules/YRule.h"
#include "Zyn/String/YString.h"
#include "Zyn/Time/YDuration.h"

namespace Pellick
{

// Rule type "process": start,command line or stop,name; no undo.
//  - start: runs the program (output discarded) and waits up to
//    kStartWait for it; a non-zero exit fails the rule with 175, the wait's
//    time-out with 176 (the program runs on), a cancel with 68.
//  - stop: ends every other process of the name, one after the other: TERM,
//    kGracePeriod, KILL. A process still there kKillBound after its KILL, or
//    the name still running after kStopBound (a supervisor respawning it),
//    fails the rule with 175. A zombie counts as gone.
//  - any other word: nothing ("Unknown").
class YProcessRule : public Zyn::Install::YRule
{
public:
    // 5 hours, 30 seconds, 5 seconds, 5 minutes.
    static const Zyn::Time::YDuration kStartWait;
    static const Zyn::Time::YDuration kGracePeriod;
    static const Zyn::Time::YDuration kKillBound;
    static const Zyn::Time::YDuration kStopBound;

    YProcessRule(Zyn::Install::YInstaller* installer, const Zyn::YString& text);
    ~YProcessRule() override;
    Zyn::YString GetDescription() const override;

    // Replaces the four limits above (tests); ResetLimitsForTest puts them
    // back.
    static void SetLimitsForTest(const Zyn::Time::YDuration& startWait,
                                 const Zyn::Time::YDuration& gracePeriod,
                                 const Zyn::Time::YDuration& killBound,
                                 const Zyn::Time::YDuration& stopBound);
    static void ResetLimitsForTest();

protected:
    void ExecuteInternal() override;
    void RollbackInternal() override;
    void FinalizeInternal() override;

private:
    void ParseRule(const std::vector<Zyn::YString>& components);
    void Start();
    void Stop();

    Zyn::YString m_command;
    Zyn::YString m_process;
    Zyn::YString m_program;
    std::vector<Zyn::YString> m_arguments;
};

} // namespace Pellick
