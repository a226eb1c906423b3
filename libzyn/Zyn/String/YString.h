#pragma once

#include "Zyn/Memory/YHeap.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace Zyn
{

// The framework's text: UTF-8 bytes in a standard byte string plus a cached
// character count. Positions and lengths of YString's own operations count
// UTF-8 characters (a character's byte length is decided by its lead byte,
// nothing is validated); 0xFFFFFFFF (NoPos) means not found / to the end / no
// limit. Counting, searching and taking pieces stop at the first NUL byte.
// The text never ends in a NUL byte.
//
// A character position p is valid when p is below the byte length and p
// characters can be stepped over without passing the end; it then denotes the
// byte offset reached (the end of the text when p equals the character count).
//
// Case-insensitive operations fold only ASCII A-Z.
//
// Not thread-safe for writers; several threads may read one string at once
// (the character count cache is updated atomically).
class YString : public std::string
{
public:
    static constexpr unsigned int NoPos = 0xFFFFFFFFu;

    // Ordering without regard to ASCII case: bytes folded, compared as signed
    // 8-bit values, the end of a text counting as a 0 byte.
    struct CaseInsensitiveLess
    {
        bool operator()(const YString& a, const YString& b) const;
    };

    YString() = default;
    // Null gives the empty text.
    YString(const char* text);
    YString(const char* text, std::size_t length);
    // The one-byte text c; NUL gives the empty text.
    YString(char c);
    // Null gives the empty text; otherwise converted to UTF-8 (may raise 162).
    YString(const wchar_t* text);
    YString(const std::string& text);
    YString(std::string&& text) noexcept;

    template <typename It, typename = typename std::enable_if<std::is_convertible<
                               typename std::iterator_traits<It>::value_type, char>::value>::type>
    YString(It first, It last)
    {
        for (; first != last; ++first)
            std::string::push_back(static_cast<char>(*first));
        TrimTrailingNul();
    }

    // Same text and cached count; the copy's wide buffer is empty.
    YString(const YString& other);
    // The source is left empty and uncounted. Inline, as the destructor: JSON
    // parsing moves and drops a string for every member name and text value.
    YString(YString&& other) noexcept
        : std::string(std::move(static_cast<std::string&>(other)))
    {
        other.std::string::clear();
        other.Invalidate();
    }

    YString& operator=(const YString& other);
    YString& operator=(YString&& other) noexcept;
    // A null text leaves the string unchanged.
    YString& operator=(const char* text);
    YString& operator=(char c);
    YString& operator=(const wchar_t* text);
    YString& operator=(const std::string& text);
    YString& operator=(std::string&& text) noexcept;

    virtual ~YString() = default;

    // Number of characters; counted on first use and cached until the next change.
    unsigned int GetLength() const;

    // First byte of character index. YError 58 for an invalid position; the
    // position of the end of a multi-byte text gives the terminating NUL.
    const char& At(unsigned int index) const;
    // First / last byte (not character). YError 58 on the empty text.
    const char& First() const;
    const char& Last() const;

    // Character index of the first occurrence of what at or after start, or NoPos.
    unsigned int Find(const char* what, unsigned int start = 0, bool caseSensitive = true) const;
    bool EndsWith(const YString& suffix, bool caseSensitive = true) const;
    // True when one character of characters occurs in the text.
    bool ContainsAnyOf(const YString& characters, bool caseSensitive = true) const;

    YString Left(unsigned int n) const;
    YString Right(unsigned int n) const;
    // count NoPos means to the end; an invalid start gives the empty text.
    YString Mid(unsigned int start, unsigned int count = NoPos) const;
    // The piece from start to the next separator; *next receives the position
    // after the separator, or NoPos when no piece follows.
    YString Section(const YString& separator, unsigned int start, unsigned int* next,
                    bool caseSensitive = true) const;
    std::vector<YString> SectionVector(char separator, bool caseSensitive = true,
                                       bool skipEmpty = false) const;
    std::vector<YString> SectionVector(const YString& separator, bool caseSensitive = true,
                                       bool skipEmpty = false) const;
    // (before, after) the first occurrence; (text, "") when not found.
    std::pair<YString, YString> Split(const YString& separator, bool caseSensitive = true) const;
    // With escaped true the separator is a backslash followed by separator.
    std::pair<YString, YString> Split(char separator, bool caseSensitive = true,
                                      bool escaped = false) const;
    std::pair<YString, YString> SplitLast(const YString& separator,
                                          bool caseSensitive = true) const;
    // Joins pieces with separator; leading empty pieces vanish without separators.
    static YString VectorSection(char separator, const std::vector<YString>& pieces);

    // Keeps the first n characters.
    YString& Truncate(unsigned int n);
    // Removes the first n characters (all of them when n reaches the count).
    YString& TrimLeft(unsigned int n);
    // White space is blank, tab, line feed and carriage return only.
    YString& TrimWhiteSpacesLeft();
    YString& TrimWhiteSpacesRight();
    // Removes count BYTES from character position start (NoPos: to the end);
    // an invalid start does nothing.
    void Delete(unsigned int start, unsigned int count);
    // Removes up to maxCount one-byte characters equal to c at or after start.
    // YError 58 for an invalid start on a non-empty text.
    void Remove(char c, unsigned int start = 0, unsigned int maxCount = NoPos,
                bool caseSensitive = true);
    // Replaces occurrences of what by with from start on (inserted text is not
    // searched again); maxCount 0 or NoPos means no limit. Returns the count.
    // YError 58 for an invalid start when text and what are not empty.
    unsigned int Replace(const char* what, const char* with, unsigned int start = 0,
                         unsigned int maxCount = NoPos, bool caseSensitive = true);

    // Mutators of the byte string, kept consistent with the cached count and
    // the no-trailing-NUL rule.
    template <typename... Args>
    YString& append(Args&&... args)
    {
        BeginChange();
        std::string::append(std::forward<Args>(args)...);
        return EndChange();
    }
    template <typename... Args>
    YString& assign(Args&&... args)
    {
        BeginChange();
        std::string::assign(std::forward<Args>(args)...);
        return EndChange();
    }
    template <typename... Args>
    YString& insert(Args&&... args)
    {
        BeginChange();
        std::string::insert(std::forward<Args>(args)...);
        return EndChange();
    }
    template <typename... Args>
    YString& replace(Args&&... args)
    {
        BeginChange();
        std::string::replace(std::forward<Args>(args)...);
        return EndChange();
    }
    YString& erase(size_type index = 0, size_type count = npos)
    {
        BeginChange();
        std::string::erase(index, count);
        return EndChange();
    }
    iterator erase(const_iterator position);
    iterator erase(const_iterator first, const_iterator last);
    template <typename T>
    YString& operator+=(T&& value)
    {
        BeginChange();
        std::string::operator+=(std::forward<T>(value));
        return EndChange();
    }
    void push_back(char c)
    {
        BeginChange();
        std::string::push_back(c);
        EndChange();
    }
    void pop_back()
    {
        BeginChange();
        std::string::pop_back();
        EndChange();
    }
    void clear() noexcept
    {
        BeginChange();
        std::string::clear();
        Invalidate();
    }
    void resize(size_type n, char c = '\0')
    {
        BeginChange();
        std::string::resize(n, c);
        EndChange();
    }
    void swap(YString& other) noexcept;

    // Writable access to the bytes; the cached count is dropped because the
    // caller may change them.
    reference operator[](size_type i)
    {
        Invalidate();
        return std::string::operator[](i);
    }
    const_reference operator[](size_type i) const { return std::string::operator[](i); }
    reference at(size_type i)
    {
        Invalidate();
        return std::string::at(i);
    }
    const_reference at(size_type i) const { return std::string::at(i); }
    char* data() noexcept
    {
        Invalidate();
        return std::string::data();
    }
    const char* data() const noexcept { return std::string::data(); }
    iterator begin() noexcept
    {
        Invalidate();
        return std::string::begin();
    }
    const_iterator begin() const noexcept { return std::string::begin(); }
    iterator end() noexcept
    {
        Invalidate();
        return std::string::end();
    }
    const_iterator end() const noexcept { return std::string::end(); }

private:
    void BeginChange() noexcept { m_wide.reset(); }
    YString& EndChange() noexcept
    {
        TrimTrailingNul();
        return *this;
    }
    // Drops trailing NUL bytes and the cached count.
    void TrimTrailingNul() noexcept;
    void Invalidate() noexcept { m_count.store(s_noCount, std::memory_order_relaxed); }

    // Byte offset of character position pos, or npos when invalid.
    size_type ByteOffset(unsigned int pos) const noexcept;
    // Byte offset reached by stepping over steps characters from offset, or
    // npos when a step would pass the end.
    size_type Advance(size_type offset, unsigned int steps) const noexcept;
    // Offset from the start of the first match of what at a character
    // boundary at or after byte offset from, or npos.
    size_type FindBytes(const char* what, size_type whatLen, size_type from,
                        bool caseSensitive) const noexcept;
    // Character index of byte offset (counting stops at the first NUL).
    unsigned int CharIndex(size_type offset) const;
    // Byte length of the text up to the first NUL.
    size_type CLength() const noexcept;

    // The cached character count in the low 32 bits and the byte size it was
    // counted for in the high 32 bits, in one word so that readers never see
    // one without the other. A size that differs from the text's own means the
    // bytes were changed through the std::string base (std::getline, say):
    // the count is taken again.
    static constexpr unsigned long long s_noCount = ~0ULL;
    mutable std::atomic<unsigned long long> m_count{s_noCount};
    // The wide form of the text, made only when it is asked for and dropped
    // by every change: most strings never need one, and an empty buffer
    // would make every string larger and slower to make and destroy.
    std::unique_ptr<Memory::YHeap<wchar_t>> m_wide;
};

// Equality compares the bytes up to the first NUL.
bool operator==(const YString& a, const YString& b) noexcept;
bool operator==(const YString& a, const char* b) noexcept;
bool operator==(const char* a, const YString& b) noexcept;
bool operator==(const YString& a, const std::string& b) noexcept;
bool operator==(const std::string& a, const YString& b) noexcept;
inline bool operator!=(const YString& a, const YString& b) noexcept
{
    return !(a == b);
}
inline bool operator!=(const YString& a, const char* b) noexcept
{
    return !(a == b);
}
inline bool operator!=(const char* a, const YString& b) noexcept
{
    return !(a == b);
}
inline bool operator!=(const YString& a, const std::string& b) noexcept
{
    return !(a == b);
}
inline bool operator!=(const std::string& a, const YString& b) noexcept
{
    return !(a == b);
}

YString operator+(const YString& a, const YString& b);
YString operator+(const YString& a, const char* b);
YString operator+(const YString& a, const std::string& b);
YString operator+(const YString& a, std::string&& b);
YString operator+(const YString& a, char c);
// A NUL c adds nothing.
YString operator+(char c, const YString& s);
YString operator+(const std::string& a, const YString& b);
YString operator+(std::string&& a, const YString& b);
// A null a counts as the empty text.
YString operator+(const char* a, YString&& s);
YString operator+(const char* a, const YString& s);
YString operator+(YString&& a, const YString& b);
YString operator+(YString&& a, const char* b);
YString operator+(YString&& a, const std::string& b);
YString operator+(YString&& a, std::string&& b);
YString operator+(YString&& a, char c);

} // namespace Zyn

namespace std
{
// Hashes the bytes that equality compares (up to the first NUL).
template <>
struct hash<Zyn::YString>
{
    size_t operator()(const Zyn::YString& s) const noexcept;
};
// The order of std::string (all bytes, compared as unsigned; a prefix comes
// first), with the first byte compared inline: maps keyed by YString (the
// members of every JSON object) compare keys on each insert and lookup, and
// keys mostly differ in their first byte.
template <>
struct less<Zyn::YString>
{
    bool operator()(const Zyn::YString& a, const Zyn::YString& b) const noexcept
    {
        const size_t sizeA = a.size();
        const size_t sizeB = b.size();
        if (sizeA != 0 && sizeB != 0)
        {
            const unsigned char firstA = static_cast<unsigned char>(*a.data());
            const unsigned char firstB = static_cast<unsigned char>(*b.data());
            if (firstA != firstB)
                return firstA < firstB;
        }
        const int order = char_traits<char>::compare(a.data(), b.data(), min(sizeA, sizeB));
        return order != 0 ? order < 0 : sizeA < sizeB;
    }
};
} // namespace std
