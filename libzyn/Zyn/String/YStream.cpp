/*
 * Builds text by streaming values into a standard string stream, with modifiers that affect how
 * the next value is written. A modifier, flag, width or fill is set first; the value's operator
 * then reads the top modifier, renders or writes the value, and calls PostProcess to drop the
 * pending settings. Rendered texts go through WriteRendered and plain numbers through WritePlain,
 * which differ in the fill they use. Flushing hands the current text to FlushInternal, a virtual
 * hook, and does not empty the stream; Reset does that.
 */
#include "Zyn/String/YStream.h"

#include <cmath>
#include <ios>
#include <limits>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/ErrorMap.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/File/YPath.h"
#include "Zyn/Memory/YHeap.h"
#include "Zyn/Time/DisplayString.h"
#include "Zyn/Time/YDuration.h"
#include "Zyn/Time/YPrecise.h"
#include "Zyn/Time/YUtc.h"
#include "Zyn/Type/YSize.h"
#include "Zyn/Type/YUuid.h"
#include "Zyn/Util/Convert.h"
#include "Zyn/Util/Display.h"
#include "Zyn/ZynFoundation/boostapi.h"

namespace Zyn
{
namespace
{
const char* const s_file = "libzyn/Zyn/String/YStream";
const unsigned int s_logCritical = 510;
const std::ios::fmtflags s_perValueFlags =
    std::ios::hex | std::ios::showbase | std::ios::left | std::ios::right;

// Elapsed time as the text builder writes it: short unit names, at most two units.
YString ElapsedSeconds(unsigned long long seconds)
{
    return Time::GetElapsedTimeDisplayString(Time::YDuration(Time::PRECISION_SECOND, seconds), true,
                                             2, false);
}
// A float count of seconds truncated toward zero. A value that has no unsigned 64-bit
// count (negative, not a number, too large) raises YError 111 rather than converting
// out of range.
unsigned long long FloatSeconds(float value)
{
    // Truncation comes before the range check, so 59.9 gives 59 and -0.5 gives 0 rather than an
    // error.
    const double seconds = std::trunc(static_cast<double>(value));
    if (std::isnan(seconds))
        throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, s_logCritical,
                                    ZYNERR_UNEXPECTED_OS_ERROR, __LINE__, s_file, "operator<<",
                                    "bad numeric conversion: not a number");
    // The constant is 2^64. The largest unsigned 64-bit value has no exact double and rounds up to
    // it, so a comparison with that maximum could let 2^64 through; infinity is out of range under
    // either reading and makes the cast raise.
    if (seconds >= 18446744073709551616.0)
        return Util::NumericCast<unsigned long long>(std::numeric_limits<double>::infinity());
    return Util::NumericCast<unsigned long long>(seconds);
}
} // namespace

// Opening with ate puts the write position behind the initial text; without it the first value
// would overwrite that text. The classic locale keeps digit grouping and decimal commas of the
// global locale out of the numbers. Precision 1 means one decimal once Fixed is set and one
// significant digit before that.
YStream::YStream(const YString& initial)
    : QuoteStrings(false)
    , m_modifierCount(0)
    , m_indentation(0)
    , m_stream(initial, std::ios::out | std::ios::ate)
{
    m_stream.imbue(std::locale::classic());
    m_stream.precision(1);
}

YStream::~YStream() = default;

// The indentation is added to the copy, once at the very front, so further lines inside the text
// are not indented.
YStream::operator YString() const
{
    std::string text = m_stream.str();
    if (m_indentation != 0)
        text.insert(0, m_indentation, ' ');
    return YString(std::move(text));
}

void YStream::FlushInternal()
{
    FlushSignal(static_cast<YString>(*this));
}

void YStream::Reset()
{
    m_stream.str(std::string());
    // Replacing the text does not clear the error bits, and a stream with a failure bit set
    // ignores later writes.
    m_stream.clear();
    m_stream.unsetf(s_perValueFlags);
}

void YStream::ModifierPush(Modifiers modifier)
{
    m_modifiers.push_back(modifier);
    ++m_modifierCount;
}

void YStream::ModifierPop()
{
    // pop_back on an empty deque is undefined, hence the test on the count, which is kept equal to
    // the deque's size.
    if (m_modifierCount == 0)
        return;
    m_modifiers.pop_back();
    --m_modifierCount;
}

Modifiers YStream::ModifierTop() const
{
    // 0 is no enumerator, so the switches on the top modifier take their default branch.
    if (m_modifierCount == 0)
        return static_cast<Modifiers>(0);
    return m_modifiers.back();
}

int YStream::ModifierCount() const
{
    return m_modifierCount;
}

void YStream::PreProcess() {}

// Width needs no reset here: the standard inserters for text and numbers set it back to 0
// themselves. With the hex flag gone, integers are decimal again. Fixed is not among the cleared
// flags and stays.
void YStream::PostProcess()
{
    while (m_modifierCount != 0)
        ModifierPop();
    m_stream.unsetf(s_perValueFlags);
    m_stream.fill(' ');
}

