#include <sys/syscall.h>
#include <unistd.h>

#include "Zyn/Environment/Unix/ChildSpawn.h"

namespace Zyn
{
namespace Environment
{
namespace Detail
{

int OpenExitHandle(pid_t pid)
{
    // A pidfd is close-on-exec and polls readable once the process has ended.
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    return fd < 0 ? -1 : AboveStandard(static_cast<int>(fd));
}

} // namespace Detail
} // namespace Environment
} // namespace Zyn
