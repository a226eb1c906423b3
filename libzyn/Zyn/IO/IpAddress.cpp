/*
 * Splits endpoint text into address and port and joins the two again. ParseIpAddress tries the
 * bracketed form first, then a bare IPv6 literal, then a single colon; CreateIpAddress reuses it
 * to drop a port the address text already carries.
 */
#include "Zyn/IO/IpAddress.h"

#include <algorithm>

#include "Zyn/Util/Numbers.h"

namespace Zyn
{
namespace IO
{
namespace
{
unsigned short ReadPort(const YString& text)
{
    if (text.empty())
        return 0;
    return Util::StringToNumber<unsigned short>(text, false, false);
}

// Two or more ':' and no brackets: an IPv6 literal without a port.
bool IsBareIpv6(const YString& text)
{
    return text.find('[') == YString::npos && text.find(']') == YString::npos &&
           std::count(text.begin(), text.end(), ':') >= 2;
}
} // namespace

std::pair<YString, unsigned short> ParseIpAddress(const YString& text)
{
    const std::string::size_type close = text.find(']');
    if (close != YString::npos)
    {
        const std::string::size_type open = text.find('[');
        YString address;
        // A ']' with no '[' before it leaves the address empty.
        if (open != YString::npos && open < close)
            address = text.substr(open + 1, close - open - 1);
        // The search starts at the bracket so that colons inside the address are passed over:
        // "[::1]:80" gives "::1" and 80.
        const std::string::size_type colon = text.find(':', close);
        const YString port = colon == YString::npos ? YString() : YString(text.substr(colon + 1));
        return std::make_pair(address, ReadPort(port));
    }
    if (IsBareIpv6(text))
        return std::make_pair(text, static_cast<unsigned short>(0));
    const std::string::size_type colon = text.find(':');
    if (colon == YString::npos)
        return std::make_pair(text, static_cast<unsigned short>(0));
    return std::make_pair(YString(text.substr(0, colon)),
                          ReadPort(YString(text.substr(colon + 1))));
}

YString CreateIpAddress(const YString& address, unsigned short port)
{
    const YString host = IsBareIpv6(address) ? address : ParseIpAddress(address).first;
    if (port == 0)
        return host;
    YString result;
    // A colon left in the host marks IPv6, and without brackets its last group and the port could
    // not be told apart.
    if (host.find(':') != YString::npos)
    {
        result.append(1, '[');
        result.append(host);
        result.append("]:");
    }
    else
    {
        result.append(host);
        result.append(1, ':');
    }
    result.append(std::to_string(port));
    return result;
}
} // namespace IO
} // namespace Zyn
