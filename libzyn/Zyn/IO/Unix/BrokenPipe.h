#pragma once

namespace Zyn
{
namespace IO
{
// Makes the process ignore SIGPIPE, so that a write to a closed peer fails
// with an error instead of ending the process. Idempotent.
void IgnoreBrokenPipe();
} // namespace IO
} // namespace Zyn
