#pragma once

namespace Zyn
{
namespace IO
{
// Marks the descriptor close-on-exec, retrying while interrupted. Any other
// failure raises a YError of the errno kind with log type mask at the given
// location.
void SetCloseOnExec(int fd, unsigned int mask, unsigned int line, const char* file,
                    const char* function);

// True when the descriptor is marked close-on-exec.
bool IsCloseOnExec(int fd);
} // namespace IO
} // namespace Zyn
