/*
 * Runs a program to its end or stops the running processes of a given name. Parsing expands the
 * macros and, for a start, splits the command line; executing then hands over to Start or Stop.
 * Both take their time limits from one set shared by the whole process, which tests can replace.
 * Stop deals with one process at a time and looks the name up again after each, until none is
 * found.
 */
#include "Pellick/Rules/YProcessRule.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Pellick/Rules/RuleSupport.h"
#include "Zyn/Environment/CommandLine.h"
#include "Zyn/Environment/Unix/Environment.h"
#include "Zyn/Environment/Unix/Linux/Environment.h"
#include "Zyn/Environment/Unix/Linux/ProcessTable.h"
#include "Zyn/Environment/Unix/YProcess.h"
#include "Zyn/Log/Log.h"
#include "Zyn/Thread/Thread.h"

namespace Pellick
{
namespace
{
const char* const kSource = "Pellick/Rules/YProcessRule";
// Nanoseconds in a second. The ull matters: five hours come to 18,000,000,000,000, far beyond 32
// bits.
constexpr unsigned long long kSecond = 1000000000ull;

// The limits in force, in nanoseconds. Each is atomic, so a rule on another thread can read it
// while it is being replaced, but the four are not changed together as one set.
struct Limits
{
    std::atomic<unsigned long long> startWait{5ull * 3600 * kSecond};
    std::atomic<unsigned long long> grace{30 * kSecond};
    std::atomic<unsigned long long> killBound{5 * kSecond};
    std::atomic<unsigned long long> stopBound{300 * kSecond};
};

// A local static is built on first use, so the limits are ready whatever the order in which other
// static objects are initialised.
Limits& CurrentLimits()
{
    static Limits limits;
    return limits;
}

[[noreturn]] void RaiseFailure(unsigned int line, const Zyn::YString& text)
{
    Zyn::Install::Detail::RaiseCode(Zyn::ZYNERR_PROCESS_FAILURE, Detail::kLogCritical, line,
                                    kSource, "ExecuteInternal", text);
}
} // namespace

// These repeat the defaults in Limits and must be kept equal to them: ResetLimitsForTest copies
// these values, so a difference would change the behaviour after a reset.
const Zyn::Time::YDuration YProcessRule::kStartWait(5ull * 3600 * kSecond);
const Zyn::Time::YDuration YProcessRule::kGracePeriod(30 * kSecond);
const Zyn::Time::YDuration YProcessRule::kKillBound(5 * kSecond);
const Zyn::Time::YDuration YProcessRule::kStopBound(300 * kSecond);

void YProcessRule::SetLimitsForTest(const Zyn::Time::YDuration& startWait,
                                    const Zyn::Time::YDuration& gracePeriod,
                                    const Zyn::Time::YDuration& killBound,
                                    const Zyn::Time::YDuration& stopBound)
{
    CurrentLimits().startWait = startWait.AsNanoseconds();
    CurrentLimits().grace = gracePeriod.AsNanoseconds();
    CurrentLimits().killBound = killBound.AsNanoseconds();
    CurrentLimits().stopBound = stopBound.AsNanoseconds();
}

void YProcessRule::ResetLimitsForTest()
{
    SetLimitsForTest(kStartWait, kGracePeriod, kKillBound, kStopBound);
}

YProcessRule::YProcessRule(Zyn::Install::YInstaller* installer, const Zyn::YString& text)
    : YRule(installer, text)
{
    ParseRule(m_components);
}

YProcessRule::~YProcessRule() = default;

void YProcessRule::ParseRule(const std::vector<Zyn::YString>& components)
{
    // Two is a minimum here, not an exact count; components after the second are not read below.
    if (components.size() < 2)
        Detail::RaiseComponentCount(components.size(), __LINE__, kSource);
    m_command = components[0];
    m_process = ExpandMacros(components[1]);
    if (m_command == "start")
    {
        // Split after expansion, so the text a macro brings in takes part in the splitting.
        auto parsed = Zyn::Environment::ParseCommandLine(m_process);
        m_program = parsed.first;
        m_arguments = std::move(parsed.second);
    }
}

Zyn::YString YProcessRule::GetDescription() const
{
    if (m_command == "stop")
        return "Stop " + m_process;
    if (m_command == "start")
        return "Start " + m_process;
    return "Unknown";
}

void YProcessRule::ExecuteInternal()
{
    if (m_command == "stop")
        Stop();
    else if (m_command == "start")
        Start();
}

void YProcessRule::Start()
{
    Zyn::Environment::YProcess::Param param(Zyn::File::YPath(m_program), m_arguments, false, false,
                                            false);
    param.SetOutput(Zyn::Environment::YProcess::OutputNull, Zyn::File::YPath(Zyn::YString()));
    Zyn::Environment::YProcess process(param);
    process.Start();
    // The limit is read once, when the wait begins; replacing it later does not affect a program
    // already being waited for.
    const unsigned int code = process.Wait(Zyn::Time::YDuration(CurrentLimits().startWait.load()));
    if (code != 0)
        RaiseFailure(__LINE__, "Process '" + m_process +
                                   "' returned non-zero exit code: " + std::to_string(code));
}

void YProcessRule::Stop()
{
    using Clock = std::chrono::steady_clock;
    // The bounds for the loop are read once, and measured on a steady clock so that setting the
    // system time neither shortens nor stretches them.
    const auto stopBound = std::chrono::nanoseconds(CurrentLimits().stopBound.load());
    const auto killBound = std::chrono::nanoseconds(CurrentLimits().killBound.load());
    const Zyn::Time::YDuration grace(CurrentLimits().grace.load());
    const auto start = Clock::now();
    for (;;)
    {
        unsigned int pid = 0;
        try
        {
            pid = Zyn::Environment::FindProcessByName(m_process, false);
        }
        catch (const std::exception&)
        {
            // The loop's only successful way out: the lookup throws when it has no process to
            // give. A name that was not running to begin with therefore succeeds at once.
            return;
        }
        // Tested after the lookup, so a name that is gone succeeds however late it is. The bound
        // is not tested while one process is being ended: with the defaults, one found at 299
        // seconds can take 30 of grace and 5 after the KILL, ending near 334.
        if (Clock::now() - start >= stopBound)
            RaiseFailure(__LINE__, "Processes named '" + m_process + "' still run after " +
                                       std::to_string(CurrentLimits().stopBound.load() / kSecond) +
                                       " seconds");
        ZYN_LOG(Detail::kLogCritical, Zyn::Log::GetLogPrefix(*this),
                "Stopping process " << pid << " " << m_process);
        try
        {
            Zyn::Environment::TerminateProcess(pid, grace);
        }
        catch (const Zyn::Exception::YError& error)
        {
            // Only a cancel leaves the rule from here. After other errors the wait below decides,
            // by whether the process is really gone.
            if (error.GetCcode() == Zyn::ZYNERR_OPERATOR_CANCEL)
                throw;
        }
        // TerminateProcess returns right after a KILL: the process gets a
        // bounded time to go.
        const auto killed = Clock::now();
        // Looks every 10 milliseconds, so about 500 times in the default 5 seconds. Without this
        // wait the next lookup could return the same dying process again.
        while (!Zyn::Environment::Detail::IsProcessGone(static_cast<pid_t>(pid)))
        {
            if (Clock::now() - killed >= killBound)
                RaiseFailure(__LINE__, "Process " + std::to_string(pid) + " '" + m_process +
                                           "' survived SIGKILL");
            Zyn::Thread::TerminateCheck();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

void YProcessRule::RollbackInternal() {}

void YProcessRule::FinalizeInternal() {}

} // namespace Pellick
