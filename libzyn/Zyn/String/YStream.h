#pragma once

#include <deque>
#include <memory>
#include <set>
#include <sstream>
#include <typeinfo>
#include <vector>

#include <boost/core/noncopyable.hpp>

#include "Zyn/Signal/YSignal.h"
#include "Zyn/String/YString.h"
#include "Zyn/Thread/YAtomic.h"
#include "Zyn/Util/YScope.h"

namespace Zyn
{
namespace Exception
{
class YError;
}
namespace File
{
class YPath;
}
namespace Match
{
class Descriptor;
}
namespace Memory
{
template <typename T, typename A>
class YHeap;
}
namespace Time
{
class YDuration;
class YUtc;
class YPrecise;
} // namespace Time
namespace Type
{
class YSize;
class YUuid;
} // namespace Type

// Formatting requests of the text builder. A modifier that is pushed applies to
// the next value written and is consumed by it.
enum Modifiers : unsigned int
{
    EndLine = 1,        // writes "\n", flushes, ends the value
    Flush = 2,          // flushes with the pending modifiers, then ends the value
    ErrorMessage = 3,   // the next unsigned int is written as its registered error message
    DisplaySize = 4,    // the next number is written as a byte size with unit
    Right = 5,          // right-adjusts the next value (not pushed)
    Left = 6,           // left-adjusts the next value (not pushed)
    DisplayCount = 7,   // the next number is written with thousands separators
    CarriageReturn = 8, // pushed, then flushes at once without ending the value
    ElapsedTime = 9,    // the next integer is written as elapsed seconds
    Fixed = 10          // fixed-point notation for floating values, for the stream's life
};

// Lower-case hexadecimal for the next integer; with a true flag, with the "0x" prefix.
struct Hex
{
    explicit Hex(bool showBase)
        : m_showBase(showBase)
    {
    }
    bool m_showBase;
};

// Minimum field width of the next value.
struct Width
{
    explicit Width(int width)
        : m_width(width)
    {
    }
    int m_width;
};

// Fill character of the next value.
struct Fill
{
    explicit Fill(char fill)
        : m_fill(fill)
    {
    }
    char m_fill;
};

// The framework's text builder. Values are streamed in and the text is taken out as
// a YString. Not thread-safe: a stream belongs to one thread at a time. Streaming
// raises only what the conversions it calls raise (and YError 111 for an elapsed
// time that does not fit 32 bits).
class YStream : private boost::noncopyable
{
public:
    // The text starts as `initial`; later values are appended to it.
    explicit YStream(const YString& initial = YString());
    // Does not flush: text not yet flushed is discarded.
    virtual ~YStream();

    // The current text with the indentation in front of it; the stream is unchanged.
    operator YString() const;

    // Flush hook. This version emits FlushSignal with the current text, which stays
    // in the stream. Derived streams (log contexts) hand the line to their logger.
    virtual void FlushInternal();

    // Empties the text and the error state and clears the hex, show-base, left and
    // right flags; keeps modifiers, fill, width, precision, fixed, indentation, quoting.
    void Reset();

    void ModifierPush(Modifiers modifier);
    // Does nothing on an empty stack.
    void ModifierPop();
    // The top modifier, or 0 when the stack is empty.
    Modifiers ModifierTop() const;
    int ModifierCount() const;

    void PreProcess();
    // Ends a value: pops every modifier, clears hex, show-base, left and right, and
    // puts the fill back to a blank.
    void PostProcess();

    // Adds `n` blanks of indentation; the returned scope takes them away again.
    Util::YScope AddIndentation(unsigned int n);

    YStream& operator<<(Modifiers modifier);
    YStream& operator<<(const Hex& hex);
    YStream& operator<<(const Width& width);
    YStream& operator<<(const Fill& fill);

    // A null pointer writes nothing (but still ends the value).
    YStream& operator<<(const char* text);
    YStream& operator<<(const wchar_t* text);
    // The NUL character writes nothing (but still ends the value).
    YStream& operator<<(char c);
    // The byte as a number in the current base, zero-padded; ignores the modifiers.
    YStream& operator<<(unsigned char byte);

    // Numbers are rendered by the top modifier (DisplaySize, DisplayCount,
    // ElapsedTime, ErrorMessage), else written plainly, zero-padded to the width.
    YStream& operator<<(int value);
    YStream& operator<<(unsigned int value);
    // `long` is written exactly as `long long`.
    YStream& operator<<(long value);
    YStream& operator<<(long long value);
    YStream& operator<<(unsigned long value);
    YStream& operator<<(unsigned long long value);
    YStream& operator<<(float value);
    YStream& operator<<(double value);
    // The current value, written exactly as an unsigned long long.
    YStream& operator<<(const Thread::YAtomic<unsigned long long>& value);

    // In single quotes (QuotifyEx) when QuoteStrings is set.
    YStream& operator<<(const YString& text);
    // The path's text, quoted like a YString.
    YStream& operator<<(const File::YPath& path);
    YStream& operator<<(const YStream& other);
    // The readable class name (GetClassNameFromTypeInfo).
    YStream& operator<<(const std::type_info& type);
    // The display size with 2 decimals.
    YStream& operator<<(const Type::YSize& size);
    // All units, long names.
    YStream& operator<<(const Time::YDuration& duration);
    // Date and time, 24-hour clock, local time.
    YStream& operator<<(const Time::YUtc& utc);
    // The tick count as "0x" and lower-case hex, padded with the current fill.
    YStream& operator<<(const Time::YPrecise& precise);
    YStream& operator<<(const Match::Descriptor& descriptor);
    // "0x" and the hex of the first 32 bytes, "..." when there are more.
    YStream& operator<<(const Memory::YHeap<unsigned char, std::allocator<unsigned char>>& buffer);
    // The error's summary line.
    YStream& operator<<(const Exception::YError& error);
    YStream& operator<<(const Type::YUuid& uuid);
    // Every element in single quotes, one blank between, whatever QuoteStrings says;
    // leaves the modifiers and per-value flags as they were.
    YStream& operator<<(const std::vector<YString>& texts);
    YStream& operator<<(const std::set<YString>& texts);

    // Writes YString values (and paths) in single quotes when true.
    bool QuoteStrings;
    // Emitted by this class's FlushInternal with the current text.
    Signal::YSignal<void(YString), Signal::OptionalLastCombiner<void>,
                    boost::function<void(YString)>>
        FlushSignal;

private:
    // Writes an already rendered text, padded with the current fill, and ends the value.
    YStream& WriteRendered(const YString& text);
    template <typename T>
    YStream& WritePlain(T value);
    // Renders a number under the top modifier; false when it is to be written plainly.
    bool RenderUnsigned64(unsigned long long value, bool elapsedAllowed, YString& out);
    // Writes an integer rendered under the top modifier (as its unsigned 64-bit
    // form), or plainly when no modifier applies.
    template <typename T>
    YStream& WriteInteger(T value, unsigned long long asUnsigned, bool elapsedAllowed);
    void WriteQuotedElements(const std::vector<const YString*>& texts);

    std::deque<Modifiers> m_modifiers;
    int m_modifierCount;
    unsigned int m_indentation;
    std::ostringstream m_stream;
};
} // namespace Zyn
