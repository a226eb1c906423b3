/*
 * Ties a slot's connection to the life of a handle: the destructor disconnects before it lets go
 * of the slot, so calls on other threads have ended by then.
 */
#include "Zyn/Signal/YConnection.h"

namespace Zyn
{
namespace Signal
{

YConnection::YConnection(boost::shared_ptr<SlotBase> slot, const void* signal)
    : m_slot(std::move(slot))
    , m_signal(signal)
{
}

YConnection::~YConnection()
{
    if (m_slot)
    {
        m_slot->Disconnect(false);
        m_slot.reset();
    }
}

bool YConnection::IsConnected() const
{
    return m_slot && m_slot->IsConnected();
}

void YConnection::Disconnect()
{
    if (m_slot)
    {
        m_slot->Disconnect(false);
    }
}

bool ConnectionComparator::operator()(const boost::shared_ptr<YConnection>& a,
                                      const boost::shared_ptr<YConnection>& b) const
{
    // std::less orders pointers to unrelated objects, which plain < does not promise. Both handles
    // must be non-null.
    return std::less<const void*>()(a->GetSignal(), b->GetSignal());
}

} // namespace Signal
} // namespace Zyn
