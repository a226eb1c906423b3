#pragma once

#include "Zyn/Signal/YSignal.h"

namespace Zyn
{
namespace Signal
{

// Operating-system events as process-wide signals. They exist for the whole
// process; InitializeOsSignals makes them fire.

// SIGTERM or SIGINT arrived; raised on the "Signal reader" thread.
extern YSignal<void()> ApplicationShutdownEvent;
// SIGHUP arrived; "Signal reader" thread.
extern YSignal<void()> OsSignalHupEvent;
// SIGPIPE arrived (the write that caused it fails with EPIPE); "Signal reader"
// thread.
extern YSignal<void()> OsSignalPipeEvent;
// A network link, address or route changed; "MacOs Signals thread".
extern YSignal<void()> OsNetworkChangeEvent;
// A block device came, went or changed, or the mount table changed; the two
// are raised one after the other on the "MacOs Signals thread".
extern YSignal<void()> OsDeviceAddedOrRemovedEvent;
extern YSignal<void()> OsVolumeAddedOrRemovedEvent;
// The machine changed between mains and battery power (true: on battery);
// "MacOs Signals thread".
extern YSignal<void(bool)> OsBatteryStatusChangeEvent;
// Never raised on this platform: sleep, wake and shut-down notices need a
// session bus that the system does not use.
extern YSignal<void()> OsSystemShutdownEvent;
extern YSignal<void()> OsSystemSuspendEvent;
extern YSignal<void()> OsSystemResumeEvent;
extern YSignal<void(bool&)> OsSystemSuspendQueryEvent;

// Installs the handlers of SIGTERM, SIGINT, SIGHUP and SIGPIPE (none of them
// ends the process any more) and starts both event threads. Raises
// ZYNERR_INVALID_PARAM (58) "OS signals already initialized" when called
// twice, an errno error when a step fails (the steps done stay done until
// DeinitializeOsSignals).
void InitializeOsSignals();
// Gives the four signals back the actions they had before (SIGPIPE stays
// ignored), stops both threads and closes the self-pipe. Raises 58 "OS
// signals aren't initialized" when not initialised, and the error with which
// the reader thread ended, after everything is released.
void DeinitializeOsSignals();
// Start and stop the thread of the platform's device, volume, network and
// power events (called by the two above).
void InitializeMacOsSignals();
void DeinitializeMacOsSignals();
// kill(pid, signal) == 0.
bool SendPidSignal(unsigned int pid, int signal);

} // namespace Signal
} // namespace Zyn
