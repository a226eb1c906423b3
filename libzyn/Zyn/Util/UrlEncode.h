#pragma once

#include "Zyn/String/YString.h"

namespace Zyn
{
namespace Util
{
// The text with every one-byte character that is also a one-byte character of
// chars written as "%" and two digits, high four bits first. The digits are
// those that stored names were made with: 0x30 + v up to 9, 0x36 + v from 10,
// so ten is '@' and eleven to fifteen 'A' to 'E' ("/" becomes "%2E", "\"" "%22",
// "'" "%27"). Characters are walked by their UTF-8 lead byte; multi-byte
// characters are copied unchanged, and an empty chars copies the whole text.
// Raises YError 111 when the text's length plus one does not fit 32 bits.
YString UrlEncode(const YString& text, const YString& chars);
} // namespace Util
} // namespace Zyn
