#include "Zyn/Signal/Context.h"

namespace Zyn
{
namespace Signal
{

// Never destroyed: connections and signals held by static objects may still
// use them while the process exits.
Zyn::Thread::YMutex& Context::GetMutex()
{
    static Zyn::Thread::YMutex* s_mutex = new Zyn::Thread::YMutex();
    return *s_mutex;
}

Zyn::Thread::YCondition& Context::GetCondition()
{
    static Zyn::Thread::YCondition* s_condition = new Zyn::Thread::YCondition();
    return *s_condition;
}

} // namespace Signal
} // namespace Zyn
