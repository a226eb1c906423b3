#pragma once

#include "Zyn/Thread/YCondition.h"
#include "Zyn/Thread/YMutex.h"

namespace Zyn
{
namespace Signal
{

// The one process-wide recursive mutex and condition that guard the
// bookkeeping of every signal and slot. Slots are never called under it.
class Context
{
public:
    static Zyn::Thread::YMutex& GetMutex();
    static Zyn::Thread::YCondition& GetCondition();
};

} // namespace Signal
} // namespace Zyn
