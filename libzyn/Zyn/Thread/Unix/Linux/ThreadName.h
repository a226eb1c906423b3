#pragma once

#include "Zyn/String/YString.h"

namespace Zyn
{
namespace Thread
{
// Shows the name (its first 15 bytes) as the calling thread's system name
// (/proc/self/task/<tid>/comm). The process's main thread keeps its name, which
// is the program's. Never fails.
void SetSystemThreadName(const Zyn::YString& name);
} // namespace Thread
} // namespace Zyn
