#include "Zyn/Debug/Debug.h"

namespace Zyn
{
namespace Debug
{
void EnterDebugger() {}

void DumpMemoryUsage() {}
} // namespace Debug
} // namespace Zyn
