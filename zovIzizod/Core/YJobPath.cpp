/*
 * Converts job paths to and from text and file-system paths, over one vector of components.
 * Reading splits on "/", then on ",", and decodes escapes last, so an escaped separator stays part
 * of its name. Names of file-system entries are checked when they arrive by text, append or file
 * path, and again when a file-system path is built, because component members are public. Bad
 * input raises an error through Detail::RaiseCode.
 */
#include "zovIzizod/Core/YJobPath.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "Zyn/Exception/ErrorCodes.h"
#include "zovIzizod/Core/Error.h"

namespace Backup
{
namespace
{
const char* const kSource = "zovIzizod/Core/YJobPath";

bool NeedsEscape(unsigned char c)
{
    // "%" is in the list because it starts an escape; without it a name such as "a%2F" would read
    // back as "a/". The parameter is unsigned so that bytes above 0x7F do not count as negative
    // and fall under 0x20.
    return c == '%' || c == '/' || c == ',' || c < 0x20 || c == 0x7F;
}

void AppendEscaped(Zyn::YString& out, const Zyn::YString& name)
{
    static const char kHex[] = "0123456789ABCDEF";
    for (const char ch : name)
    {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (NeedsEscape(c))
        {
            // High half first: a comma is 0x2C, so the digits are 2 and 12, written "%2C".
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
        else
            out.push_back(ch);
    }
}

[[noreturn]] void RaiseBadText(const Zyn::YString& text, const char* why)
{
    Detail::RaiseCode(Zyn::ZYNERR_INVALID_PARAM, Detail::kLogZynExc, __LINE__, kSource, "YJobPath",
                      Zyn::YString("Not a job path text (") + why + "): " + text);
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // Lower-case digits are read too, although AppendEscaped writes upper case, so "%2f" comes
    // back out as "%2F".
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    // Negative, so that it cannot be confused with the value of the digit "0".
    return -1;
}

// The field with its escapes decoded; heldNul is set when one of them was
// a NUL byte (which the text type does not keep reliably).
Zyn::YString Unescape(const Zyn::YString& field, const Zyn::YString& text, bool& heldNul)
{
    Zyn::YString out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i)
    {
        if (field[i] != '%')
        {
            out.push_back(field[i]);
            continue;
        }
        // Both digits must lie inside the field. For "a%4" the size is 3 and i is 1, so 3 >= 3
        // raises before anything past the end is read.
        if (i + 2 >= field.size())
            RaiseBadText(text, "short escape");
        const int high = HexValue(field[i + 1]);
        const int low = HexValue(field[i + 2]);
        if (high < 0 || low < 0)
            RaiseBadText(text, "bad escape");
        if (high == 0 && low == 0)
            heldNul = true;
        out.push_back(static_cast<char>(high * 16 + low));
        // Together with the loop's own step this passes the whole escape, and the decoded byte is
        // not looked at again: "%2541" gives "%41", not "A".
        i += 2;
    }
    return out;
}

unsigned long long ParseNumber(const Zyn::YString& field, unsigned long long limit,
                               const Zyn::YString& text)
{
    // Ten digits are enough for 4294967295 and too few to overflow strtoull. The digit test also
    // refuses signs and spaces, which strtoull would accept.
    if (field.empty() || field.size() > 10 ||
        !std::all_of(field.begin(), field.end(), [](char c) { return c >= '0' && c <= '9'; }))
        RaiseBadText(text, "bad id");
    const unsigned long long value = std::strtoull(field.c_str(), nullptr, 10);
    if (value > limit)
        RaiseBadText(text, "id out of range");
    return value;
}

// The "/"-separated names of a path text, empty names skipped.
std::vector<Zyn::YString> SplitNames(const Zyn::YString& text)
{
    std::vector<Zyn::YString> names;
    std::size_t start = 0;
    // The last round sets start to size + 1, which ends the loop. For "/a//b" the rounds give "",
    // "a", "", "b", and the empty ones are dropped below.
    while (start <= text.size())
    {
        std::size_t end = text.find('/', start);
        if (end == Zyn::YString::npos)
            end = text.size();
        if (end > start)
            names.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return names;
}
} // namespace

bool YJobPath::IsSafeFilesystemName(const Zyn::YString& name)
{
    // Searched as plain bytes: the text's own searches stop at a NUL.
    const std::string& bytes = name;
    return !bytes.empty() && bytes != "." && bytes != ".." &&
           bytes.find('/') == std::string::npos && bytes.find('\0') == std::string::npos;
}

void YJobPath::RequireSafeFilesystemName(const Zyn::YString& name, const char* where)
{
    if (IsSafeFilesystemName(name))
        return;
    // The name is escaped for the message, so control bytes and NUL show up as "%" codes.
    Zyn::YString shown;
    AppendEscaped(shown, name);
    Detail::RaiseCode(Zyn::ZYNERR_INVALID_PARAM, Detail::kLogZynExc, __LINE__, kSource, where,
                      "Not a file-system entry name: \"" + shown + "\"");
}

bool YJobPath::Component::operator==(const Component& other) const
{
    return m_classId == other.m_classId && m_subclassId == other.m_subclassId &&
           m_name == other.m_name;
}

bool YJobPath::Component::operator<(const Component& other) const
{
    // The ids decide before the name does, so a directory (1538) comes before any other entry
    // (1539) whatever they are called.
    if (m_classId != other.m_classId)
        return m_classId < other.m_classId;
    if (m_subclassId != other.m_subclassId)
        return m_subclassId < other.m_subclassId;
    // The casts choose the comparison of std::string, which covers the full length and treats
    // bytes as unsigned, so 0xE9 orders after "z".
    return static_cast<const std::string&>(m_name) < static_cast<const std::string&>(other.m_name);
}

YJobPath::YJobPath(const YJobPath& path, unsigned long start, unsigned long count)
{
    const unsigned long size = path.m_components.size();
    // Has to come first: with start beyond size, the subtraction below would wrap around. A start
    // equal to size passes and gives the empty path.
    if (start > size)
        Detail::RaiseCode(Zyn::ZYNERR_INVALID_PARAM, Detail::kLogZynExc, __LINE__, kSource,
                          "YJobPath",
                          "Sub-path start " + std::to_string(start) + " beyond " +
                              std::to_string(size) + " components");
    // Compared by subtraction because start + TO_END would overflow. With 4 components and start
    // 1, TO_END exceeds 3 and end is 4, while a count of 2 gives end 3.
    const unsigned long end = count > size - start ? size : start + count;
    m_components.assign(path.m_components.begin() + start, path.m_components.begin() + end);
}

YJobPath::YJobPath(const Zyn::YString& text)
{
    if (text.empty())
        return;
    if (text[0] != '/')
        RaiseBadText(text, "no leading /");
    std::vector<Component> components;
    // Starts after the leading "/". Unlike in SplitNames, an empty part is an error here: a
    // doubled or trailing "/" yields a single empty field and fails the field count.
    std::size_t start = 1;
    for (;;)
    {
        std::size_t end = text.find('/', start);
        if (end == Zyn::YString::npos)
            end = text.size();
        const Zyn::YString part = text.substr(start, end - start);
        std::vector<Zyn::YString> fields;
        std::size_t fieldStart = 0;
        for (;;)
        {
            const std::size_t comma = part.find(',', fieldStart);
            if (comma == Zyn::YString::npos)
            {
                fields.emplace_back(part.substr(fieldStart));
                break;
            }
            fields.emplace_back(part.substr(fieldStart, comma - fieldStart));
            fieldStart = comma + 1;
        }
        // Two ids, a name and an optional display name. A comma within a name is still "%2C" at
        // this point, so "1538,0,a%2Cb" counts as three fields.
        if (fields.size() < 3 || fields.size() > 4)
            RaiseBadText(text, "bad component");
        Component component;
        // The limits match the widths of the target types, so neither cast loses bits; a subclass
        // of 70000 raises instead of wrapping.
        component.m_classId =
            static_cast<unsigned int>(ParseNumber(fields[0], 0xFFFFFFFFull, text));
        component.m_subclassId = static_cast<unsigned short>(ParseNumber(fields[1], 0xFFFF, text));
        bool nameHeldNul = false;
        bool displayHeldNul = false;
        component.m_name = Unescape(fields[2], text, nameHeldNul);
        if (fields.size() == 4)
        {
            component.m_displayName = Unescape(fields[3], text, displayHeldNul);
            // AsString leaves out the comma along with an empty display name, so a trailing comma
            // is not part of the text form.
            if (component.m_displayName.empty())
                RaiseBadText(text, "empty display name");
        }
        // Runs on the decoded name, so "..%2Fetc" is judged as "../etc". The flag from Unescape is
        // needed as well, since a decoded NUL may not survive in the text. Components of other
        // classes are not checked.
        if (component.IsFileSystemEntry() &&
            (nameHeldNul || !IsSafeFilesystemName(component.m_name)))
            RaiseBadText(text, "unsafe file-system name");
        components.push_back(std::move(component));
        if (end == text.size())
            break;
        start = end + 1;
    }
    m_components = std::move(components);
}

void YJobPath::AppendComponent(const Component& component)
{
    // Checked before the push, so a refused component leaves the path as it was.
    if (component.IsFileSystemEntry())
        RequireSafeFilesystemName(component.m_name, "AppendComponent");
    m_components.push_back(component);
}

YJobPath& YJobPath::operator+=(const Component& component)
{
    AppendComponent(component);
    return *this;
}

const YJobPath::Component& YJobPath::GetComponent(unsigned long index) const
{
    // Also covers the empty path, where index 0 is already beyond the end.
    if (index >= m_components.size())
        Detail::RaiseCode(Zyn::ZYNERR_INVALID_PARAM, Detail::kLogZynExc, __LINE__, kSource,
                          "GetComponent",
                          "Component index " + std::to_string(index) + " beyond " +
                              std::to_string(m_components.size()) + " components");
    return m_components[index];
}

const YJobPath::Component& YJobPath::GetRoot() const
{
    if (m_components.empty())
        Detail::RaiseCode(Zyn::ZYNERR_INVALID_PARAM, Detail::kLogZynExc, __LINE__, kSource,
                          "GetRoot", "The empty job path has no root");
    return m_components.front();
}

const YJobPath::Component& YJobPath::GetLeaf() const
{
    if (m_components.empty())
        Detail::RaiseCode(Zyn::ZYNERR_INVALID_PARAM, Detail::kLogZynExc, __LINE__, kSource,
                          "GetLeaf", "The empty job path has no leaf");
    return m_components.back();
}

void YJobPath::RemoveLeaf()
{
    if (!m_components.empty())
        m_components.pop_back();
}

bool YJobPath::IsWithin(const YJobPath& other) const
{
    // Must come before std::equal, which reads as many components from this path as other has.
    if (other.m_components.size() > m_components.size())
        return false;
    return std::equal(other.m_components.begin(), other.m_components.end(), m_components.begin());
}

Zyn::File::YPath YJobPath::GetFilesystemPortion() const
{
    Zyn::YString text;
    for (const Component& component : m_components)
    {
        // Skipping other classes leaves the container out of the result: "File Systems" (1814),
        // "a" (1538), "b" (1539) gives "/a/b".
        if (!component.IsFileSystemEntry())
            continue;
        RequireSafeFilesystemName(component.m_name, "GetFilesystemPortion");
        text.push_back('/');
        text += component.m_name;
    }
    if (text.empty())
        text = "/";
    return Zyn::File::YPath(text);
}

YJobPath YJobPath::FromFilePath(const YJobPath& base, const Zyn::File::YPath& path, bool folder)
{
    YJobPath result(base);
    const std::vector<Zyn::YString> names = SplitNames(path.AsUnixPath());
    result.m_components.reserve(result.m_components.size() + names.size());
    for (std::size_t i = 0; i < names.size(); ++i)
    {
        // The components go straight into the vector, past the check in AppendComponent, so it is
        // made here. Empty names are already gone, which leaves ".", ".." and NUL bytes to refuse.
        RequireSafeFilesystemName(names[i], "FromFilePath");
        // With another name after it, a name must be a directory; folder only decides the last
        // one. "/etc/passwd" without folder gives 1538 for "etc" and 1539 for "passwd".
        const bool directory = i + 1 < names.size() || folder;
        result.m_components.emplace_back(names[i], Zyn::YString(),
                                         directory ? CLASS_DIRECTORY : CLASS_ENTRY, 0);
    }
    return result;
}

Zyn::YString YJobPath::GetDisplayPath() const
{
    Zyn::YString text;
    for (std::size_t i = 0; i < m_components.size(); ++i)
    {
        if (i > 0)
            text.push_back('/');
        // Nothing is escaped here, so a "/" inside a name looks like a separator and this text
        // cannot be parsed back into a path.
        text += m_components[i].GetDisplayName();
    }
    return text;
}

Zyn::YString YJobPath::AsString() const
{
    Zyn::YString text;
    for (const Component& component : m_components)
    {
        text.push_back('/');
        text += std::to_string(component.m_classId);
        text.push_back(',');
        text += std::to_string(component.m_subclassId);
        text.push_back(',');
        AppendEscaped(text, component.m_name);
        if (!component.m_displayName.empty())
        {
            text.push_back(',');
            AppendEscaped(text, component.m_displayName);
        }
    }
    return text;
}

bool YJobPath::operator==(const YJobPath& other) const
{
    return m_components == other.m_components;
}

bool YJobPath::operator<(const YJobPath& other) const
{
    // Uses the component order, which ignores display names just as equality does. The two must
    // agree for job paths to work as keys of ordered containers.
    return std::lexicographical_compare(m_components.begin(), m_components.end(),
                                        other.m_components.begin(), other.m_components.end());
}

} // namespace Backup
