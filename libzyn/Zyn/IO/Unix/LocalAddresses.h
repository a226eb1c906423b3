#pragma once

#include <vector>

#include "Zyn/String/YString.h"

namespace Zyn
{
namespace IO
{
// The numeric addresses of one interface (empty name: all), loopback kept,
// scoped ("%zone") addresses left out, in the system's order.
std::vector<YString> GetLocalAddresses(const YString& interfaceName);
// The numeric addresses of all interfaces; includeLoopback false drops
// interfaces named "lo..." and 127.0.0.1 and ::1; includeScoped false drops
// addresses with a zone.
std::vector<YString> GetLocalAddresses(bool includeLoopback, bool includeScoped);
} // namespace IO
} // namespace Zyn
