#pragma once

#include "Zyn/Memory/YHeap.h"
#include "Zyn/String/YString.h"

namespace Zyn
{
namespace Crypto
{
// The bytes as one line of standard Base64 (RFC 4648 alphabet, "=" padding),
// without any line break. An empty buffer gives the empty text.
YString Base64EncodeData(const Memory::YHeap<unsigned char>& bytes);

// The bytes of one line of standard padded Base64. The empty text gives an
// empty buffer. Text that is not Base64 (a character outside the alphabet, a
// length that is not a multiple of 4, misplaced padding, line breaks) raises
// YError 58 "Invalid Base64 text"; nothing partial is returned.
Memory::YHeap<unsigned char> Base64DecodeData(const YString& text);
} // namespace Crypto
} // namespace Zyn