Util::YScope YStream::AddIndentation(unsigned int n)
{
    m_indentation += n;
    // The scope holds a pointer to this stream, which must outlive it. Subtracting n, rather than
    // restoring an old value, lets overlapping scopes end in any order.
    return Util::YScope([this, n]() { m_indentation -= n; });
}

YStream& YStream::operator<<(Modifiers modifier)
{
    switch (modifier)
    {
    // Writing "\n" already runs PostProcess, so FlushInternal sees no modifiers here. Under Flush
    // it still sees them, because they are popped after the call.
    case EndLine:
        *this << "\n";
        FlushInternal();
        PostProcess();
        break;
    case Flush:
        FlushInternal();
        PostProcess();
        break;
    case Right:
        m_stream.setf(std::ios::right, std::ios::adjustfield);
        break;
    case Left:
        m_stream.setf(std::ios::left, std::ios::adjustfield);
        break;
    case Fixed:
        m_stream.setf(std::ios::fixed, std::ios::floatfield);
        break;
    // The modifier is pushed before the flush so that an overriding FlushInternal can find it with
    // ModifierTop; it stays there until a value ends.
    case CarriageReturn:
        ModifierPush(modifier);
        FlushInternal();
        break;
    default:
        ModifierPush(modifier);
        break;
    }
    return *this;
}

YStream& YStream::operator<<(const Hex& hex)
{
    // The basefield mask clears the other bases first, as two base bits set together would print
    // decimal.
    m_stream.setf(std::ios::hex, std::ios::basefield);
    if (hex.m_showBase)
        m_stream.setf(std::ios::showbase);
    return *this;
}

YStream& YStream::operator<<(const Width& width)
{
    m_stream.width(static_cast<std::streamsize>(width.m_width));
    return *this;
}

YStream& YStream::operator<<(const Fill& fill)
{
    m_stream.fill(fill.m_fill);
    return *this;
}

YStream& YStream::operator<<(const char* text)
{
    if (text != nullptr)
        m_stream << text;
    PostProcess();
    return *this;
}

YStream& YStream::operator<<(const wchar_t* text)
{
    // The conversion runs before anything is written, so invalid wide text leaves the stream
    // unchanged. A null pointer becomes an empty text that still takes up a pending width, unlike
    // the null char pointer above.
    const YString converted(text);
    m_stream << static_cast<const std::string&>(converted);
    PostProcess();
    return *this;
}

YStream& YStream::operator<<(char c)
{
    if (c != '\0')
        m_stream << c;
    PostProcess();
    return *this;
}

YStream& YStream::operator<<(unsigned char byte)
{
    m_stream.fill('0');
    // Without the cast the byte would be written as a character. Hex(false), Width(2) and the byte
    // 10 give "0a".
    m_stream << static_cast<unsigned int>(byte);
    PostProcess();
    return *this;
}

YStream& YStream::WriteRendered(const YString& text)
{
    // The cast selects the standard inserter. The fill is left as the caller set it, so padding
    // defaults to blanks.
    m_stream << static_cast<const std::string&>(text);
    PostProcess();
    return *this;
}

template <typename T>
YStream& YStream::WritePlain(T value)
{
    // This overrides a pending Fill: 42 after Width(5) is "00042".
    m_stream.fill('0');
    m_stream << value;
    PostProcess();
    return *this;
}

// A false result leaves out untouched and tells the caller to write the number itself.
bool YStream::RenderUnsigned64(unsigned long long value, bool elapsedAllowed, YString& out)
{
    switch (ModifierTop())
    {
    case DisplaySize:
        out = Util::ConvertToDisplaySize(value, 1);
        return true;
    case DisplayCount:
        out = Util::ConvertToDisplayCount(value);
        return true;
    case ElapsedTime:
        if (!elapsedAllowed)
            return false;
        out = ElapsedSeconds(value);
        return true;
    default:
        return false;
    }
}

// The number comes twice because rendering works on the unsigned form while plain output keeps the
// sign: an int of -1 is written as "-1", but is rendered as 18446744073709551615 under
// DisplaySize.
template <typename T>
YStream& YStream::WriteInteger(T value, unsigned long long asUnsigned, bool elapsedAllowed)
{
    YString rendered;
    if (RenderUnsigned64(asUnsigned, elapsedAllowed, rendered))
        return WriteRendered(rendered);
    return WritePlain(value);
}

YStream& YStream::operator<<(int value)
{
    return WriteInteger(value, static_cast<unsigned long long>(static_cast<long long>(value)),
                        true);
}

YStream& YStream::operator<<(unsigned int value)
{
    if (ModifierTop() == ErrorMessage)
    {
        // YString takes a null message as an empty text.
        const char* message = GetErrorMessage(value);
        return WriteRendered(YString(message));
    }
    // With elapsedAllowed false, a pending ElapsedTime leaves an unsigned int written plainly.
    return WriteInteger(value, value, false);
}

YStream& YStream::operator<<(long value)
{
    return *this << static_cast<long long>(value);
}

