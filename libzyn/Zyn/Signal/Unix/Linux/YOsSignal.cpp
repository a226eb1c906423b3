/*
 * Watches the kernel for network, device, power and mount changes and turns them into the
 * process-wide events. The constructor starts a thread that runs DaEventListener, which opens the
 * sources, registers a callback for each with the thread's event loop and stays in that loop until
 * stopped. The callbacks empty their socket first and raise events afterwards, so a burst of
 * messages gives one event. Slots therefore run on this thread, and a slow one holds up the other
 * sources.
 */
#include "Zyn/Signal/Unix/Linux/YOsSignal.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <boost/bind/bind.hpp>

#include "Zyn/Environment/HostInfo.h"
#include "Zyn/File/Unix/YOwnedDescriptor.h"
#include "Zyn/Log/Log.h"
#include "Zyn/Signal/OsSignals.h"
#include "Zyn/Thread/Thread.h"
#include "Zyn/Thread/Unix/Linux/YEventLoop.h"

namespace Zyn
{
namespace Signal
{

namespace
{

const unsigned int s_logCritical = 510;

// Returns a descriptor that the caller owns, or -1. It must be non-blocking: Drain reads until the
// queue is empty and would otherwise hang there.
int OpenNetlink(int protocol, unsigned int groups)
{
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
    if (fd < 0)
    {
        return -1;
    }
    // nl_pid stays 0, which lets the kernel choose the socket's own address; groups is a bit mask
    // of the multicast groups to join.
    struct sockaddr_nl address = {};
    address.nl_family = AF_NETLINK;
    address.nl_groups = groups;
    if (::bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads every queued datagram; each is handed to inspect, which tells
// whether it counts. True when one did. Only the kernel's datagrams are read.
template <typename Inspect>
bool Drain(int fd, Inspect inspect)
{
    bool relevant = false;
    char buffer[16384];
    for (;;)
    {
        // Set up again for each datagram, because recvfrom overwrites both the address and its
        // length.
        struct sockaddr_nl sender = {};
        socklen_t length = sizeof sender;
        const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0,
                                     reinterpret_cast<struct sockaddr*>(&sender), &length);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n < 0 && errno == ENOBUFS)
        {
            // Events were lost: something changed.
            relevant = true;
            // The overflow is reported as an error of one call; the datagrams that did fit are
            // still queued and are read next.
            continue;
        }
        if (n <= 0)
        {
            // Usually EAGAIN, the queue being empty; other errors end the reading too, and what
            // was found so far still counts.
            return relevant;
        }
        // Port 0 is the kernel's. The loop does not stop at the first match, so inspect sees each
        // kernel datagram and may gather facts of its own, as the device callback does with power.
        if (sender.nl_pid == 0 && inspect(buffer, static_cast<size_t>(n)))
        {
            relevant = true;
        }
    }
}

// The SUBSYSTEM= of a kernel event (NUL-separated "KEY=value" texts).
std::string UeventSubsystem(const char* data, size_t size)
{
    // With "add@/x", NUL, "SUBSYSTEM=block" the first text is 6 long, so offset becomes 7; the
    // text there is 15 long and its last 5 characters, "block", are returned.
    size_t offset = 0;
    while (offset < size)
    {
        const char* text = data + offset;
        // Bounded by what is left of the datagram, since its last text need not end in a NUL.
        const size_t length = ::strnlen(text, size - offset);
        if (length > 10 && std::strncmp(text, "SUBSYSTEM=", 10) == 0)
        {
            return std::string(text + 10, length - 10);
        }
        offset += length + 1;
    }
    return std::string();
}

} // namespace

YOsSignal::YOsSignal()
    : m_usingBattery(false)
    , m_thread("MacOs Signals thread", boost::bind(&YOsSignal::DaEventListener, this))
{
    // Started in the body, when both members exist: the listener uses m_thread and m_usingBattery.
    InitializeInternal();
}

YOsSignal::~YOsSignal()
{
    // An exception leaving a destructor would end the process, so a YError from stopping the
    // thread is dropped.
    try
    {
        if (!m_thread.IsTerminated())
        {
            m_thread.Stop(true);
        }
    }
    catch (const Zyn::Exception::YError&)
    {
    }
}

void YOsSignal::InitializeInternal()
{
    m_thread.Start();
}

void YOsSignal::BatteryInfoChanged(void* context)
{
    YOsSignal* self = static_cast<YOsSignal*>(context);
    const bool usingBattery = Zyn::Environment::IsUsingBattery();
    // exchange compares and stores in one step, so one change is reported once even with
    // concurrent callers. From the initial false, going to battery returns false and raises the
    // event with true; a second notice in the same state returns true and raises nothing.
    if (self->m_usingBattery.exchange(usingBattery) != usingBattery)
    {
        OsBatteryStatusChangeEvent(usingBattery);
    }
}

void YOsSignal::NetworkChanged()
{
    OsNetworkChangeEvent();
}

void YOsSignal::DiskAddedRemoved()
{
    // Block device messages and mount table changes both end here and are not told apart, so a
    // slot may be called for a change of the other kind.
    OsDeviceAddedOrRemovedEvent();
    OsVolumeAddedOrRemovedEvent();
}

void YOsSignal::DaEventListener()
{
    Zyn::Thread::YEventLoop* loop = m_thread.GetRunLoop();
    const Zyn::File::YOwnedDescriptor route(
        OpenNetlink(NETLINK_ROUTE, RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR |
                                       RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE));
    // Group 1: the events as the kernel sends them.
    const Zyn::File::YOwnedDescriptor uevents(OpenNetlink(NETLINK_KOBJECT_UEVENT, 1));
    const Zyn::File::YOwnedDescriptor mounts(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    if (route.Get() < 0 || uevents.Get() < 0 || mounts.Get() < 0)
    {
        // Prints 1 or 0 for each source. The thread carries on with those that did open, and
        // enters the loop even when none did.
        ZYN_LOG(s_logCritical, Zyn::Log::GetLogPrefix(*this),
                "Event sources unavailable: network " << (route.Get() >= 0) << ", devices "
                                                      << (uevents.Get() >= 0) << ", mounts "
                                                      << (mounts.Get() >= 0));
    }
    if (route.Get() >= 0)
    {
        loop->Add(route.Get(), EPOLLIN, [](int fd, uint32_t) {
            if (Drain(fd, [](const char*, size_t) { return true; }))
            {
                NetworkChanged();
            }
        });
    }
    if (uevents.Get() >= 0)
    {
        loop->Add(uevents.Get(), EPOLLIN, [this](int fd, uint32_t) {
            bool power = false;
            const bool disks = Drain(fd, [&power](const char* data, size_t size) {
                const std::string subsystem = UeventSubsystem(data, size);
                // Keeps an earlier hit: a later datagram of another subsystem must not clear it.
                // Two block events and one power_supply event queued together give one
                // DiskAddedRemoved and one BatteryInfoChanged.
                power = power || subsystem == "power_supply";
                return subsystem == "block";
            });
            if (disks)
            {
                DiskAddedRemoved();
            }
            if (power)
            {
                BatteryInfoChanged(this);
            }
        });
    }
    if (mounts.Get() >= 0)
    {
        // The table reports a change once per poll: no read is needed.
        loop->Add(mounts.Get(), EPOLLPRI, [](int, uint32_t) { DiskAddedRemoved(); });
    }
    loop->Run();
    // The descriptors leave the loop before their owners go out of scope at the end of this
    // function.
    for (const int fd : {route.Get(), uevents.Get(), mounts.Get()})
    {
        if (fd >= 0)
        {
            loop->Remove(fd);
        }
    }
}

} // namespace Signal
} // namespace Zyn
