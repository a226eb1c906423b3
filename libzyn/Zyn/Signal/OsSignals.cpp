/*
 * Defines the event signals common to the platforms and holds the one YOsSignal that raises the
 * device, volume, network and battery ones. Dropping that object stops and joins its thread.
 */
#include "Zyn/Signal/OsSignals.h"

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "Zyn/Signal/Unix/Linux/YOsSignal.h"

namespace Zyn
{
namespace Signal
{

YSignal<void()> ApplicationShutdownEvent;
YSignal<void()> OsNetworkChangeEvent;
YSignal<void()> OsDeviceAddedOrRemovedEvent;
YSignal<void()> OsVolumeAddedOrRemovedEvent;
YSignal<void(bool)> OsBatteryStatusChangeEvent;
YSignal<void()> OsSystemShutdownEvent;
YSignal<void()> OsSystemSuspendEvent;
YSignal<void()> OsSystemResumeEvent;
YSignal<void(bool&)> OsSystemSuspendQueryEvent;

namespace
{
boost::shared_ptr<YOsSignal> g_osSignal;
}

void InitializeMacOsSignals()
{
    // The old listener goes first: plain assignment would start the new thread before the old one
    // had stopped, and both would report the same change.
    g_osSignal.reset();
    g_osSignal = boost::make_shared<YOsSignal>();
}

void DeinitializeMacOsSignals()
{
    g_osSignal.reset();
}

} // namespace Signal
} // namespace Zyn
