#pragma once

namespace Zyn
{
namespace Application
{
// The process exit status for a failure with the framework code: the code's
// low byte, or 255 when that byte is 0, so that a failure never exits 0
// (codes 256 and 512 included).
inline int ExitStatusForCode(unsigned int code)
{
    const int low = static_cast<int>(code & 0xFFu);
    return low == 0 ? 255 : low;
}
} // namespace Application
} // namespace Zyn
