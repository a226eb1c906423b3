/*
 * Gives the module's defaulted constructor and destructor their one out-of-line definition.
 */
#include "Corvane/Core/YCorvaneModule.h"

YCorvaneModule::YCorvaneModule() = default;

YCorvaneModule::~YCorvaneModule() = default;
