#pragma once

#include "Zyn/String/YString.h"

namespace Zyn
{
namespace Profile
{
// Accessors of the system profile (OpenSystem, at every call). The instances
// are those below.

// The key's value, command-line overrides first. A missing section or key
// raises ZYNERR_PROFILE_OPTION_NOT_FOUND (20).
template <typename T>
T Get(const Zyn::YString& section, const Zyn::YString& key);
template <>
Zyn::YString Get<Zyn::YString>(const Zyn::YString& section, const Zyn::YString& key);

// Sets the key (adding section and key when missing) and writes the profile
// file at once when that changed the value; storing the value the key holds
// leaves the file untouched. A failed write raises Commit's error and leaves the value set
// in the shared profile object.
template <typename T>
void Put(const Zyn::YString& section, const Zyn::YString& key, const T& value);
template <>
void Put<Zyn::YString>(const Zyn::YString& section, const Zyn::YString& key,
                       const Zyn::YString& value);

// The key's value read as a number, or defaultValue when the key is missing.
// A stored text that is no number raises ZYNERR_PARSE_FAILURE (126).
template <typename T>
T GetNumber(const Zyn::YString& section, const Zyn::YString& key, T defaultValue);
template <>
double GetNumber<double>(const Zyn::YString& section, const Zyn::YString& key, double defaultValue);
} // namespace Profile
} // namespace Zyn
