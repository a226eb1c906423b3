#pragma once

#include "Zyn/JSON/YValue.h"
#include "Zyn/String/YString.h"

#include <boost/shared_ptr.hpp>

namespace Zyn
{
namespace JSON
{

// Deepest nesting of arrays and objects that the parser accepts; deeper text
// fails with YError 164 instead of exhausting the stack.
constexpr unsigned int MaxParseDepth = 512;

// Parses a whole NUL-terminated JSON document: one value with optional white
// space around it. YError 164 (empty text) for malformed text, 68 when the
// calling thread is told to terminate.
boost::shared_ptr<YValue> Parse(const char* text);

// Lexer steps; each advances *cursor.
// Skips TAB, LF, CR and SPACE; true when a character other than NUL follows.
bool SkipWhitespace(const char** cursor);
// Reads a string body just after its opening quotation mark into out (emptied
// first) and moves past the closing mark; false on a malformed body. A lone
// \uDC80-\uDCFF stands for the single byte 0x80-0xFF (the writer's form of a
// byte that is not UTF-8); every other lone or misplaced surrogate is malformed.
bool ExtractString(const char** cursor, YString& out);
// Reads a run of decimal digits, modulo 2^64.
unsigned long long ParseInt(const char** cursor);
// Reads a run of decimal digits as the fraction 0.d1d2... (double arithmetic).
double ParseDecimal(const char** cursor);

} // namespace JSON
} // namespace Zyn
