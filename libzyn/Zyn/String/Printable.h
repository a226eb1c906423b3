#pragma once

#include "Zyn/String/YString.h"

namespace Zyn
{
namespace String
{
// Peer text as it may go into an error text or a log line: control
// characters (NUL, line breaks and the rest below 0x20, and 0x7F) and
// backslashes as escapes ("\\", "\n", "\r", "\t", "\x01"), so that the text
// stays on its line and cannot forge another; every other byte as it is.
inline YString Printable(const YString& text)
{
    static const char digits[] = "0123456789abcdef";
    YString out;
    out.reserve(text.size());
    for (const char c : text)
    {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (u < 0x20 || u == 0x7f)
        {
            out += "\\x";
            out += digits[u >> 4];
            out += digits[u & 15];
        }
        else
            out += c;
    }
    return out;
}
} // namespace String
} // namespace Zyn
