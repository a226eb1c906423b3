#pragma once

#include "Zyn/String/YString.h"

namespace Zyn
{
namespace String
{

// The UTF-8 text (up to its first NUL byte, as a C string is read) in Unicode
// normalization form C: decomposed characters composed, the canonical order
// of combining marks restored. A text that is not valid UTF-8 raises
// ZYNERR_PARSE_FAILURE (126, log type 15) with no text. There is no limit of
// length. The file layer never applies it to a name it uses: names are kept
// exactly as stored.
Zyn::YString ConvertToUtf8FormC(const Zyn::YString& text);

} // namespace String
} // namespace Zyn
