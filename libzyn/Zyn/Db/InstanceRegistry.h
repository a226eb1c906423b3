#pragma once

#include <boost/function.hpp>

namespace Zyn
{
namespace Db
{

class YInstanceBase;

// The process-wide list of database instances, in registration order. An
// instance is listed from the end of its construction to the start of its
// destruction.
void RegisterInstance(YInstanceBase* instance);
// Removes every entry equal to instance.
void DeRegisterInstance(YInstanceBase* instance);
// Calls function for each listed instance, in order, holding the list's lock
// for the whole walk: function must not wait for a thread that creates or
// destroys an instance. An empty function raises the empty-function YError
// at the first instance.
void IterateInstances(const boost::function<void(YInstanceBase*)>& function);

} // namespace Db
} // namespace Zyn
