#include <sched.h>

#include "Zyn/Thread/ThreadId.h"

namespace Zyn
{
namespace Thread
{

void Yield()
{
    ::sched_yield();
}

} // namespace Thread
} // namespace Zyn
