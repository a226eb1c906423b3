#pragma once

#include <memory>

#include "Zyn/Memory/YHeap.h"
#include "Zyn/String/YString.h"

namespace Zyn
{
namespace Match
{
class Descriptor;
}

namespace Util
{
// A value of type T read from a byte buffer. Only the YString form exists.
template <typename T>
T FromData(const Memory::YHeap<unsigned char, std::allocator<unsigned char>>& buffer);

// The bytes up to the first zero byte as text. Bytes that are not well-formed UTF-8
// raise YError 58.
template <>
YString
FromData<YString>(const Memory::YHeap<unsigned char, std::allocator<unsigned char>>& buffer);

// One-line text form of a value for logs. Each type that has one supplies its own
// specialisation.
template <typename T>
YString ToString(const T& value);

// "0x" and two hex digits for each of the first 32 bytes, "..." when there are
// more; the empty text for an empty buffer.
template <>
YString ToString<Memory::YHeap<unsigned char, std::allocator<unsigned char>>>(
    const Memory::YHeap<unsigned char, std::allocator<unsigned char>>& buffer);

// "Match:", the match kind, " (", the pattern, ") " and 1 or 0 for case-sensitive.
// Defined with the match descriptors.
template <>
YString ToString<Match::Descriptor>(const Match::Descriptor& descriptor);
} // namespace Util
} // namespace Zyn
