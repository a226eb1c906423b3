#pragma once

#include "Corvane/Core/YCorvaneModuleBase.h"

// The module object the agent core's entry hands to the framework's loader,
// which owns it and destroys it through the virtual destructor when the
// framework is deinitialised. Adds nothing to its base.
class YCorvaneModule : public YCorvaneModuleBase
{
public:
    YCorvaneModule();
    ~YCorvaneModule() override;
};
