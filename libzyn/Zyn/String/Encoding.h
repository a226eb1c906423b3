#pragma once

#include "Zyn/Memory/YHeap.h"

namespace Zyn
{
namespace String
{

namespace EncodingDetail
{
// Byte length of a UTF-8 character by its lead byte: 0xC0-0xDF 2, 0xE0-0xEF 3,
// 0xF0-0xF7 4, 0xF8-0xFB 5, 0xFC-0xFD 6, every other byte 1.
constexpr unsigned char LeadByteSize(unsigned char b)
{
    return b < 0xC0   ? 1
           : b < 0xE0 ? 2
           : b < 0xF0 ? 3
           : b < 0xF8 ? 4
           : b < 0xFC ? 5
           : b < 0xFE ? 6
                      : 1;
}
} // namespace EncodingDetail

// The length in bytes of the character that starts at p, decided by its first
// byte alone (nothing is validated; a continuation byte counts as 1).
template <typename T>
unsigned int GetChrSize(const T* p);

template <>
inline unsigned int GetChrSize<char>(const char* p)
{
    return EncodingDetail::LeadByteSize(static_cast<unsigned char>(*p));
}

// Converts a NUL-terminated text between encodings.
template <typename From, typename To>
Memory::YHeap<To> Convert(const From* text);

// Wide text (wchar_t is 32-bit here: each value is a code point, except that
// UTF-16 surrogate pairs are also combined) to UTF-8. The result buffer is
// 16 bytes per wide character plus 16, NUL-terminated inside and zero-filled.
// text must not be null. Raises YError 162 for a lone surrogate or a value
// above 0x10FFFF ("Invalid UTF-16 Sequence " + the offending value).
template <>
Memory::YHeap<char> Convert<wchar_t, char>(const wchar_t* text);

} // namespace String
} // namespace Zyn
