#pragma once

#include <atomic>

#include <boost/container/flat_map.hpp>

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

    // Disconnects for good and waits until the slot's running calls have
    // ended, also when it was already disconnected (by itself, or by another
    // thread). Called by a thread that is running the slot itself it waits
    // for nothing, so a slot may disconnect itself or drop its own connection
    // while other threads run it too.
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
    std::atomic<bool> m_connected;
    // Ordered by thread id; keeps its capacity when entries go, so counting a
    // call in and out does not allocate.
    boost::container::flat_map<unsigned long long, int> m_executers;
};

} // namespace Signal
} // namespace Zyn
