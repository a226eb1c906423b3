/*
 * Implements a UTF-8 string on top of std::string whose positions and lengths count characters,
 * not bytes. ByteOffset and Advance turn a position into a byte offset; searches walk character
 * boundaries and report positions that Left, Right, Mid and the splitting methods take up again.
 * GetLength caches its count in m_count next to the byte size it belongs to. Assignments and edits
 * call BeginChange before touching the bytes, then EndChange or a direct update of the count.
 * Trailing NULs are trimmed on construction and assignment, and much of the code stops at an inner
 * NUL.
 */
#include "Zyn/String/YString.h"

#include "Zyn/String/Ascii.h"

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/String/Encoding.h"
#include "Zyn/ZynFoundation/boostapi.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace Zyn
{

namespace
{

const char* const s_file = "libzyn/Zyn/String/YString";

[[noreturn]] void RaiseInvalidParam(unsigned int line, const char* function)
{
    throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 510, ZYNERR_INVALID_PARAM, line,
                                s_file, function, YString());
}

// Working on unsigned bytes keeps values from 0x80 up from turning negative; these pass through
// unfolded.
inline unsigned char Fold(unsigned char b)
{
    return static_cast<unsigned char>(String::AsciiToLower(static_cast<char>(b)));
}

// Byte length of the character at offset, never reaching past size.
inline std::size_t StepClamped(const char* text, std::size_t offset, std::size_t size)
{
    // offset must be below size. The result is at least 1, so walks that add it always advance: a
    // lead byte 0xE2 standing last claims 3 bytes but yields 1.
    const std::size_t step = String::GetChrSize<char>(text + offset);
    return step <= size - offset ? step : size - offset;
}

// True when the len bytes of what match text at offset (which holds at least len bytes).
inline bool MatchAt(const char* text, const char* what, std::size_t len, bool caseSensitive)
{
    // Comparing the first byte inline spares most positions the memcmp call. An empty what matches
    // anywhere.
    if (caseSensitive)
        return len == 0 || (text[0] == what[0] && std::memcmp(text, what, len) == 0);
    for (std::size_t i = 0; i < len; ++i)
    {
        if (Fold(static_cast<unsigned char>(text[i])) != Fold(static_cast<unsigned char>(what[i])))
            return false;
    }
    return true;
}

inline unsigned int Narrow(std::size_t value)
{
    // Raises rather than cutting off a value that does not fit 32 bits.
    return Util::NumericCast<unsigned int>(value);
}

} // namespace

// ---------------------------------------------------------------------------
// Construction and assignment

YString::YString(const char* text)
{
    if (text != nullptr)
        std::string::assign(text);
}

// A null text gives an empty string whatever the length says. NULs inside the text are kept; those
// at its end are dropped.
YString::YString(const char* text, std::size_t length)
    : std::string(text != nullptr ? text : "", text != nullptr ? length : 0)
{
    // A new string has no count yet: only trailing NULs need work.
    if (!std::string::empty() && std::string::back() == '\0')
        TrimTrailingNul();
}

YString::YString(char c)
{
    if (c != '\0')
        std::string::push_back(c);
}

YString::YString(const wchar_t* text)
{
    if (text != nullptr)
    {
        Memory::YHeap<char> converted = String::Convert<wchar_t, char>(text);
        // The buffer is larger than the text, so the copy goes by the NUL and not by the buffer's
        // size. It must happen before converted is destroyed.
        std::string::assign(static_cast<const char*>(converted));
    }
}

YString::YString(const std::string& text)
    : std::string(text)
{
    TrimTrailingNul();
}

YString::YString(std::string&& text) noexcept
    : std::string(std::move(text))
{
    // Trimming only shortens the text and so needs no allocation, which fits the noexcept promise.
    if (!std::string::empty() && std::string::back() == '\0')
        TrimTrailingNul();
}

// Equal bytes have an equal character count, so the cached one is copied instead of being counted
// again.
YString::YString(const YString& other)
    : std::string(other)
    , m_count(other.m_count.load(std::memory_order_relaxed))
{
}

