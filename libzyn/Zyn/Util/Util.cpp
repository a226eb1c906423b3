/*
 * Converts raw bytes to lower-case hex text and back. DataToHex fills a buffer with two digits per
 * byte and turns it into a string; HexToData checks the length, then validates and joins the
 * digits pair by pair. A bad digit raises before the buffer is returned, so a caller gets the
 * whole result or none.
 */
#include "Zyn/Util/Util.h"

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/String/Encoding.h"
#include "Zyn/Util/Convert.h"

namespace Zyn
{
namespace Util
{
namespace
{
const char* const s_file = "libzyn/Zyn/Util/Util";
const unsigned int s_logZynExc = 15;

} // namespace

YString DataToHex(const void* data, unsigned long length)
{
    static const char s_digits[] = "0123456789abcdef";
    // 2ULL makes the doubling 64 bits wide even where unsigned long has 32.
    Memory::YHeap<unsigned char, std::allocator<unsigned char>> hex(2ULL * length);
    // The guarded access refuses an empty buffer, so a length of 0 raises here.
    unsigned char* out = hex.Cast<unsigned char>();
    const unsigned char* in = static_cast<const unsigned char*>(data);
    for (unsigned long i = 0; i < length; ++i)
    {
        // The high four bits come first: 0xAF gives 'a', then 'f'.
        out[2 * i] = static_cast<unsigned char>(s_digits[in[i] >> 4]);
        out[2 * i + 1] = static_cast<unsigned char>(s_digits[in[i] & 0x0F]);
    }
    return FromData<YString>(hex);
}

Memory::YHeap<unsigned char, std::allocator<unsigned char>> HexToData(const YString& text)
{
    if (text.size() % 2 != 0)
        throw Exception::MakeYError(
            Exception::EXCEPTION_TYPE_CCODE, s_logZynExc, ZYNERR_INVALID_PARAM, __LINE__, s_file,
            "HexToData", "An even number of hex digits are required to convert to raw bytes");

    Memory::YHeap<unsigned char, std::allocator<unsigned char>> data(text.size() / 2);
    for (std::string::size_type i = 0; i < text.size(); i += 2)
    {
        // Both digits are checked before they are joined, so the -1 of HexDigitValue never enters
        // a byte.
        for (std::string::size_type k = i; k < i + 2; ++k)
        {
            if (HexDigitValue(text[k]) >= 0)
                continue;
            // Name the whole character, not one byte of it, so the message stays UTF-8.
            std::string::size_type length = String::GetChrSize(text.c_str() + k);
            // A lead byte near the end can announce more bytes than are left; the length is then
            // cut to the remainder.
            if (length == 0 || length > text.size() - k)
                length = text.size() - k;
            throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, s_logZynExc,
                                        ZYNERR_INVALID_PARAM, __LINE__, s_file, "HexToData",
                                        YString("Invalid hex digit '") +
                                            YString(text.substr(k, length)) + "'");
        }
        // The pair "4f" gives 4 << 4 | 15, which is 0x4F.
        const unsigned char byte =
            static_cast<unsigned char>((HexDigitValue(text[i]) << 4) | HexDigitValue(text[i + 1]));
        data.Copy(i / 2, &byte, 1);
    }
    return data;
}
} // namespace Util
} // namespace Zyn
