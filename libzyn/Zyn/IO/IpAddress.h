#pragma once

#include <utility>

#include "Zyn/String/YString.h"

namespace Zyn
{
namespace IO
{
// Splits an endpoint text into its address text and port (0 when none is
// given). Forms: "a.b.c.d:port", "host:port" (a single ':' separates host and
// port), "[v6]:port", a bare address or host without port, and a bare IPv6
// address (two or more ':', no brackets), which has no port. The address text
// is returned as given, not validated. A port text that is not a number, or a
// value above 65535, raises YError 126 ZYNERR_PARSE_FAILURE. Thread-safe.
std::pair<YString, unsigned short> ParseIpAddress(const YString& text);

// The endpoint text of an address and a port: "a.b.c.d:port", an IPv6
// address in brackets before ":port", or the address alone when the port is
// 0. A bare IPv6 address (as the socket layer writes a peer, also an
// IPv4-mapped one) is taken as it is; any other text has its own port
// dropped first, which raises as ParseIpAddress does. Thread-safe.
YString CreateIpAddress(const YString& address, unsigned short port);
} // namespace IO
} // namespace Zyn
