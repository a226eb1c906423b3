#pragma once

namespace Zyn
{
namespace File
{
namespace Linux
{
// Whether the open directory is the root of a mount, bind mounts on the same
// device included. False when the system cannot tell.
bool IsMountRoot(int descriptor);
} // namespace Linux
} // namespace File
} // namespace Zyn
