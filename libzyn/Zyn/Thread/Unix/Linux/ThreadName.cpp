#include "Zyn/Thread/Unix/Linux/ThreadName.h"

#include <pthread.h>
#include <unistd.h>

#include <cstring>

#include "Zyn/Thread/ThreadId.h"

namespace Zyn
{
namespace Thread
{

namespace
{

// What the calling thread knows of its own system name. Workers rename
// themselves for every task they run, and asking the system each time (its
// process and thread ids, then the name itself) would cost three system calls
// where none is needed.
struct NameState
{
    // 1 when the thread is the process's main thread, 0 when not, -1 unknown.
    int isMain = -1;
    // The name this function last gave the thread (at most 15 bytes).
    char name[16] = {};
};

thread_local NameState t_nameState;

// A forked child's only thread is its process's main thread.
void ForgetNameStateInChild()
{
    t_nameState = NameState();
}

struct ForkHandlerInstaller
{
    ForkHandlerInstaller() { pthread_atfork(nullptr, nullptr, &ForgetNameStateInChild); }
};
const ForkHandlerInstaller s_forkHandlerInstaller;

} // namespace

void SetSystemThreadName(const Zyn::YString& name)
{
    NameState& state = t_nameState;
    if (state.isMain < 0)
        state.isMain = GetSystemThreadId() == static_cast<unsigned long long>(::getpid()) ? 1 : 0;
    if (state.isMain != 0 || name.empty())
        return;
    char wanted[sizeof state.name] = {};
    name.copy(wanted, sizeof wanted - 1);
    if (std::strcmp(wanted, state.name) == 0)
        return;
    if (::pthread_setname_np(::pthread_self(), wanted) == 0)
        std::memcpy(state.name, wanted, sizeof wanted);
}

} // namespace Thread
} // namespace Zyn
