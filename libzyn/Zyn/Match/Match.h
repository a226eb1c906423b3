#pragma once

#include "Zyn/Match/Descriptor.h"
#include "Zyn/String/YString.h"

namespace Zyn
{
namespace Match
{

// Patterns that match every text without being evaluated.
extern const char* const GLOB_ANY;  // "*"
extern const char* const REGEX_ANY; // ".*"

// Whether text matches the descriptor. YError 58 "No such match type <n>"
// for type none or an unknown type; 16 for a regex that does not compile or
// is too complex to match.
bool Check(const YString& text, const Descriptor& descriptor);

// Whether the ECMAScript expression pattern matches the whole text; the
// expression is compiled on each call. YError 16 (log type 510) when the
// pattern is invalid or matching exceeds the library's complexity limits.
bool RegExp(const YString& text, const YString& pattern, bool caseSensitive);

// Whether the glob pattern matches text: '*' any run of bytes, '?' one byte;
// one layer of backslashes is removed first, so "\\\\" escapes the next byte.
// Only the first 1026 bytes of text and pattern take part. Time is bounded
// by the product of their lengths; no heap memory is used.
bool Glob(const YString& text, const YString& pattern, bool caseSensitive);

} // namespace Match
} // namespace Zyn
