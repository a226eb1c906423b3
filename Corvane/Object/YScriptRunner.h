#pragma once

#include <vector>

#include <boost/function.hpp>

#include "Zyn/File/YPath.h"
#include "Zyn/String/YString.h"
#include "Zyn/Time/YDuration.h"

namespace Corvane
{
namespace Object
{
// How long a script's process group is given between SIGTERM and SIGKILL.
extern const Zyn::Time::YDuration kScriptKillGrace;
// The folder below the database directory (path id 9) that holds the
// records of the running scripts.
extern const char kScriptRecordDirectory[];
// How long the agent's stop waits, all jobs together, for the commands still
// holding a job: two seconds and a script's grace.
extern const Zyn::Time::YDuration kShutdownWaitForJobs;

// One run of a pre- or post-execute script.
struct ScriptRequest
{
    // "pre-execute" or "post-execute": names the script in errors and logs.
    Zyn::YString word;
    Zyn::File::YPath program{Zyn::YString()};
    std::vector<Zyn::YString> arguments;
    // Zero: no limit.
    Zyn::Time::YDuration timeout;
    // The most output (both streams together) kept; past it the script ends.
    unsigned long long outputCap = 0;
    // Asked about every tenth of a second; true ends the script.
    boost::function<bool()> isCancelled;
    // The directory of the records of running scripts (kept across a kill of
    // the agent); empty: no record.
    Zyn::File::YPath recordDirectory{Zyn::YString()};
    // Lines for the log (leftover processes, records found).
    boost::function<void(const Zyn::YString&)> log;
};

struct ScriptResult
{
    // The exit status (0-255), 0xFFFFFFFF when a signal ended the script.
    unsigned int exitCode = 0;
    // Standard output and standard error, interleaved as written, in lines.
    std::vector<Zyn::YString> output;
    // Processes the script left running in its group, ended after it.
    unsigned int leftovers = 0;
};

// Runs a script from an argument vector in a process group of its own, with
// standard input on /dev/null, default signal dispositions and nothing open
// above descriptor 2. When the script ends, what it left running in its
// group is ended (SIGTERM, SIGKILL after the grace) and logged. A
// cancellation, the time-out or output past the cap end the whole group the
// same way and raise: 514 (cancelled), 176 (timed out), 75 (output). While
// it runs a record of its group lies in the record directory; before a
// script starts, a record left by an agent that is gone has its group ended.
ScriptResult RunScript(const ScriptRequest& request);

// Ends the groups of the records in the directory whose agent is gone (a
// killed agent's scripts) and removes those records; returns how many groups
// had processes left.
unsigned int EndOrphanedScripts(const Zyn::File::YPath& recordDirectory,
                                const boost::function<void(const Zyn::YString&)>& log);
} // namespace Object
} // namespace Corvane
