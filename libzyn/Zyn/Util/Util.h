#ifndef ZYN_UTIL_UTIL_H
#define ZYN_UTIL_UTIL_H

#include <memory>

#include "Zyn/Memory/YHeap.h"
#include "Zyn/String/YString.h"

namespace Zyn
{
namespace Util
{
// Two lower-case hex digits per byte. A length of 0 raises YError 58.
YString DataToHex(const void* data, unsigned long length);

// The bytes a hex text spells (digits of either case, nothing trimmed). An odd
// length or a character that is no hex digit raises YError 58.
Memory::YHeap<unsigned char, std::allocator<unsigned char>> HexToData(const YString& text);
} // namespace Util
} // namespace Zyn

#endif
