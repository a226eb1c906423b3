#pragma once

#include <map>
#include <string>

// The process-wide error-code registry: code to message, code to symbolic name,
// and symbolic name back to code. Tables register themselves during static
// initialisation; afterwards the maps are only read, so lookups take no lock.
namespace Zyn
{
// Sets the message of a code and, when name is not null, its symbolic name and
// the name's code. Later registrations replace earlier ones. Both texts must stay
// valid for the life of the process (the registry keeps the pointers).
void RegisterErrorMap(unsigned int code, const char* message, const char* name);

// The registered message of a code, or "UNKNOWN". Never throws.
const char* GetErrorMessage(unsigned int code);

// The registered symbolic name of a code, or "UNKNOWN". Never throws.
const char* GetErrorMessageName(unsigned int code);

// The code registered under exactly this name (case-sensitive) through
// RegisterErrorMap, or 3 (ZYNERR_UNKNOWN). name must not be null. Changes
// made through GetErrorCcodeMapping's reference are not looked up here.
unsigned int GetErrorCcodeFromName(const char* name);

std::map<unsigned int, const char*>& GetErrorMapping();
std::map<unsigned int, const char*>& GetErrorNameMapping();
std::map<std::string, unsigned int>& GetErrorCcodeMapping();
} // namespace Zyn