YString& YString::operator=(const YString& other)
{
    if (this != &other)
    {
        // The self-assignment test comes first, so assigning a string to itself leaves its text
        // and its count alone.
        BeginChange();
        std::string::operator=(other);
        m_count.store(other.m_count.load(std::memory_order_relaxed), std::memory_order_relaxed);
    }
    return *this;
}

YString& YString::operator=(YString&& other) noexcept
{
    if (this != &other)
    {
        BeginChange();
        std::string::operator=(std::move(static_cast<std::string&>(other)));
        // The standard leaves a moved-from string in an unspecified state; clearing it guarantees
        // that the source is empty. Both counts are dropped because both texts have changed.
        other.std::string::clear();
        other.Invalidate();
        Invalidate();
    }
    return *this;
}

YString& YString::operator=(const char* text)
{
    // Null leaves the text as it is, whereas the constructor turns null into an empty text.
    if (text != nullptr)
    {
        BeginChange();
        std::string::assign(text);
        Invalidate();
    }
    return *this;
}

YString& YString::operator=(char c)
{
    BeginChange();
    std::string::clear();
    if (c != '\0')
        std::string::push_back(c);
    Invalidate();
    return *this;
}

YString& YString::operator=(const wchar_t* text)
{
    // Converting into a temporary first means that invalid wide text raises while this string is
    // still unchanged. Null converts to an empty text and so empties this string, unlike the char
    // pointer assignment.
    YString converted(text);
    return *this = std::move(converted);
}

YString& YString::operator=(const std::string& text)
{
    // text may be this very object seen through its base class, so the addresses are compared as
    // base pointers.
    if (static_cast<const std::string*>(this) != &text)
    {
        BeginChange();
        std::string::operator=(text);
        TrimTrailingNul();
    }
    return *this;
}

YString& YString::operator=(std::string&& text) noexcept
{
    if (static_cast<std::string*>(this) != &text)
    {
        BeginChange();
        std::string::operator=(std::move(text));
        TrimTrailingNul();
    }
    return *this;
}

// Cuts the NULs at the end with one erase: "ab\0c\0\0" becomes "ab\0c". The count is dropped even
// when nothing was cut, because the assignments above rely on this call for it.
void YString::TrimTrailingNul() noexcept
{
    std::size_t n = size();
    const char* p = std::string::data();
    while (n != 0 && p[n - 1] == '\0')
        --n;
    if (n != size())
        std::string::erase(n);
    Invalidate();
}

YString::iterator YString::erase(const_iterator position)
{
    // The index has to be taken first, since erasing invalidates iterators at and behind the
    // position.
    const size_type index = static_cast<size_type>(position - cbegin());
    BeginChange();
    std::string::erase(position);
    EndChange();
    // Clamping keeps the iterator in range should the text end before the old index.
    return std::string::begin() + static_cast<difference_type>(std::min(index, size()));
}

YString::iterator YString::erase(const_iterator first, const_iterator last)
{
    const size_type index = static_cast<size_type>(first - cbegin());
    BeginChange();
    std::string::erase(first, last);
    EndChange();
    return std::string::begin() + static_cast<difference_type>(std::min(index, size()));
}

