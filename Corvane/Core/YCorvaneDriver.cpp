/*
 * Makes the module object that the framework's loader takes over.
 */
#include "Corvane/Core/YCorvaneDriver.h"

#include "Corvane/Core/YCorvaneModule.h"

Zyn::Module::YModule* CorvaneAllocateModule()
{
    return new YCorvaneModule();
}
