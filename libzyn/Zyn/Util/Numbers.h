#pragma once

#include "Zyn/String/YString.h"

namespace Zyn
{
namespace Util
{
// The number in decimal, or with `hexadecimal` as "0x" followed by lower-case hex
// digits zero-padded to twice the size of T (two's complement for negative values;
// a double keeps its decimal form and only gets the width). Raises YError 126 when
// the string stream fails. Instantiated for every arithmetic type except bool and
// the character types.
template <typename T>
YString NumberToString(T value, bool hexadecimal = false);

// Parses a number from trimmed text. A leading "0x" (either case) or `hexadecimal`
// selects base 16; text after the number is ignored unless `wholeText` is set. For
// bool the first character decides ("t", "y", "1" true; "f", "n", "0" false) and
// `hexadecimal` is ignored; with `wholeText` only those single characters are taken.
// Raises YError 126 (ZYNERR_PARSE_FAILURE) when nothing fits or the value is out of
// range for T; a negative text is out of range for an unsigned T. Instantiated for bool and every arithmetic type except the character
// types.
template <typename T>
T StringToNumber(const YString& text, bool hexadecimal = false, bool wholeText = false);

template <>
bool StringToNumber<bool>(const YString& text, bool hexadecimal, bool wholeText);

// The value with at most `decimals` digits after the point, cut (never rounded) from
// its 18-significant-digit form; trailing zeros of that form are not added back.
// Raises YError 126 when the string stream fails.
YString DoubleToString(double value, unsigned int decimals);
} // namespace Util
} // namespace Zyn
