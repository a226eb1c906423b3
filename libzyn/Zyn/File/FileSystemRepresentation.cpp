#include <cstring>

#include "Zyn/File/DesktopFileServices.h"
#include "Zyn/Util/Util.h"
#include "Zyn/ZynFoundation/boostapi.h"

namespace Zyn
{
namespace File
{
namespace
{
// The longest file-system path handed back, in bytes, with room for its end.
const std::size_t s_maxRepresentation = 8192;

bool IsAsciiLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool EqualsIgnoringCase(const std::string& text, const char* lower)
{
    if (text.size() != std::strlen(lower))
        return false;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i])
            return false;
    }
    return true;
}

// The length of the URL's scheme (the letters, digits, "+", "-" and "." before
// the first ":", starting with a letter), or 0 when it has none.
std::size_t SchemeLength(const std::string& url)
{
    if (url.empty() || !IsAsciiLetter(url[0]))
        return 0;
    for (std::size_t i = 1; i < url.size(); ++i)
    {
        const char c = url[i];
        if (c == ':')
            return i;
        if (!IsAsciiLetter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.')
            return 0;
    }
    return 0;
}

// Decodes the percent escapes of text into decoded; false for a malformed
// escape or an escaped zero byte, which no file-system path can hold.
bool PercentDecode(const std::string& text, std::string& decoded)
{
    decoded.clear();
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] != '%')
        {
            decoded.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size())
            return false;
        const int high = Util::HexDigitValue(text[i + 1]);
        const int low = Util::HexDigitValue(text[i + 2]);
        if (high < 0 || low < 0 || (high == 0 && low == 0))
            return false;
        decoded.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return true;
}
} // namespace

YPath GetFileSystemRepresentation(const YPath& path)
{
    const std::string& url = path.AsUnixPath();
    Util::NumericCast<unsigned int>(static_cast<unsigned long long>(url.size()));

    std::string rest = url;
    const std::size_t scheme = SchemeLength(url);
    if (scheme != 0)
    {
        if (!EqualsIgnoringCase(url.substr(0, scheme), "file"))
            return YPath(YString());
        rest = url.substr(scheme + 1);
    }
    if (rest.compare(0, 2, "//") == 0)
    {
        const std::size_t pathStart = rest.find_first_of("/?#", 2);
        const std::string host =
            rest.substr(2, (pathStart == std::string::npos ? rest.size() : pathStart) - 2);
        if (!host.empty() && !EqualsIgnoringCase(host, "localhost"))
            return YPath(YString());
        rest = pathStart == std::string::npos ? std::string() : rest.substr(pathStart);
    }
    rest = rest.substr(0, rest.find_first_of("?#"));

    std::string decoded;
    if (rest.empty() || !PercentDecode(rest, decoded) || decoded.size() >= s_maxRepresentation)
        return YPath(YString());
    return YPath(YString(std::move(decoded)));
}
} // namespace File
} // namespace Zyn
