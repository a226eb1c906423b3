/*
 * Decides whether a text fits a descriptor. Check picks the routine by type, while RegExp and Glob
 * can also be called directly with a pattern and a flag. The exact, contains, starts-with and glob
 * routines here stop at the first NUL, whereas the regex ones use the full size. Only a regex run
 * through Check keeps anything between calls: its compiled expression is stored in the descriptor.
 */
#include "Zyn/Match/Match.h"

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/Match/YCompiledRegex.h"
#include "Zyn/Util/Numbers.h"

#include <cstring>
#include <exception>

namespace Zyn
{
namespace Match
{

const char* const GLOB_ANY = "*";
const char* const REGEX_ANY = ".*";

namespace
{

const char* const kFile = "libzyn/Zyn/Match/Match";

// Folds only a to z. Bytes from 0x80 up stay as they are, so multi-byte characters are not altered
// and no locale plays a part.
inline unsigned char Fold(unsigned char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

inline bool SameByte(unsigned char a, unsigned char b, bool caseSensitive)
{
    return caseSensitive ? a == b : Fold(a) == Fold(b);
}

// Byte length of a text as C code sees it (up to the first NUL).
inline std::size_t CLength(const YString& text)
{
    return std::strlen(text.c_str());
}

bool BytesEqual(const char* a, const char* b, std::size_t n, bool caseSensitive)
{
    for (std::size_t i = 0; i < n; ++i)
    {
        if (!SameByte(static_cast<unsigned char>(a[i]), static_cast<unsigned char>(b[i]),
                      caseSensitive))
            return false;
    }
    return true;
}

// Byte length of the character whose lead byte is c.
inline std::size_t CharSize(unsigned char c)
{
    // Continuation bytes, ASCII and 0xFE/0xFF count as one byte, so the result is never zero and a
    // scan always moves on.
    if (c >= 0xC0 && c <= 0xDF)
        return 2;
    if (c >= 0xE0 && c <= 0xEF)
        return 3;
    if (c >= 0xF0 && c <= 0xF7)
        return 4;
    if (c >= 0xF8 && c <= 0xFB)
        return 5;
    if (c >= 0xFC && c <= 0xFD)
        return 6;
    return 1;
}

bool Exact(const YString& text, const YString& pattern, bool caseSensitive)
{
    const std::size_t n = CLength(text);
    // Lengths are compared first so that BytesEqual can't read past the shorter string.
    return n == CLength(pattern) && BytesEqual(text.c_str(), pattern.c_str(), n, caseSensitive);
}

bool Contains(const YString& text, const YString& pattern, bool caseSensitive)
{
    const std::size_t n = CLength(text);
    const std::size_t m = CLength(pattern);
    // An empty text contains nothing, not even an empty pattern, though any other text contains
    // the empty pattern.
    if (n == 0)
        return false;
    // Steps by whole characters, so bytes C3 A9 41 are tried at 0 and 2 only. A character cut
    // short can push the position past n; testing at < n first keeps n - at from wrapping.
    for (std::size_t at = 0; at < n && m <= n - at;
         at += CharSize(static_cast<unsigned char>(text[at])))
    {
        if (BytesEqual(text.c_str() + at, pattern.c_str(), m, caseSensitive))
            return true;
    }
    return false;
}

bool StartsWith(const YString& text, const YString& pattern, bool caseSensitive)
{
    const std::size_t m = CLength(pattern);
    if (m == 0)
        return true;
    return CLength(text) >= m && BytesEqual(text.c_str(), pattern.c_str(), m, caseSensitive);
}

// Turns a library exception into a YError naming the text and pattern. Being noreturn, it lets the
// catch blocks of bool functions end without a return.
[[noreturn]] void RaiseRegex(const YString& text, const YString& pattern, const std::exception& e)
{
    throw Exception::MakeYError(
        Exception::EXCEPTION_TYPE_CCODE, 510, ZYNERR_REGEX_EXPRESSION, __LINE__, kFile, "RegExp",
        "Sequence: " + text + " Pattern: " + pattern + " what: " + YString(e.what()));
}

boost::regex Compile(const YString& pattern, bool caseSensitive)
{
    boost::regex::flag_type flags = boost::regex::ECMAScript;
    if (!caseSensitive)
        flags |= boost::regex::icase;
    return boost::regex(pattern.c_str(), pattern.c_str() + pattern.size(), flags);
}

bool WholeMatch(const YString& text, const boost::regex& regex)
{
    // The whole text must match: "ab" does not accept "cab", but ".*ab" does.
    return boost::regex_match(text.c_str(), text.c_str() + text.size(), regex);
}

bool MatchCompiled(const YString& text, const YString& pattern, const YCompiledRegex& compiled)
{
    // Matching can throw as well as compiling, for instance when Boost gives up on an expression
    // that takes too much work.
    try
    {
        return WholeMatch(text, compiled.Get());
    }
    catch (const std::exception& e)
    {
        RaiseRegex(text, pattern, e);
    }
}

// Glob working limits: texts take part up to 1026 bytes of whole characters,
// the escape-stripped pattern up to 1024 bytes.
const std::size_t kGlobBytes = 1026;
const std::size_t kGlobPatternBytes = 1024;

// Copies whole characters of text into buffer while they fit (a character
// cut short by the end of the text is copied as far as it goes), folding
// lower-case ASCII lead bytes when not case-sensitive. Returns the length.
std::size_t CopyForGlob(const YString& text, unsigned char* buffer, bool caseSensitive)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.c_str());
    const std::size_t n = CLength(text);
    std::size_t at = 0;
    while (at < n)
    {
        std::size_t size = CharSize(p[at]);
        if (size > n - at)
            size = n - at;
        // With 1025 bytes copied, a two-byte character no longer fits, so copying ends there and
        // the rest of the text plays no part.
        if (at + size > kGlobBytes)
            break;
        buffer[at] = caseSensitive ? p[at] : Fold(p[at]);
        for (std::size_t i = 1; i < size; ++i)
            buffer[at + i] = p[at + i];
        at += size;
    }
    return at;
}

enum GlobToken : unsigned char
{
    TokenLiteral,
    TokenOne,
    TokenStar,
    TokenNever // an escape with nothing after it
};

// The byte has a meaning for TokenLiteral only; the other tokens carry 0.
struct GlobItem
{
    GlobToken token;
    unsigned char byte;
};

// The wildcard matcher, iteratively: on a mismatch only the most recent star
// is resumed (one byte further), which gives the result of trying every
// position for every star in time bounded by text length times pattern length.
bool MatchTokens(const GlobItem* items, std::size_t count, const unsigned char* text,
                 std::size_t length)
{
    std::size_t ti = 0;
    std::size_t pi = 0;
    bool haveStar = false;
    std::size_t starItem = 0;
    std::size_t starText = 0;
    // Take items a, star, b and text "axbcb". The star first takes nothing, then grows over x; b
    // matches at 2, but text remains. The star is resumed twice more, b matches at 4, and both
    // sides end together.
    while (ti < length)
    {
        if (pi < count && (items[pi].token == TokenOne ||
                           (items[pi].token == TokenLiteral && items[pi].byte == text[ti])))
        {
            ++pi;
            ++ti;
        }
        else if (pi < count && items[pi].token == TokenStar)
        {
            haveStar = true;
            starItem = pi++;
            starText = ti;
        }
        else if (haveStar)
        {
            pi = starItem + 1;
            ti = ++starText;
        }
        else
        {
            return false;
        }
    }
    // The text is used up, so only stars, which can match nothing, may remain. A TokenNever stops
    // this loop and makes the result false.
    while (pi < count && items[pi].token == TokenStar)
        ++pi;
    return pi == count;
}

} // namespace

bool Check(const YString& text, const Descriptor& descriptor)
{
    const YString& pattern = descriptor.GetPattern();
    const bool caseSensitive = descriptor.IsCaseSensitive();
    switch (descriptor.GetType())
    {
    case MATCH_REGEX:
    {
        if (pattern == REGEX_ANY)
            return true;
        // The local shared pointer keeps the expression alive during the match even if another
        // thread stores its own.
        std::shared_ptr<const YCompiledRegex> compiled = descriptor.LoadRegex();
        if (!compiled)
        {
            try
            {
                // Two threads may both find no expression and compile one each. Both come from the
                // same pattern and flag, so it doesn't matter which is stored last.
                compiled = std::make_shared<const YCompiledRegex>(Compile(pattern, caseSensitive));
            }
            catch (const std::exception& e)
            {
                RaiseRegex(text, pattern, e);
            }
            descriptor.StoreRegex(compiled);
        }
        return MatchCompiled(text, pattern, *compiled);
    }
    case MATCH_GLOB:
        if (pattern == GLOB_ANY)
            return true;
        return Glob(text, pattern, caseSensitive);
    case MATCH_EXACT:
        return Exact(text, pattern, caseSensitive);
    case MATCH_CONTAINS:
        return Contains(text, pattern, caseSensitive);
    case MATCH_CONTAINS_ANY_OF:
        return text.ContainsAnyOf(pattern, caseSensitive);
    case MATCH_STARTS_WITH:
        return StartsWith(text, pattern, caseSensitive);
    case MATCH_ENDS_WITH:
        return text.EndsWith(pattern, caseSensitive);
    case MATCH_ANY:
        return true;
    default:
        break;
    }
    // Reached by type "none" too: FromJSON accepts that name, but it can't be checked against a
    // text.
    throw Exception::MakeYError(
        Exception::EXCEPTION_TYPE_CCODE, 15, ZYNERR_INVALID_PARAM, __LINE__, kFile, "Check",
        "No such match type " + Util::NumberToString<unsigned int>(descriptor.GetType()));
}

bool RegExp(const YString& text, const YString& pattern, bool caseSensitive)
{
    if (pattern == REGEX_ANY)
        return true;
    try
    {
        // Compiles on every call; for repeated tests a Descriptor run through Check compiles once.
        return WholeMatch(text, Compile(pattern, caseSensitive));
    }
    catch (const std::exception& e)
    {
        RaiseRegex(text, pattern, e);
    }
}

bool Glob(const YString& text, const YString& pattern, bool caseSensitive)
{
    if (pattern == GLOB_ANY)
        return true;
    unsigned char t[kGlobBytes + 1];
    unsigned char p[kGlobBytes + 1];
    const std::size_t textLength = CopyForGlob(text, t, caseSensitive);
    const std::size_t patternLength = CopyForGlob(pattern, p, caseSensitive);
    // Compared before escapes are read, so a pattern always matches its own spelling: text a\b
    // fits pattern a\b, which the tokens below would read as ab.
    if (textLength == patternLength && std::memcmp(t, p, textLength) == 0)
        return true;

    // Remove one layer of escapes, then read the matcher's own escapes.
    unsigned char stripped[kGlobPatternBytes];
    std::size_t strippedLength = 0;
    // Because two layers are read, a literal star takes two backslashes: \\* becomes \* here and
    // then a literal, while \* becomes a plain star and stays a wildcard.
    for (std::size_t i = 0; i < patternLength && strippedLength < kGlobPatternBytes; ++i)
    {
        // A single backslash at the very end is dropped.
        if (p[i] == '\\' && ++i == patternLength)
            break;
        stripped[strippedLength++] = p[i];
    }
    // Each stripped byte yields at most one item, so the same size is enough.
    GlobItem items[kGlobPatternBytes];
    std::size_t count = 0;
    for (std::size_t i = 0; i < strippedLength; ++i)
    {
        const unsigned char c = stripped[i];
        if (c == '\\')
        {
            // Happens for a pattern ending in two backslashes, of which the first pass leaves one.
            if (++i == strippedLength)
                items[count++] = GlobItem{TokenNever, 0};
            else
                items[count++] = GlobItem{TokenLiteral, stripped[i]};
        }
        else if (c == '*')
        {
            // Runs of stars match like one star.
            if (count == 0 || items[count - 1].token != TokenStar)
                items[count++] = GlobItem{TokenStar, 0};
        }
        else if (c == '?')
        {
            // Stands for one byte, so a two-byte character needs two question marks.
            items[count++] = GlobItem{TokenOne, 0};
        }
        else
        {
            items[count++] = GlobItem{TokenLiteral, c};
        }
    }
    // Text and pattern were folded alike when copied, so the matcher needs no case flag.
    return MatchTokens(items, count, t, textLength);
}

} // namespace Match
} // namespace Zyn
