#pragma once

#include <boost/shared_ptr.hpp>

#include "Zyn/Signal/SlotBase.h"

namespace Zyn
{
namespace Signal
{

// The strong owner of one connected slot, made by YSignal::Connect. Dropping
// the last reference disconnects the slot (waiting for its calls running on
// other threads) and frees it. May outlive its signal.
class YConnection
{
public:
    YConnection(boost::shared_ptr<SlotBase> slot, const void* signal);
    ~YConnection();

    YConnection(const YConnection&) = delete;
    YConnection& operator=(const YConnection&) = delete;

    bool IsConnected() const;
    // Disconnects now; see SlotBase::Disconnect.
    void Disconnect();
    // The signal the slot was connected to, for identity only.
    const void* GetSignal() const { return m_signal; }

private:
    boost::shared_ptr<SlotBase> m_slot;
    const void* m_signal;
};

// Orders connections by their signal: a set keeps one connection per signal.
struct ConnectionComparator
{
    bool operator()(const boost::shared_ptr<YConnection>& a,
                    const boost::shared_ptr<YConnection>& b) const;
};

} // namespace Signal
} // namespace Zyn