YStream& YStream::operator<<(long long value)
{
    if (ModifierTop() == ElapsedTime)
    {
        // Raises YError 111 (and writes nothing) outside 0 to 4294967295.
        const unsigned int seconds = Util::NumericCast<unsigned int>(value);
        return WriteRendered(ElapsedSeconds(seconds));
    }
    return WriteInteger(value, static_cast<unsigned long long>(value), false);
}

YStream& YStream::operator<<(unsigned long value)
{
    return WriteInteger(value, value, true);
}

YStream& YStream::operator<<(unsigned long long value)
{
    if (ModifierTop() == ElapsedTime)
    {
        // Raises YError 111 (and writes nothing) above 4294967295.
        const unsigned int seconds = Util::NumericCast<unsigned int>(value);
        return WriteRendered(ElapsedSeconds(seconds));
    }
    return WriteInteger(value, value, false);
}

YStream& YStream::operator<<(float value)
{
    switch (ModifierTop())
    {
    case DisplaySize:
        return WriteRendered(Util::ConvertToDisplaySize(static_cast<double>(value), 2));
    case DisplayCount:
        return WriteRendered(Util::ConvertToDisplayCount(static_cast<double>(value), 2));
    case ElapsedTime:
        // Both conversions finish before the write, so a count that raises leaves the text as it
        // was.
        return WriteRendered(ElapsedSeconds(FloatSeconds(value)));
    default:
        return WritePlain(value);
    }
}

YStream& YStream::operator<<(double value)
{
    switch (ModifierTop())
    {
    case DisplaySize:
        return WriteRendered(Util::ConvertToDisplaySize(value, 2));
    case DisplayCount:
        return WriteRendered(Util::ConvertToDisplayCount(value, 2));
    default:
        return WritePlain(value);
    }
}

YStream& YStream::operator<<(const Thread::YAtomic<unsigned long long>& value)
{
    return *this << value.Get();
}

YStream& YStream::operator<<(const YString& text)
{
    if (QuoteStrings)
        return WriteRendered(Util::QuotifyEx(text, '\''));
    return WriteRendered(text);
}

YStream& YStream::operator<<(const File::YPath& path)
{
    return *this << path.AsUnixPath();
}

YStream& YStream::operator<<(const YStream& other)
{
    // The other stream's text is copied out first, indentation included, so a stream can be
    // written into itself. QuoteStrings does not apply.
    return WriteRendered(static_cast<YString>(other));
}

YStream& YStream::operator<<(const std::type_info& type)
{
    return WriteRendered(Util::GetClassNameFromTypeInfo(type));
}

YStream& YStream::operator<<(const Type::YSize& size)
{
    return WriteRendered(Util::ConvertToDisplaySize(size.GetBytes(), 2));
}

YStream& YStream::operator<<(const Time::YPrecise& precise)
{
    // Built as text so that the pending width pads it with the current fill.
    std::ostringstream hex;
    hex << "0x" << std::hex << std::nouppercase << precise.GetTicks();
    return WriteRendered(YString(hex.str()));
}

YStream& YStream::operator<<(const Time::YDuration& duration)
{
    return WriteRendered(
        Time::GetElapsedTimeDisplayString(duration, false, Time::ALL_UNITS, false));
}

YStream& YStream::operator<<(const Time::YUtc& utc)
{
    return WriteRendered(Time::GetDateTimeString(utc, true, true));
}

YStream& YStream::operator<<(const Type::YUuid& uuid)
{
    return WriteRendered(uuid.GetString());
}

YStream& YStream::operator<<(const Match::Descriptor& descriptor)
{
    return WriteRendered(Util::ToString(descriptor));
}

YStream&
YStream::operator<<(const Memory::YHeap<unsigned char, std::allocator<unsigned char>>& buffer)
{
    return WriteRendered(Util::ToString(buffer));
}

YStream& YStream::operator<<(const Exception::YError& error)
{
    return WriteRendered(error.GetSummary());
}

// Writing to m_stream directly bypasses PostProcess, which keeps the pending modifiers and flags
// alive. A pending width is used up by the first element.
void YStream::WriteQuotedElements(const std::vector<const YString*>& texts)
{
    bool first = true;
    for (const YString* text : texts)
    {
        if (!first)
            m_stream << ' ';
        first = false;
        m_stream << static_cast<const std::string&>(Util::QuotifyEx(*text, '\''));
    }
}

YStream& YStream::operator<<(const std::vector<YString>& texts)
{
    // Pointers avoid copying the texts; they stay valid because the container is not changed
    // during the call.
    std::vector<const YString*> elements;
    elements.reserve(texts.size());
    for (const YString& text : texts)
        elements.push_back(&text);
    WriteQuotedElements(elements);
    return *this;
}

YStream& YStream::operator<<(const std::set<YString>& texts)
{
    std::vector<const YString*> elements;
    elements.reserve(texts.size());
    for (const YString& text : texts)
        elements.push_back(&text);
    WriteQuotedElements(elements);
    return *this;
}
} // namespace Zyn
