#include "Zyn/Thread/ThreadId.h"

namespace Zyn
{
namespace Thread
{

unsigned long long GetThreadId()
{
    return GetSystemThreadId();
}

} // namespace Thread
} // namespace Zyn
