#pragma once

namespace Zyn
{
namespace Module
{
class YModule;
}
} // namespace Zyn

// The agent core's one exported entry, found by the framework's module loader
// under the name "_AllocateModule" (the label below; the C++ name is one that
// C++ leaves to programs). Each call makes a new YCorvaneModule and hands it
// to the caller, who owns it; an allocation or construction that raises frees
// what it took and propagates. Locks nothing.
extern "C" __attribute__((visibility("default"))) Zyn::Module::YModule*
CorvaneAllocateModule() __asm__("_AllocateModule");
