/*
 * Keeps one list of raw instance pointers for the process, which instances join, leave and are
 * visited through. The list does not own them, so an instance must be removed before it is
 * destroyed.
 */
#include "Zyn/Db/InstanceRegistry.h"

#include "Zyn/Container/YVector.h"

namespace Zyn
{
namespace Db
{

namespace
{

Container::YVector<YInstanceBase*>& GetInstances()
{
    // Built on first use, so registration works even during static initialization.
    static Container::YVector<YInstanceBase*> s_instances;
    return s_instances;
}

} // namespace

void RegisterInstance(YInstanceBase* instance)
{
    GetInstances().PushBack(instance);
}

void DeRegisterInstance(YInstanceBase* instance)
{
    GetInstances().RemoveIf([instance](YInstanceBase* const& entry) { return entry == instance; });
}

void IterateInstances(const boost::function<void(YInstanceBase*)>& function)
{
    GetInstances().ForEach([&function](YInstanceBase* const& instance) {
        if (function.empty())
            Exception::ThrowAsYError(boost::bad_function_call());
        function(instance);
    });
}

} // namespace Db
} // namespace Zyn
