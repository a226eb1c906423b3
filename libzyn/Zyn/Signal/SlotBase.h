#pragma once

#include <atomic>
#include <map>

#include "Zyn/Signal/Context.h"

namespace Zyn
{
namespace Signal
{

// The signature-independent part of a connected callback: whether it is still
// connected, and which threads are running it right now.
class SlotBase : public Context
{
public:
    SlotBase();
    virtual ~SlotBase();

    SlotBase(const SlotBase&) = delete;
    SlotBase& operator=(const SlotBase&) = delete;

    // Disconnects for good and waits until the slot's calls running on other
    // threads have ended. Calls running on the calling thread itself are not
    // waited for (they cannot end while it waits), so a slot may disconnect
    // itself or drop its own connection. A second call returns at once.
    virtual void Disconnect(bool ignoreCallingThread);

    // Read under the context mutex.
    bool IsConnected() const;
    // Unlocked read, for a quick test by the emission.
    bool IsConnectedRelaxed() const { return m_connected.load(std::memory_order_acquire); }

    // Count the calling thread in and out of the running calls; called with
    // the context mutex held. DecExecuter also wakes waiting disconnects.
    void IncExecuter();
    void DecExecuter();

    // Number of calls of this slot running on any thread (context mutex held).
    int GetExecuterCount() const;

protected:
    void DisconnectInternal();

    std::atomic<bool> m_connected;
    std::map<unsigned long long, int> m_executers;
};

} // namespace Signal
} // namespace Zyn
