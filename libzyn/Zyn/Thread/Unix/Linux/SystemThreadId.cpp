#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "Zyn/Thread/ThreadId.h"

namespace Zyn
{
namespace Thread
{

namespace
{

// gettid() is a system call; the id is asked for on every lock, so each
// thread keeps its own. A forked child's only thread gets a new id.
thread_local unsigned long long t_systemThreadId = 0;

void ForgetThreadIdInChild()
{
    t_systemThreadId = 0;
}

struct ForkHandlerInstaller
{
    ForkHandlerInstaller() { pthread_atfork(nullptr, nullptr, &ForgetThreadIdInChild); }
};
const ForkHandlerInstaller s_forkHandlerInstaller;

} // namespace

unsigned long long GetSystemThreadId()
{
    if (t_systemThreadId == 0)
        t_systemThreadId = static_cast<unsigned long long>(::syscall(SYS_gettid));
    return t_systemThreadId;
}

} // namespace Thread
} // namespace Zyn
