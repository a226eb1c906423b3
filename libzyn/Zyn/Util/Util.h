#pragma once

#include <memory>

#include "Zyn/Memory/YHeap.h"
#include "Zyn/String/YString.h"

namespace Zyn
{
namespace Util
{
// The value of one hex digit of either case, or -1 when `c` is none.
inline int HexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Two lower-case hex digits per byte. A length of 0 raises YError 58.
YString DataToHex(const void* data, unsigned long length);

// The bytes a hex text spells (digits of either case, nothing trimmed). An odd
// length or a character that is no hex digit raises YError 58.
Memory::YHeap<unsigned char, std::allocator<unsigned char>> HexToData(const YString& text);
} // namespace Util
} // namespace Zyn
