#pragma once

#include <memory>

#include "Zyn/Module/YModule.h"
#include "Zyn/String/YString.h"

namespace Zyn
{
namespace Module
{
// The module of that name, loading its library on first request: a name
// ending in ".so" (ASCII case ignored) is the library's path itself, any
// other name is "lib" + name + ".so" in path id 1. The library's entry
// "_AllocateModule" makes the module once; later calls return the same
// module. The reference stays valid until Deinitialize. A failure (missing
// library, missing entry, a raising entry) leaves nothing registered and no
// library opened for the attempt. Any thread.
const std::unique_ptr<YModule>& AllocateModule(const Zyn::YString& name);
// Destroys every module, then closes its library. Runs only in the
// framework's deinitialisation, when no other thread loads modules.
void Deinitialize();
} // namespace Module
} // namespace Zyn
