#include "Zyn/JSON/Parser.h"

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/JSON/YObject.h"
#include "Zyn/Memory/YSlabArena.h"
#include "Zyn/Thread/Thread.h"
#include "Zyn/Util/Util.h"

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace Zyn
{
namespace JSON
{

namespace
{

const char* const kFile = "libzyn/Zyn/JSON/Parser";

[[noreturn]] void Fail(unsigned int line, const char* function)
{
    throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 15, ZYNERR_JSON_DECODE_FAILURE,
                                line, kFile, function, YString());
}

void CancelCheck(const char* function)
{
    if (Thread::IsTerminated())
        throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 15, ZYNERR_OPERATOR_CANCEL,
                                    __LINE__, kFile, function, YString());
}

inline bool IsWhite(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

inline bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

inline char Lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Compares the literal word (lower case) with the text at p, ignoring ASCII
// case; stops at the text's NUL, which never equals a letter.
bool MatchLiteral(const char* p, const char* word, std::size_t length)
{
    for (std::size_t i = 0; i < length; ++i)
    {
        if (Lower(p[i]) != word[i])
            return false;
    }
    return true;
}

// Four hex digits at p; -1 when one is missing (the NUL is no hex digit, so
// reading stops at the end of the text).
long ReadHex4(const char* p)
{
    long value = 0;
    for (int i = 0; i < 4; ++i)
    {
        const int digit = Util::HexDigitValue(p[i]);
        if (digit < 0)
            return -1;
        value = value * 16 + digit;
    }
    return value;
}

// Writes the UTF-8 form of cp (one to four bytes) at o; returns the end.
char* WriteUtf8(char* o, unsigned long cp)
{
    if (cp < 0x80)
    {
        *o++ = static_cast<char>(cp);
    }
    else if (cp < 0x800)
    {
        *o++ = static_cast<char>(0xC0 | (cp >> 6));
        *o++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    else if (cp < 0x10000)
    {
        *o++ = static_cast<char>(0xE0 | (cp >> 12));
        *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *o++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    else
    {
        *o++ = static_cast<char>(0xF0 | (cp >> 18));
        *o++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *o++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return o;
}

// Bytes that stand for themselves inside a string: printable ASCII and DEL
// but the quotation mark and the backslash, and TAB.
struct YPlainBytes
{
    bool plain[256];
};

constexpr YPlainBytes MakePlainBytes()
{
    YPlainBytes table{};
    for (int c = 0; c < 256; ++c)
        table.plain[c] = (c >= 0x20 && c <= 0x7F && c != '"' && c != '\\') || c == '\t';
    return table;
}

constexpr YPlainBytes kPlainBytes = MakePlainBytes();

inline bool IsPlain(unsigned char c)
{
    return kPlainBytes.plain[c];
}

// Bytes from p to the closing quotation mark (or to the end of the text),
// each escape stepped over whole. No escape decodes to more bytes than it
// takes (two to twelve bytes give zero to four), so the decoded body is
// never longer.
std::size_t RawBodyLength(const char* p)
{
    const char* q = p;
    for (;;)
    {
        const char c = *q;
        if (c == '"' || c == '\0')
            break;
        q += (c == '\\' && q[1] != '\0') ? 2 : 1;
    }
    return static_cast<std::size_t>(q - p);
}

// Decodes the string body at *cursor (just after its opening quotation mark)
// into o, which has room for RawBodyLength(*cursor) bytes, and returns the end
// of what was written. *cursor ends just after the closing mark (ok true) or
// at the fault (ok false): the offending byte, the backslash of a malformed
// \u escape, or the letter of an unknown escape.
char* DecodeStringBody(const char** cursor, char* o, bool& ok)
{
    ok = false;
    const char* p = *cursor;
    for (;;)
    {
        const char* run = p;
        while (IsPlain(static_cast<unsigned char>(*p)))
            ++p;
        std::memcpy(o, run, static_cast<std::size_t>(p - run));
        o += p - run;
        *cursor = p;
        const char c = *p;
        if (c == '"')
        {
            *cursor = p + 1;
            ok = true;
            return o;
        }
        if (c != '\\')
            return o; // end of text, control byte or byte 0x80-0xFF
        const char e = p[1];
        switch (e)
        {
        case '"':
        case '\\':
        case '/':
            *o++ = e;
            p += 2;
            break;
        case 'b':
            *o++ = '\b';
            p += 2;
            break;
        case 'f':
            *o++ = '\f';
            p += 2;
            break;
        case 'n':
            *o++ = '\n';
            p += 2;
            break;
        case 'r':
            *o++ = '\r';
            p += 2;
            break;
        case 't':
            *o++ = '\t';
            p += 2;
            break;
        case 'u':
        {
            long cp = ReadHex4(p + 2);
            if (cp < 0)
                return o;
            p += 6;
            if (cp >= 0xDC00 && cp <= 0xDFFF)
            {
                // A lone low surrogate is refused, except \uDC80-\uDCFF: the
                // writer's form of one byte that is not UTF-8, read back as
                // that byte.
                if (cp < 0xDC80 || cp > 0xDCFF)
                    return o;
                *o++ = static_cast<char>(cp - 0xDC00);
                break;
            }
            if (cp >= 0xD800 && cp <= 0xDBFF)
            {
                if (p[0] != '\\' || p[1] != 'u')
                    return o;
                const long low = ReadHex4(p + 2);
                if (low < 0xDC00 || low > 0xDFFF)
                    return o;
                p += 6;
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            // \u0000 is kept as the NUL it names: whoever reads the text
            // decides (a path check refuses it), never the parser by dropping
            // it, which would turn "d\u0000x" into another name.
            o = WriteUtf8(o, static_cast<unsigned long>(cp));
            break;
        }
        default:
            *cursor = p + 1;
            return o;
        }
        *cursor = p;
    }
}

// The string body after the opening quotation mark, appended to out. The
// whole body gets its room at once and is written in place: escaped bodies
// (paths, with their escaped slashes) would otherwise grow step by step.
bool ReadStringBody(const char** cursor, std::string& out)
{
    const std::size_t kept = out.size();
    out.resize(kept + RawBodyLength(*cursor));
    bool ok = false;
    const char* const end = DecodeStringBody(cursor, &out[kept], ok);
    out.resize(static_cast<std::size_t>(end - out.data()));
    return ok;
}

// Folds a fraction and an exponent into the integer value as the dialect
// defines it: the fraction's integer part is added, then each exponent step
// scales through double arithmetic until the value is 0.
unsigned long long ScaleByExponent(unsigned long long value, unsigned long long exponent,
                                   bool negative)
{
    const double limit = 18446744073709551616.0; // 2^64
    for (unsigned long long i = 0; i < exponent && value != 0; ++i)
    {
        const double scaled =
            negative ? static_cast<double>(value) / 10.0 : static_cast<double>(value) * 10.0;
        value = scaled >= limit ? 0 : static_cast<unsigned long long>(scaled);
    }
    return value;
}

unsigned long long ReadNumber(const char** cursor)
{
    const char* p = *cursor;
    const bool negative = *p == '-';
    if (negative)
        ++p;
    unsigned long long value = 0;
    if (*p == '0')
    {
        ++p;
    }
    else if (*p >= '1' && *p <= '9')
    {
        value = ParseInt(&p);
    }
    else
    {
        *cursor = p;
        Fail(__LINE__, "Parse");
    }
    if (*p == '.')
    {
        ++p;
        if (!IsDigit(*p))
        {
            *cursor = p;
            Fail(__LINE__, "Parse");
        }
        const double fraction = ParseDecimal(&p);
        // The sum reaches 1.0 only for long runs of nines.
        value += static_cast<unsigned long long>(fraction);
    }
    if (*p == 'e' || *p == 'E')
    {
        ++p;
        bool negativeExponent = false;
        if (*p == '+' || *p == '-')
        {
            negativeExponent = *p == '-';
            ++p;
        }
        if (!IsDigit(*p))
        {
            *cursor = p;
            Fail(__LINE__, "Parse");
        }
        const unsigned long long exponent = ParseInt(&p);
        value = ScaleByExponent(value, exponent, negativeExponent);
    }
    *cursor = p;
    return negative ? 0ull - value : value;
}

} // namespace

bool SkipWhitespace(const char** cursor)
{
    const char* p = *cursor;
    while (IsWhite(*p))
        ++p;
    *cursor = p;
    return *p != '\0';
}

namespace
{

// Leaves the caller's cursor at the failing position and raises the decode error.
[[noreturn]] void FailAt(const char** cursor, const char* p, unsigned int line)
{
    *cursor = p;
    Fail(line, "Parse");
}

// The string whose body starts at p, just after its opening quotation mark;
// p ends just after the closing mark. A body without escapes (most of them) is
// copied in one piece. A malformed body fails with the caller's cursor at the
// fault.
YString ReadString(const char** cursor, const char*& p, unsigned int line)
{
    const char* const start = p;
    while (IsPlain(static_cast<unsigned char>(*p)))
        ++p;
    if (*p == '"')
    {
        ++p;
        return YString(start, static_cast<std::size_t>(p - 1 - start));
    }
    std::string body(start, static_cast<std::size_t>(p - start));
    if (!ReadStringBody(&p, body))
        FailAt(cursor, p, line);
    return YString(std::move(body));
}

// Skips white space before a token; the end of the text there is a failure.
inline void SkipToToken(const char** cursor, const char*& p)
{
    // Compact text has none: one look decides.
    if (static_cast<unsigned char>(*p) > ' ')
        return;
    if (!SkipWhitespace(&p))
        FailAt(cursor, p, __LINE__);
}

// After an element or a member: consumes "," (true: another one follows) or the
// closing character (false: the container ends); anything else fails.
bool ReadSeparator(const char** cursor, const char*& p, char close)
{
    SkipToToken(cursor, p);
    if (*p == ',')
    {
        ++p;
        if (*p == '\0')
            FailAt(cursor, p, __LINE__);
        return true;
    }
    if (*p != close)
        FailAt(cursor, p, __LINE__);
    ++p;
    return false;
}

} // namespace

bool ExtractString(const char** cursor, YString& out)
{
    out.clear();
    std::string body;
    const bool ok = ReadStringBody(cursor, body);
    out = std::move(body);
    return ok;
}

unsigned long long ParseInt(const char** cursor)
{
    const char* p = *cursor;
    unsigned long long value = 0;
    while (IsDigit(*p))
    {
        value = value * 10u + static_cast<unsigned long long>(*p - '0');
        ++p;
    }
    *cursor = p;
    return value;
}

double ParseDecimal(const char** cursor)
{
    const char* p = *cursor;
    double sum = 0.0;
    double factor = 0.1;
    while (IsDigit(*p))
    {
        sum += (*p - '0') * factor;
        factor *= 0.1;
        ++p;
    }
    *cursor = p;
    return sum;
}

namespace
{

// The element stack of this thread's parses, kept from one parse to the next
// so that it does not grow again for every document. Kept only up to this
// many elements (256 KiB).
constexpr std::size_t kKeptPendingElements = 16384;
// The same for the members of the objects being read (768 KiB).
constexpr std::size_t kKeptPendingMembers = 16384;
typedef std::vector<YObject::Members::value_type> YPendingMembers;
thread_local YArray t_pending;
thread_local YPendingMembers t_pendingMembers;
thread_local bool t_pendingInUse = false;

} // namespace

// Scratch space of one parse: the elements of every array being read in one
// stack, the members of every object being read in another. Each array or
// object takes its own off the top when it ends, in a vector of exactly their
// number, so none grows step by step.
struct YValue::ParseState
{
    // The thread's kept stacks, or own ones when a parse on this thread is
    // already using them.
    ParseState()
        : borrowed(!t_pendingInUse)
        , pending(borrowed ? t_pending : own)
        , members(borrowed ? t_pendingMembers : ownMembers)
    {
        t_pendingInUse = true;
    }
    ~ParseState()
    {
        if (!borrowed)
            return;
        pending.clear();
        if (pending.capacity() > kKeptPendingElements)
            YArray().swap(pending);
        members.clear();
        if (members.capacity() > kKeptPendingMembers)
            YPendingMembers().swap(members);
        t_pendingInUse = false;
    }
    ParseState(const ParseState&) = delete;
    ParseState& operator=(const ParseState&) = delete;

    YArray own;
    YPendingMembers ownMembers;
    const bool borrowed;
    YArray& pending;
    YPendingMembers& members;
    // Values left before the next look at the thread's termination request.
    unsigned int untilCancelCheck = 0;
};

boost::shared_ptr<YValue> YValue::Parse(const char** cursor)
{
    // The values made (and those dropped on a failure) are counted in one step.
    const LiveCountBatch batch;
    // Values and members are cut from slabs one after the other: a document
    // of any size costs the same per node, and the slabs of a dropped
    // document serve the next one without a walk through the heap.
    const Memory::YSlabArena::YScope slabs;
    ParseState state;
    return ParseValue(cursor, state, 0);
}

boost::shared_ptr<YValue> YValue::ParseValue(const char** cursor, ParseState& state,
                                             unsigned int depth)
{
    if (state.untilCancelCheck-- == 0)
    {
        CancelCheck("Parse");
        state.untilCancelCheck = 255;
    }
    const char* p = *cursor;
    switch (*p)
    {
    case '"':
    {
        ++p;
        YString text = ReadString(cursor, p, __LINE__);
        *cursor = p;
        return Make(Key(), String, std::move(text));
    }
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
        return Make(Key(), Number, ReadNumber(cursor));
    case '[':
    {
        if (depth >= MaxParseDepth)
            Fail(__LINE__, "Parse");
        ++p;
        YArray elements;
        SkipToToken(cursor, p);
        if (*p == ']')
        {
            ++p;
        }
        else
        {
            const std::size_t first = state.pending.size();
            do
            {
                SkipToToken(cursor, p);
                state.pending.push_back(ParseValue(&p, state, depth + 1));
            } while (ReadSeparator(cursor, p, ']'));
            const auto begin = state.pending.begin() + static_cast<std::ptrdiff_t>(first);
            elements.assign(std::make_move_iterator(begin),
                            std::make_move_iterator(state.pending.end()));
            state.pending.erase(begin, state.pending.end());
        }
        *cursor = p;
        return Make(Key(), Array, std::move(elements));
    }
    case '{':
    {
        if (depth >= MaxParseDepth)
            Fail(__LINE__, "Parse");
        ++p;
        YObject object;
        SkipToToken(cursor, p);
        if (*p == '}')
        {
            ++p;
        }
        else
        {
            const std::size_t first = state.members.size();
            do
            {
                SkipToToken(cursor, p);
                if (*p != '"')
                    FailAt(cursor, p, __LINE__);
                ++p;
                YString key = ReadString(cursor, p, __LINE__);
                SkipToToken(cursor, p);
                if (*p != ':')
                    FailAt(cursor, p, __LINE__);
                ++p;
                SkipToToken(cursor, p);
                boost::shared_ptr<YValue> member = ParseValue(&p, state, depth + 1);
                state.members.emplace_back(std::move(static_cast<std::string&>(key)),
                                           std::move(member));
            } while (ReadSeparator(cursor, p, '}'));
            const auto begin = state.members.begin() + static_cast<std::ptrdiff_t>(first);
            YObject::Members::Items members(std::make_move_iterator(begin),
                                            std::make_move_iterator(state.members.end()));
            state.members.erase(begin, state.members.end());
            object.m_members.Adopt(std::move(members));
        }
        *cursor = p;
        return Make(Key(), Object, std::move(object));
    }
    default:
        break;
    }
    if (MatchLiteral(p, "true", 4))
    {
        *cursor = p + 4;
        return Make(Key(), Bool, true);
    }
    if (MatchLiteral(p, "false", 5))
    {
        *cursor = p + 5;
        return Make(Key(), Bool, false);
    }
    if (MatchLiteral(p, "null", 4))
    {
        *cursor = p + 4;
        return Make();
    }
    Fail(__LINE__, "Parse");
}

boost::shared_ptr<YValue> Parse(const char* text)
{
    CancelCheck("Parse");
    const char* p = text != nullptr ? text : "";
    if (!SkipWhitespace(&p))
        Fail(__LINE__, "Parse");
    boost::shared_ptr<YValue> value = YValue::Parse(&p);
    if (SkipWhitespace(&p))
        Fail(__LINE__, "Parse");
    return value;
}

} // namespace JSON
} // namespace Zyn
