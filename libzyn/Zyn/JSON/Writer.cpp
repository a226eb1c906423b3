#include "Zyn/JSON/Writer.h"

#include "Zyn/JSON/YObject.h"

#include <cstring>
#include <string>

namespace Zyn
{
namespace JSON
{

namespace
{

const char kHex[] = "0123456789ABCDEF";
// Invalid bytes 0x80-0xFF travel as kEscapedByteBase plus the byte.
const unsigned long kEscapedByteBase = 0xDC00;

void AppendEscape(std::string& out, unsigned long unit)
{
    const char escape[6] = {'\\',
                            'u',
                            kHex[(unit >> 12) & 0xF],
                            kHex[(unit >> 8) & 0xF],
                            kHex[(unit >> 4) & 0xF],
                            kHex[unit & 0xF]};
    out.append(escape, sizeof escape);
}

inline bool IsContinuation(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

// Decodes one well-formed UTF-8 sequence of two to four bytes at p (n bytes
// available); returns its length and code point, or 0 when the bytes are not
// well-formed (overlong forms, surrogates and code points above U+10FFFF
// included).
std::size_t DecodeUtf8(const unsigned char* p, std::size_t n, unsigned long& cp)
{
    const unsigned char lead = p[0];
    if (lead >= 0xC2 && lead <= 0xDF)
    {
        if (n < 2 || !IsContinuation(p[1]))
            return 0;
        cp = ((lead & 0x1Fu) << 6) | (p[1] & 0x3Fu);
        return 2;
    }
    if (lead >= 0xE0 && lead <= 0xEF)
    {
        if (n < 3 || !IsContinuation(p[1]) || !IsContinuation(p[2]))
            return 0;
        cp = ((lead & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
        if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))
            return 0;
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4)
    {
        if (n < 4 || !IsContinuation(p[1]) || !IsContinuation(p[2]) || !IsContinuation(p[3]))
            return 0;
        cp = ((lead & 0x07ul) << 18) | ((p[1] & 0x3Ful) << 12) | ((p[2] & 0x3Ful) << 6) |
             (p[3] & 0x3Ful);
        if (cp < 0x10000 || cp > 0x10FFFF)
            return 0;
        return 4;
    }
    return 0;
}

inline bool IsPlainOut(unsigned char c)
{
    return c >= 0x20 && c <= 0x7F && c != '"' && c != '\\' && c != '/';
}

// Each byte that is not part of a well-formed UTF-8 sequence is written as
// the lone low surrogate \uDC80-\uDCFF (0xDC00 plus the byte), which the
// parser turns back into that byte: names that are not UTF-8 (any byte string
// is a Linux file name) keep their exact bytes, and the form is the one a
// Python peer writes for such names with its "surrogateescape" handler. The
// output stays ASCII; valid UTF-8 is written as its code points.
void WriteString(const std::string& text, std::string& out)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.c_str());
    const std::size_t length = std::strlen(text.c_str());
    const unsigned char* end = p + length;
    out.push_back('"');
    while (p < end)
    {
        const unsigned char* run = p;
        while (p < end && IsPlainOut(*p))
            ++p;
        out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
        if (p == end)
            break;
        const unsigned char c = *p;
        switch (c)
        {
        case '"':
        case '\\':
        case '/':
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
            ++p;
            continue;
        case '\b':
            out.append("\\b", 2);
            ++p;
            continue;
        case '\t':
            out.append("\\t", 2);
            ++p;
            continue;
        case '\n':
            out.append("\\n", 2);
            ++p;
            continue;
        case '\f':
            out.append("\\f", 2);
            ++p;
            continue;
        case '\r':
            out.append("\\r", 2);
            ++p;
            continue;
        default:
            break;
        }
        if (c < 0x20)
        {
            AppendEscape(out, c);
            ++p;
            continue;
        }
        unsigned long cp = 0;
        const std::size_t used = DecodeUtf8(p, static_cast<std::size_t>(end - p), cp);
        if (used == 0)
        {
            AppendEscape(out, kEscapedByteBase + c);
            ++p;
            continue;
        }
        if (cp <= 0xFFFF)
        {
            AppendEscape(out, cp);
        }
        else
        {
            AppendEscape(out, 0xD800 + ((cp - 0x10000) >> 10));
            AppendEscape(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
        }
        p += used;
    }
    out.push_back('"');
}

void WriteNumber(unsigned long long value, std::string& out)
{
    char digits[20];
    int n = 0;
    do
    {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0)
        out.push_back(digits[--n]);
}

void WriteCompact(const YValue& value, std::string& out);
void WritePretty(const YValue& value, std::string& out);
void WritePrettyObject(const YValue& value, std::string& out, int depth);
void WritePrettyMembers(const YObject& object, std::string& out, int depth);

void WriteCompactObject(const YObject& object, std::string& out)
{
    out.push_back('{');
    bool first = true;
    for (const auto& member : object.GetMembers())
    {
        if (!first)
            out.push_back(',');
        first = false;
        WriteString(member.first, out);
        out.push_back(':');
        WriteCompact(*member.second, out);
    }
    out.push_back('}');
}

void WriteCompact(const YValue& value, std::string& out)
{
    switch (value.GetType())
    {
    case String:
        WriteString(value.AsString(), out);
        return;
    case Bool:
        if (value.AsBool())
            out.append("true", 4);
        else
            out.append("false", 5);
        return;
    case Number:
        WriteNumber(value.AsNumber(), out);
        return;
    case Array:
    {
        out.push_back('[');
        bool first = true;
        for (const auto& element : value.AsArray())
        {
            if (!first)
                out.push_back(',');
            first = false;
            WriteCompact(*element, out);
        }
        out.push_back(']');
        return;
    }
    case Object:
        WriteCompactObject(value.AsObject(), out);
        return;
    case Null:
    default:
        out.append("null", 4);
        return;
    }
}

void WritePretty(const YValue& value, std::string& out)
{
    switch (value.GetType())
    {
    case Array:
    {
        out.append("[\n", 2);
        const YArray& elements = value.AsArray();
        for (std::size_t i = 0; i < elements.size(); ++i)
        {
            if (elements[i]->GetType() == Object)
                WritePrettyObject(*elements[i], out, 0);
            else
                WriteCompact(*elements[i], out);
            if (i + 1 < elements.size())
                out.push_back(',');
            out.push_back('\n');
        }
        out.push_back(']');
        return;
    }
    case Object:
        WritePrettyObject(value, out, 0);
        return;
    default:
        WriteCompact(value, out);
        return;
    }
}

void WritePrettyMembers(const YObject& object, std::string& out, int depth)
{
    const std::size_t indent = depth > 0 ? static_cast<std::size_t>(depth) : 0;
    out.append("{\n", 2);
    bool first = true;
    for (const auto& member : object.GetMembers())
    {
        if (!first)
            out.append(",\n", 2);
        first = false;
        out.append(indent + 1, '\t');
        WriteString(member.first, out);
        out.push_back(':');
        WritePrettyObject(*member.second, out, depth + 1);
    }
    out.push_back('\n');
    out.append(indent, '\t');
    out.push_back('}');
}

void WritePrettyObject(const YValue& value, std::string& out, int depth)
{
    if (value.GetType() != Object)
        WritePretty(value, out);
    else
        WritePrettyMembers(value.AsObject(), out, depth);
}

} // namespace

YString YValue::Stringify(bool pretty) const
{
    std::string out;
    if (pretty)
        WritePretty(*this, out);
    else
        WriteCompact(*this, out);
    return YString(std::move(out));
}

YString YValue::StringifyString(const YString& text)
{
    std::string out;
    out.reserve(text.size() + 2);
    WriteString(text, out);
    return YString(std::move(out));
}

void YValue::PrettifyObjectHelper(const YValue& value, YString& out, int depth)
{
    std::string text;
    WritePrettyObject(value, text, depth);
    out.append(text);
}

YString Stringify(const YValue* value)
{
    if (value == nullptr)
        return YString();
    return value->Stringify(false);
}

YString Stringify(const YObject& object, bool pretty)
{
    std::string out;
    if (pretty)
        WritePrettyMembers(object, out, 0);
    else
        WriteCompactObject(object, out);
    return YString(std::move(out));
}

} // namespace JSON
} // namespace Zyn
