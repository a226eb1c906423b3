/*
 * Sets the process-wide disposition of SIGPIPE to ignore, with no extra signals masked.
 */
#include "Zyn/IO/Unix/BrokenPipe.h"

#include <csignal>

namespace Zyn
{
namespace IO
{
void IgnoreBrokenPipe()
{
    struct sigaction action = {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
}
} // namespace IO
} // namespace Zyn
