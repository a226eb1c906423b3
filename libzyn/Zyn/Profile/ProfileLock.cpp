#include "Zyn/Profile/ProfileLock.h"

namespace Zyn
{
namespace Profile
{
Zyn::Thread::YMutex GetMutex()
{
    // Built on first use so that profiles opened by other libraries' static
    // initialisers find it; never destroyed before them.
    static Zyn::Thread::YMutex* const s_profLock = new Zyn::Thread::YMutex();
    return *s_profLock;
}

Zyn::Thread::YMutex::YLock Lock()
{
    return GetMutex().Lock();
}
} // namespace Profile
} // namespace Zyn