void YString::swap(YString& other) noexcept
{
    std::string::swap(other);
    // The counts change sides with their texts, so neither string has to be counted again.
    const unsigned long long mine = m_count.load(std::memory_order_relaxed);
    m_count.store(other.m_count.load(std::memory_order_relaxed), std::memory_order_relaxed);
    other.m_count.store(mine, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Walking helpers

YString::size_type YString::ByteOffset(unsigned int pos) const noexcept
{
    // A character takes at least one byte, so a position at or beyond the byte size cannot exist.
    // A position equal to the character count may still pass when there are multi-byte characters:
    // "é" has 2 bytes, so position 1 yields offset 2, the terminating NUL. Callers have to cope
    // with both npos and size() for the end.
    if (pos >= size())
        return npos;
    return Advance(0, pos);
}

// offset must be a character boundary no greater than size(). At the end the terminating NUL
// claims one byte, more than the 0 left, so a further step gives npos. A cut-off last character
// also gives npos here instead of being clamped. NULs inside the text are stepped over as single
// bytes.
YString::size_type YString::Advance(size_type offset, unsigned int steps) const noexcept
{
    const std::size_t n = size();
    const char* p = c_str();
    for (unsigned int i = 0; i < steps; ++i)
    {
        // One-byte characters are the common case; skip the table for them.
        const std::size_t step =
            static_cast<unsigned char>(p[offset]) < 0xC0 ? 1 : String::GetChrSize<char>(p + offset);
        if (step > n - offset)
            return npos;
        offset += step;
    }
    return offset;
}

YString::size_type YString::CLength() const noexcept
{
    const char* p = c_str();
    const void* nul = std::memchr(p, '\0', size());
    return nul == nullptr ? size() : static_cast<size_type>(static_cast<const char*>(nul) - p);
}

// The reverse of ByteOffset. An offset inside a character counts that character as passed: offset
// 1 in "é" gives 1. Counting stops at a NUL.
unsigned int YString::CharIndex(size_type offset) const
{
    const char* p = c_str();
    const std::size_t n = size();
    std::size_t at = 0;
    std::size_t count = 0;
    while (at < offset && at < n && p[at] != '\0')
    {
        at += StepClamped(p, at, n);
        ++count;
    }
    return Narrow(count);
}

unsigned int YString::GetLength() const
{
    const unsigned long long cached = m_count.load(std::memory_order_relaxed);
    // Comparing the stored size catches a length changed through the std::string base, but not
    // bytes replaced at equal length; such a change must drop the count itself. Size and count
    // share one atomic word, so relaxed loads cannot pair a size with another text's count. For
    // "aé" the word is (3 << 32) | 2.
    if (cached != s_noCount && (cached >> 32) == size())
        return static_cast<unsigned int>(cached);
    const char* p = c_str();
    const std::size_t n = size();
    std::size_t at = 0;
    std::size_t count = 0;
    while (at < n)
    {
        const unsigned char b = static_cast<unsigned char>(p[at]);
        if (b == 0)
            break;
        // Continuation bytes fall under 0xC0 too, so a stray one counts as a character of its own.
        at += b < 0xC0 ? 1 : StepClamped(p, at, n);
        ++count;
    }
    const unsigned int result = Narrow(count);
    // Texts of 4 GiB and more are counted every time.
    if (n < (1ULL << 32))
        m_count.store((static_cast<unsigned long long>(n) << 32) | result,
                      std::memory_order_relaxed);
    return result;
}

// from must be a character boundary. Moving by whole characters keeps a match from starting inside
// one. An empty what matches at from if a character other than NUL stands there.
YString::size_type YString::FindBytes(const char* what, size_type whatLen, size_type from,
                                      bool caseSensitive) const noexcept
{
    const char* p = c_str();
    const std::size_t n = size();
    std::size_t at = from;
    while (at < n && p[at] != '\0')
    {
        if (whatLen <= n - at && MatchAt(p + at, what, whatLen, caseSensitive))
            return at;
        at += StepClamped(p, at, n);
    }
    return npos;
}

// ---------------------------------------------------------------------------
// Element access

const char& YString::At(unsigned int index) const
{
    // index counts characters; the reference returned is to the first byte of that character.
    const size_type offset = ByteOffset(index);
    if (offset == npos)
        RaiseInvalidParam(207, "At");
    return c_str()[offset];
}

const char& YString::First() const
{
    if (empty())
        RaiseInvalidParam(193, "First");
    return c_str()[0];
}

const char& YString::Last() const
{
    if (empty())
        RaiseInvalidParam(181, "Last");
    // This is the last byte, which for a multi-byte character is its final continuation byte.
    return c_str()[size() - 1];
}

// ---------------------------------------------------------------------------
// Searching

unsigned int YString::Find(const char* what, unsigned int start, bool caseSensitive) const
{
    // A start beyond the text is answered with NoPos, not with an error. what must not be null.
    const size_type from = ByteOffset(start);
    if (from == npos)
        return NoPos;
    const char* p = c_str();
    const std::size_t n = size();
    const std::size_t whatLen = std::strlen(what);
    // at counts bytes and index counts characters; they have to advance together because the
    // caller gets index.
    std::size_t at = from;
    std::size_t index = start;
    if (caseSensitive && whatLen != 0)
    {
        // Let the byte search find candidates; walk character boundaries only
        // up to each candidate. A match never spans a NUL byte.
        const void* nul = std::memchr(p + at, '\0', n - at);
        const std::size_t limit =
            nul == nullptr ? n : static_cast<std::size_t>(static_cast<const char*>(nul) - p);
        const std::string_view view(p, limit);
        const std::string_view needle(what, whatLen);
        for (;;)
        {
            const std::size_t candidate = view.find(needle, at);
            if (candidate == std::string_view::npos)
                return NoPos;
            while (at < candidate)
            {
                at += StepClamped(p, at, n);
                ++index;
            }
            // If the walk overshot, the candidate lay inside a character and the search resumes
            // from at. Searching "é©" (C3 A9 C2 A9) for the byte A9 rejects the candidates 1 and 3
            // this way.
            if (at == candidate)
                return Narrow(index);
        }
    }
    // Reached when case is ignored or what is empty; an empty what is found at start itself.
    while (at < n && p[at] != '\0')
    {
        if (whatLen <= n - at && MatchAt(p + at, what, whatLen, caseSensitive))
            return Narrow(index);
        at += StepClamped(p, at, n);
        ++index;
    }
    return NoPos;
}

bool YString::EndsWith(const YString& suffix, bool caseSensitive) const
{
    const unsigned int slen = suffix.GetLength();
    const unsigned int len = GetLength();
    if (len < slen)
        return false;
    if (slen == 0)
        return true;
    // The suffix length is subtracted in characters and then turned into bytes: "café" and "fé"
    // give position 4 - 2 = 2.
    const size_type offset = ByteOffset(len - slen);
    if (offset == npos)
        return false;
    const unsigned char* a = reinterpret_cast<const unsigned char*>(c_str()) + offset;
    const unsigned char* b = reinterpret_cast<const unsigned char*>(suffix.c_str());
    // Both texts end in a NUL, so the loop stops at a difference or when both end together, and
    // reads past neither.
    for (;; ++a, ++b)
    {
        const unsigned char ca = caseSensitive ? *a : Fold(*a);
        const unsigned char cb = caseSensitive ? *b : Fold(*b);
        if (ca != cb)
            return false;
        if (ca == 0)
            return true;
    }
}

bool YString::ContainsAnyOf(const YString& characters, bool caseSensitive) const
{
    const char* p = characters.c_str();
    const std::size_t n = characters.size();
    std::size_t at = 0;
    while (at < n && p[at] != '\0')
    {
        const std::size_t step = StepClamped(p, at, n);
        // The whole character is looked for, so two characters that merely share a byte do not
        // match.
        if (FindBytes(p + at, step, 0, caseSensitive) != npos)
            return true;
        at += step;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Pieces

YString YString::Left(unsigned int n) const
{
    if (empty())
        return YString();
    // With enough characters asked for, the whole string is copied, including bytes behind an
    // inner NUL.
    if (n >= GetLength())
        return *this;
    return YString(c_str(), ByteOffset(n));
}

YString YString::Right(unsigned int n) const
{
    if (empty())
        return YString();
    const unsigned int count = GetLength();
    if (n >= count)
        return *this;
    const size_type offset = ByteOffset(count - n);
    // For n of 0 the offset is npos or the end of the text; both give an empty result.
    if (offset == npos)
        return YString();
    return YString(c_str() + offset);
}

YString YString::Mid(unsigned int start, unsigned int count) const
{
    const size_type from = ByteOffset(start);
    if (from == npos)
        return YString();
    size_type to = npos;
    if (count != NoPos)
    {
        // A sum that wraps counts as no end: start 5 and count 4294967294 give 3, which is below
        // start, so the rest of the text is taken.
        const unsigned int end = start + count; // wraps like the 32-bit positions it models
        // Character positions never exceed byte offsets, so an end at or beyond size() needs no
        // walk. A lower end may still lie behind the last character; Advance then gives npos,
        // which also means the rest.
        if (end >= start && end < size())
            to = Advance(from, count);
    }
    const char* p = c_str() + from;
    if (to == npos)
        return YString(p);
    const std::size_t len = to - from;
    // A counted piece stops at a NUL just as the uncounted one above does.
    const void* nul = std::memchr(p, '\0', len);
    return YString(p, nul == nullptr ? len
                                     : static_cast<std::size_t>(static_cast<const char*>(nul) - p));
}

YString YString::Section(const YString& separator, unsigned int start, unsigned int* next,
                         bool caseSensitive) const
{
    // On entry *next must hold the position that start stands for, because the distance moved is
    // added to it. For "a,b" with start and *next at 0, the separator is found at 1, *next becomes
    // 0 + 1 + 1 = 2 and "a" is returned; the next call finds none, sets NoPos and returns "b".
    const unsigned int found = Find(separator.c_str(), start, caseSensitive);
    if (found == NoPos)
    {
        *next = NoPos;
        return Mid(start, NoPos);
    }
    // The sum is made in 64 bits so that one too large for a position raises in the cast instead
    // of wrapping.
    const unsigned long long advanced =
        static_cast<unsigned long long>(*next) + (found - start) + separator.GetLength();
    unsigned int value = Util::NumericCast<unsigned int>(advanced);
    // A separator at the very end leads to no further piece: "a," gives 2, which is not below the
    // length 2.
    if (value >= GetLength())
        value = NoPos;
    *next = value;
    return Mid(start, found - start);
}

std::vector<YString> YString::SectionVector(char separator, bool caseSensitive,
                                            bool skipEmpty) const
{
    // A NUL separator becomes an empty string, so the text comes back as one piece.
    return SectionVector(YString(separator), caseSensitive, skipEmpty);
}

std::vector<YString> YString::SectionVector(const YString& separator, bool caseSensitive,
                                            bool skipEmpty) const
{
    std::vector<YString> pieces;
    // GetLength stops at a NUL, so a separator that begins with one counts as empty as well.
    if (separator.GetLength() == 0)
    {
        // An empty separator would never advance; the text is one piece.
        if (!(skipEmpty && GetLength() == 0))
            pieces.push_back(Mid(0, NoPos));
        return pieces;
    }
    const char* const what = separator.c_str();
    const std::size_t whatLen = std::strlen(what);
    if (whatLen != separator.size())
    {
        // A separator with a NUL byte: piece by piece, as Section finds them.
        unsigned int position = 0;
        unsigned int next = 0;
        for (;;)
        {
            YString piece = Section(separator, position, &next, caseSensitive);
            if (!(skipEmpty && piece.GetLength() == 0))
                pieces.push_back(std::move(piece));
            if (next == NoPos)
                break;
            position = next;
        }
        return pieces;
    }

    // One walk over the text, with the pieces Section would give: a match
    // starts on a character boundary, nothing after a NUL byte counts, and a
    // separator at the very end starts no further (empty) piece.
    const char* const p = c_str();
    const std::size_t n = size();
    const void* const nul = std::memchr(p, '\0', n);
    const std::size_t limit =
        nul == nullptr ? n : static_cast<std::size_t>(static_cast<const char*>(nul) - p);
    const std::string_view view(p, limit);
    const std::string_view needle(what, whatLen);
    // The lengths are in characters, to be compared with index; at, limit and whatLen are in
    // bytes.
    const std::size_t length = GetLength();
    const std::size_t separatorLength = separator.GetLength();
    std::size_t at = 0;
    std::size_t index = 0;
    for (;;)
    {
        std::size_t scan = at;
        std::size_t scanIndex = index;
        std::size_t match = std::string_view::npos;
        if (caseSensitive)
        {
            for (;;)
            {
                const std::size_t candidate = view.find(needle, scan);
                if (candidate == std::string_view::npos)
                    break;
                while (scan < candidate)
                {
                    scan += StepClamped(p, scan, n);
                    ++scanIndex;
                }
                // As in Find, a candidate passed by the walk began inside a character and is
                // skipped.
                if (scan == candidate)
                {
                    match = scan;
                    break;
                }
            }
        }
        else
        {
            while (scan < limit)
            {
                if (whatLen <= n - scan && MatchAt(p + scan, what, whatLen, false))
                {
                    match = scan;
                    break;
                }
                scan += StepClamped(p, scan, n);
                ++scanIndex;
            }
        }
        const std::size_t end = match == std::string_view::npos ? limit : match;
        // "a,,b" gives "a", "" and "b", or just "a" and "b" with skipEmpty. An empty text gives
        // one empty piece without skipEmpty.
        if (!(skipEmpty && end == at))
            pieces.emplace_back(p + at, end - at);
        // The test is made after the piece is stored, so the text before a final separator is kept
        // while the emptiness behind it is not.
        if (match == std::string_view::npos || scanIndex + separatorLength >= length)
            break;
        at = match + whatLen;
        index = scanIndex + separatorLength;
    }
    return pieces;
}

std::pair<YString, YString> YString::Split(const YString& separator, bool caseSensitive) const
{
    if (empty())
        return {YString(), YString()};
    const unsigned int i = Find(separator.c_str(), 0, caseSensitive);
    // Without a separator the whole text is the first half.
    if (i == NoPos)
        return {*this, YString()};
    const unsigned long long len = GetLength();
    const unsigned long long slen = separator.GetLength();
    // "key=a=b" split at "=" has i = 3 and length 7, so 7 - 3 - 1 = 3 characters remain: "key" and
    // "a=b". The comparison keeps the subtraction from going below zero.
    const unsigned int rest = len < i + slen ? 0 : static_cast<unsigned int>(len - i - slen);
    return {Left(i), Right(rest)};
}

std::pair<YString, YString> YString::Split(char separator, bool caseSensitive, bool escaped) const
{
    if (!escaped)
        return Split(YString(separator), caseSensitive);
    // escaped means that the separator searched for is a backslash followed by the character, and
    // both are dropped from the halves.
    YString escapedSeparator('\\');
    escapedSeparator += separator;
    return Split(escapedSeparator, caseSensitive);
}

std::pair<YString, YString> YString::SplitLast(const YString& separator, bool caseSensitive) const
{
    if (empty())
        return {YString(), YString()};
    unsigned int last = Find(separator.c_str(), 0, caseSensitive);
    if (last == NoPos)
        return {*this, YString()};
    for (;;)
    {
        // Advancing by one character rather than by the separator's length lets overlapping
        // matches count: "a---b" split at "--" finds 1, then 2, and gives "a-" and "b".
        const unsigned int again = Find(separator.c_str(), last + 1, caseSensitive);
        if (again == NoPos)
            break;
        last = again;
    }
    const unsigned long long len = GetLength();
    const unsigned long long slen = separator.GetLength();
    const unsigned int rest = len < last + slen ? 0 : static_cast<unsigned int>(len - last - slen);
    return {Left(last), Right(rest)};
}

YString YString::VectorSection(char separator, const std::vector<YString>& pieces)
{
    YString result;
    for (const YString& piece : pieces)
    {
        // The test is on the result, not on the piece number, so leading empty pieces leave no
        // separator while later ones do: "", "a", "", "b" with ',' gives "a,,b".
        if (!result.empty())
            result += separator;
        result += piece;
    }
    return result;
}

// ---------------------------------------------------------------------------
// Changing in place

YString& YString::Truncate(unsigned int n)
{
    // A text that is short enough is left alone, cached count included. Below the length,
    // ByteOffset yields a valid offset, which erase requires.
    if (n < GetLength())
    {
        const size_type offset = ByteOffset(n);
        BeginChange();
        std::string::erase(offset);
        EndChange();
    }
    return *this;
}

YString& YString::TrimLeft(unsigned int n)
{
    // The length ends at the first NUL, so trimming that many characters also discards what
    // follows the NUL.
    if (n >= GetLength())
    {
        BeginChange();
        std::string::clear();
        Invalidate();
        return *this;
    }
    const size_type offset = ByteOffset(n);
    if (offset != npos)
    {
        BeginChange();
        std::string::erase(0, offset);
        EndChange();
    }
    return *this;
}

namespace
{
// These are single ASCII bytes, which do not occur inside valid multi-byte UTF-8 characters, so
// the trimming below can search by bytes.
const char s_whiteSpace[] = " \t\n\r";
}

YString& YString::TrimWhiteSpacesLeft()
{
    const size_type first = find_first_not_of(s_whiteSpace);
    if (first != 0)
    {
        BeginChange();
        // npos means there is nothing but white space, and the whole text goes.
        std::string::erase(0, first == npos ? size() : first);
        EndChange();
    }
    return *this;
}

YString& YString::TrimWhiteSpacesRight()
{
    const size_type last = find_last_not_of(s_whiteSpace);
    // For a text of white space alone, or an empty one, keep is 0.
    const size_type keep = last == npos ? 0 : last + 1;
    if (keep != size())
    {
        BeginChange();
        std::string::erase(keep);
        EndChange();
    }
    return *this;
}

void YString::Delete(unsigned int start, unsigned int count)
{
    // A start beyond the end is ignored here, while Remove and Replace raise for it.
    const size_type offset = ByteOffset(start);
    if (offset == npos)
        return;
    BeginChange();
    std::string::erase(offset, count == NoPos ? npos : static_cast<size_type>(count));
    EndChange();
}

void YString::Remove(char c, unsigned int start, unsigned int maxCount, bool caseSensitive)
{
    if (empty())
        return;
    // The position is checked before maxCount, so a bad start raises even when nothing is to be
    // removed. An empty text has already returned by then.
    const size_type from = ByteOffset(start);
    if (from == npos)
        RaiseInvalidParam(544, "Remove");
    if (maxCount == 0)
        return;
    const unsigned char wanted =
        caseSensitive ? static_cast<unsigned char>(c) : Fold(static_cast<unsigned char>(c));
    const char* p = c_str();
    const std::size_t n = size();
    // The remaining text is built aside and swapped in at the end: removing 'a' from "banana" with
    // start 1 and maxCount 1 keeps "b", drops one 'a' and copies on, giving "bnana".
    std::string kept;
    kept.reserve(n);
    kept.append(p, from);
    unsigned int removed = 0;
    std::size_t at = from;
    while (at < n)
    {
        const std::size_t step = StepClamped(p, at, n);
        const unsigned char b = static_cast<unsigned char>(p[at]);
        // Only one-byte characters can match, so a byte inside a longer character is not taken out
        // of it.
        if (step == 1 && removed != maxCount && (caseSensitive ? b : Fold(b)) == wanted)
            ++removed;
        else
            kept.append(p + at, step);
        at += step;
    }
    // Without a removal the text and its cached count stay untouched.
    if (removed == 0)
        return;
    BeginChange();
    std::string::operator=(std::move(kept));
    EndChange();
}

unsigned int YString::Replace(const char* what, const char* with, unsigned int start,
                              unsigned int maxCount, bool caseSensitive)
{
    const std::size_t whatLen = std::strlen(what);
    // An empty what would match without advancing, so it replaces nothing.
    if (whatLen == 0 || empty())
        return 0;
    const size_type from = ByteOffset(start);
    if (from == npos)
        RaiseInvalidParam(1235, "Replace");
    // Nothing to replace when the bytes occur nowhere: matches are only
    // looked for where the bytes could be.
    if (caseSensitive && std::string::find(what, from, whatLen) == npos)
        return 0;
    const std::size_t withLen = std::strlen(with);
    const char* p = c_str();
    const std::size_t n = size();
    std::string result;
    result.reserve(n);
    result.append(p, from);
    unsigned int replaced = 0;
    std::size_t at = from;
    while (at < n)
    {
        if (whatLen <= n - at && MatchAt(p + at, what, whatLen, caseSensitive))
        {
            result.append(with, withLen);
            // The walk continues behind the match in the old text, so inserted text is not
            // searched again: replacing "aa" by "a" in "aaa" gives "aa" with one replacement.
            at += whatLen;
            ++replaced;
            // The comparison follows the increment, so a maxCount of 0 does not stop the loop at
            // the first match, in contrast to Remove.
            if (replaced == maxCount)
                break;
            continue;
        }
        const std::size_t step = StepClamped(p, at, n);
        result.append(p + at, step);
        at += step;
    }
    if (replaced == 0)
        return 0;
    // Copies what is left after stopping at maxCount; after a full walk this is empty.
    result.append(p + at, n - at);
    BeginChange();
    // The old bytes stay in place until the result is complete, so what and with may point into
    // this string.
    std::string::operator=(std::move(result));
    EndChange();
    return replaced;
}

// ---------------------------------------------------------------------------
// Orderings, equality, concatenation

bool YString::CaseInsensitiveLess::operator()(const YString& a, const YString& b) const
{
    const std::size_t na = a.size();
    const std::size_t nb = b.size();
    const char* pa = a.c_str();
    const char* pb = b.c_str();
    const std::size_t n = na > nb ? na : nb;
    for (std::size_t i = 0; i < n; ++i)
    {
        // Bytes are compared as signed values and a missing byte counts as 0. "ab" therefore
        // orders before "abc", but "abé" orders before "ab", since 0xC3 is -61. Sorted containers
        // depend on this order staying as it is.
        const signed char ca =
            i < na ? static_cast<signed char>(Fold(static_cast<unsigned char>(pa[i]))) : 0;
        const signed char cb =
            i < nb ? static_cast<signed char>(Fold(static_cast<unsigned char>(pb[i]))) : 0;
        if (ca != cb)
            return ca < cb;
    }
    return false;
}

bool operator==(const YString& a, const YString& b) noexcept
{
    // Equality ends at the first NUL, so bytes behind it make no difference here, although
    // CaseInsensitiveLess looks at them.
    return std::strcmp(a.c_str(), b.c_str()) == 0;
}

bool operator==(const YString& a, const char* b) noexcept
{
    // Null equals an empty text, and also one that begins with a NUL.
    return b != nullptr ? std::strcmp(a.c_str(), b) == 0 : a.c_str()[0] == '\0';
}

bool operator==(const char* a, const YString& b) noexcept
{
    return b == a;
}

bool operator==(const YString& a, const std::string& b) noexcept
{
    return std::strcmp(a.c_str(), b.c_str()) == 0;
}

bool operator==(const std::string& a, const YString& b) noexcept
{
    return b == a;
}

YString operator+(const YString& a, const YString& b)
{
    YString result(a);
    result += b;
    return result;
}

YString operator+(const YString& a, const char* b)
{
    YString result(a);
    if (b != nullptr)
        result += b;
    return result;
}

YString operator+(const YString& a, const std::string& b)
{
    YString result(a);
    result += b;
    return result;
}

YString operator+(const YString& a, std::string&& b)
{
    YString result(a);
    result += b;
    return result;
}

YString operator+(std::string&& a, const YString& b)
{
    // Moving takes over the left operand's buffer, so appending may need no new allocation.
    YString result(std::move(a));
    result += b;
    return result;
}

YString operator+(const YString& a, char c)
{
    YString result(a);
    if (c != '\0')
        result += c;
    return result;
}

YString operator+(char c, const YString& s)
{
    YString result(c);
    result += s;
    return result;
}

YString operator+(const std::string& a, const YString& b)
{
    // Building the YString first trims trailing NULs of a, so they do not end up between the two
    // parts.
    YString result(a);
    result += b;
    return result;
}

YString operator+(const char* a, YString&& s)
{
    YString result(std::move(s));
    // Inserting in front reuses the buffer of s; a null or empty prefix leaves it as moved.
    if (a != nullptr && *a != '\0')
        result.insert(0, a);
    return result;
}

YString operator+(const char* a, const YString& s)
{
    // The constructor turns null into an empty text, so no test is needed here.
    YString result(a);
    result += s;
    return result;
}

YString operator+(YString&& a, const YString& b)
{
    YString result(std::move(a));
    result += b;
    return result;
}

YString operator+(YString&& a, const char* b)
{
    YString result(std::move(a));
    if (b != nullptr)
        result += b;
    return result;
}

YString operator+(YString&& a, const std::string& b)
{
    YString result(std::move(a));
    result += b;
    return result;
}

YString operator+(YString&& a, std::string&& b)
{
    YString result(std::move(a));
    result += b;
    return result;
}

YString operator+(YString&& a, char c)
{
    YString result(std::move(a));
    if (c != '\0')
        result += c;
    return result;
}

} // namespace Zyn

std::size_t std::hash<Zyn::YString>::operator()(const Zyn::YString& s) const noexcept
{
    // Hashing up to the first NUL matches operator==: "a" and "a\0b" compare equal and so must
    // share a hash, or unordered containers would keep both.
    return std::hash<std::string_view>()(std::string_view(s.c_str()));
}
