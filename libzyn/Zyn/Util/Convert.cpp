/*
 * Turns a byte buffer into text in two ways: FromData reads it as UTF-8, and ToString writes a
 * short hex preview. Both answer an empty buffer with the empty text before touching its bytes.
 * Only FromData checks the content and can reject it; ToString accepts any bytes.
 */
#include "Zyn/Util/Convert.h"

#include <algorithm>
#include <cstring>

#include <utf8cpp/utf8.h>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/Util/Util.h"

namespace Zyn
{
namespace Util
{
namespace
{
const char* const s_file = "libzyn/Zyn/Util/Convert";
const unsigned int s_logCritical = 510;
const unsigned long long s_maxShownBytes = 32;
} // namespace

template <>
YString FromData<YString>(const Memory::YHeap<unsigned char, std::allocator<unsigned char>>& buffer)
{
    if (buffer.Size() == 0)
        return YString();

    const char* begin = reinterpret_cast<const char*>(buffer.Cast<unsigned char>());
    // The search is bounded by the buffer size, so a buffer without a zero byte is taken whole.
    // Bytes after the zero are not validated: 'a', 'b', 0, 0xFF gives "ab".
    const char* end = static_cast<const char*>(std::memchr(begin, 0, buffer.Size()));
    if (end == nullptr)
        end = begin + buffer.Size();
    if (!utf8::is_valid(begin, end))
        throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, s_logCritical,
                                    ZYNERR_INVALID_PARAM, __LINE__, s_file, "FromData",
                                    "From data converted non valid utf8 string");
    return YString(begin, static_cast<std::size_t>(end - begin));
}

template <>
YString ToString<Memory::YHeap<unsigned char, std::allocator<unsigned char>>>(
    const Memory::YHeap<unsigned char, std::allocator<unsigned char>>& buffer)
{
    if (buffer.Size() == 0)
        return YString();
    // Exactly 32 bytes are shown whole without dots; 40 bytes give "0x", 64 digits and "...".
    const unsigned long shown =
        static_cast<unsigned long>(std::min(buffer.Size(), s_maxShownBytes));
    YString text("0x");
    text += DataToHex(buffer.Cast<unsigned char>(), shown);
    if (buffer.Size() > s_maxShownBytes)
        text += "...";
    return text;
}
} // namespace Util
} // namespace Zyn
