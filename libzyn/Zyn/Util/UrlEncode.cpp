/*
 * Replaces selected one-byte characters of a text by percent escapes. The characters to escape go
 * into a 256-entry bit set first, then one pass copies or escapes the text character by character.
 * Both loops step by CharacterLength, which keeps the bytes of a multi-byte character together.
 */
#include "Zyn/Util/UrlEncode.h"

#include <bitset>
#include <string>
#include <utility>

#include "Zyn/String/Encoding.h"
#include "Zyn/ZynFoundation/boostapi.h"

namespace Zyn
{
namespace Util
{
namespace
{
// Byte length of the character at offset, never reaching past size.
std::size_t CharacterLength(const std::string& text, std::size_t offset)
{
    const std::size_t length = String::GetChrSize<char>(text.data() + offset);
    return length <= text.size() - offset ? length : text.size() - offset;
}

char EscapeDigit(unsigned char value)
{
    return static_cast<char>(value <= 9 ? 0x30 + value : 0x36 + value);
}
} // namespace

YString UrlEncode(const YString& text, const YString& chars)
{
    // The result is dropped; the cast stands here for its range check alone, before any output is
    // built.
    NumericCast<unsigned int>(static_cast<unsigned long long>(text.size()) + 1);

    std::bitset<256> escaped;
    for (std::size_t at = 0; at < chars.size(); at += CharacterLength(chars, at))
    {
        if (CharacterLength(chars, at) == 1)
            escaped.set(static_cast<unsigned char>(chars[at]));
    }

    std::string out;
    // Three output bytes per input byte is the largest growth, so appending does not have to
    // reallocate.
    out.reserve(text.size() * 3);
    for (std::size_t at = 0; at < text.size();)
    {
        const std::size_t length = CharacterLength(text, at);
        const unsigned char byte = static_cast<unsigned char>(text[at]);
        if (length == 1 && escaped.test(byte))
        {
            out += '%';
            out += EscapeDigit(byte >> 4);
            out += EscapeDigit(byte & 0x0F);
        }
        else
        {
            out.append(text, at, length);
        }
        at += length;
    }
    return YString(std::move(out));
}
} // namespace Util
} // namespace Zyn
