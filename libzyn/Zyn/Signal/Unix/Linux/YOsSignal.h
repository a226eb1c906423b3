#pragma once

#include <atomic>

#include "Zyn/Thread/YThread.h"

namespace Zyn
{
namespace Signal
{

// The listener of device, volume, network and power events: one thread
// waiting in its event loop on a routing netlink socket (links, IPv4/IPv6
// addresses and routes), a kernel-event netlink socket (block devices and
// power supplies) and the process's mount table (readable with priority when
// a mount comes or goes).
class YOsSignal
{
public:
    // Starts the thread; a source that cannot be opened stays silent.
    YOsSignal();
    // Stops and joins the thread.
    ~YOsSignal();

    YOsSignal(const YOsSignal&) = delete;
    YOsSignal& operator=(const YOsSignal&) = delete;

    // Raises OsBatteryStatusChangeEvent when the power state differs from the
    // one last reported (initially: on mains).
    static void BatteryInfoChanged(void* context);
    static void NetworkChanged();
    static void DiskAddedRemoved();

private:
    void InitializeInternal();
    void DaEventListener();

    std::atomic<bool> m_usingBattery;
    Zyn::Thread::YThread m_thread;
};

} // namespace Signal
} // namespace Zyn
