/*
 * Turns NUL-terminated wide text into UTF-8. Convert measures the text, allocates a buffer for the
 * worst case, then walks the units once, joining surrogate pairs and appending the resulting code
 * points. A unit that forms no code point leaves through RaiseInvalidSequence, and a standard
 * exception raised on the way is rethrown in translated form. The buffer's size is its capacity,
 * not the text length, so the caller has to read up to the NUL.
 */
#include "Zyn/String/Encoding.h"

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/TranslateYError.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/String/YString.h"

#include <utf8cpp/utf8.h>

#include <exception>
#include <string>

namespace Zyn
{
namespace String
{

namespace
{

const char* const s_file = "libzyn/Zyn/String/Encoding";

[[noreturn]] void RaiseInvalidSequence(unsigned long value)
{
    throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 510, ZYNERR_INVALID_UTF16_SEQUENCE,
                                290, s_file, "Convert",
                                YString("Invalid UTF-16 Sequence ") + std::to_string(value));
}

bool IsLead(unsigned long unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool IsTrail(unsigned long unit)
{
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

} // namespace

template <>
Memory::YHeap<char> Convert<wchar_t, char>(const wchar_t* text)
{
    try
    {
        unsigned long long n = 0;
        while (text[n] != 0)
            ++n;
        // UTF-8 needs at most 4 bytes for a code point, so 16 per unit is ample; the extra unit
        // leaves room for the NUL even when n is 0.
        Memory::YHeap<char> result(16 * (n + 1));
        char* out = result.Cast<char>();
        char* const outEnd = out + result.Size() - 1; // room for the terminating NUL

        for (unsigned long long i = 0; i < n; ++i)
        {
            // wchar_t is 32-bit: a value is a code point, except that a UTF-16
            // surrogate pair is combined.
            const unsigned long unit =
                static_cast<unsigned long>(static_cast<unsigned int>(text[i]));
            unsigned long codePoint = unit;
            if (IsLead(unit))
            {
                // Reading one past a lead stays in bounds even for the last unit: it then yields
                // the terminating NUL.
                const unsigned long following =
                    static_cast<unsigned long>(static_cast<unsigned int>(text[i + 1]));
                if (following == 0)
                    RaiseInvalidSequence(unit);
                if (!IsTrail(following))
                    RaiseInvalidSequence(following);
                // 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                codePoint = 0x10000 + ((unit - 0xD800) << 10) + (following - 0xDC00);
                ++i;
            }
            else if (IsTrail(unit) || unit > 0x10FFFF)
            {
                RaiseInvalidSequence(unit);
            }
            if (outEnd - out < 4)
                break;
            out = utf8::append(static_cast<utf8::uint32_t>(codePoint), out);
        }
        *out = '\0';
        return result;
    }
    catch (const std::exception& e)
    {
        throw Exception::TranslateYError(e, 510, 298, s_file, "Convert", YString());
    }
}

} // namespace String
} // namespace Zyn
