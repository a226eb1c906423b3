#include "Zyn/Thread/Unix/Linux/ThreadName.h"

#include <pthread.h>
#include <unistd.h>

namespace Zyn
{
namespace Thread
{
void SetSystemThreadName(const Zyn::YString& name)
{
    if (::gettid() == ::getpid() || name.empty())
        return;
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}
} // namespace Thread
} // namespace Zyn
