/*
 * Adds the callable to SlotBase: an emission holds a SlotBase and casts it back to Slot to reach
 * m_function, so both sides must use the same Signature and F.
 */
#pragma once

#include <utility>

#include "Zyn/Signal/SlotBase.h"

namespace Zyn
{
namespace Signal
{

template <typename Signature, typename F>
class Slot : public SlotBase
{
public:
    explicit Slot(const F& function)
        : m_function(function)
    {
    }
    ~Slot() override = default;

    void Disconnect(bool ignoreCallingThread) override
    {
        SlotBase::Disconnect(ignoreCallingThread);
    }

    F m_function;
};

} // namespace Signal
} // namespace Zyn
