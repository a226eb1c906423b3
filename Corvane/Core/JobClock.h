#pragma once

#include "Zyn/String/YString.h"
#include "Zyn/Time/YPrecise.h"

namespace Corvane
{
namespace Jobs
{
// The two clocks the jobs read together: the time of day in whole seconds
// since 1970-01-01 UTC (shown in replies, dumps and log lines) and the
// monotonic clock (idle times are measured on it, so setting the system
// clock changes no time-out).
struct JobClockReading
{
    unsigned long long wallSeconds;
    Zyn::Time::YPrecise monotonic;
};

typedef JobClockReading (*JobClockFunction)();

// Both clocks now, through the test hook when one is set.
JobClockReading ReadJobClock();

// For tests: every later ReadJobClock calls function; nullptr restores the
// system clocks. Set while no job code runs.
void SetJobClockForTests(JobClockFunction function);

// Backup session times strictly increase per client id (and so per object,
// whose agent database the client id names): the next one is the later of
// now and the last one handed out or noted for the client, plus one. A
// backup tells its own records from its predecessors' by this time alone.
unsigned long long NextBackupSessionTime(const Zyn::YString& clientId, unsigned long long now);
// Notes a session time found in one of the client's agent databases (given
// by an agent before a restart): later backups get a later one.
void NoteBackupSessionTime(const Zyn::YString& clientId, unsigned long long seen);
} // namespace Jobs
} // namespace Corvane
