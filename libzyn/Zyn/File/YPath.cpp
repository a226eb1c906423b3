/*
 * Keeps a path as one normalised text and derives every other form from it. Building or assigning
 * from a text runs Initialize(true), copies and moves run Initialize(false), and both drop the
 * cached forms so that none outlasts the text it came from. The joining and cutting members pass
 * m_text to the static text functions and wrap the result in a new YPath, which normalises it
 * again. Windows and directory forms are built on first request and the component list by
 * PopulateComponents, under m_cacheLock.
 */
#include "Zyn/File/YPath.h"

#include <string>
#include <utility>

#include <boost/functional/hash.hpp>

namespace Zyn
{
namespace File
{

namespace
{

const char* const kSep = "/";

// Makes the comparisons and concatenations below run on std::string, byte for byte.
const std::string& Bytes(const Zyn::YString& text)
{
    return text;
}

} // namespace

YPath::YPath(Zyn::YString text)
    : m_text(std::move(text))
{
    Initialize(true);
}

YPath::YPath(const YPath& other)
    : m_text(other.m_text)
{
    // The source text is already in normal form, so normalising again is skipped. The lock is not
    // copied either: each path has its own.
    Initialize(false);
}

YPath::YPath(YPath&& other) noexcept
    : m_text(std::move(other.m_text))
{
    Initialize(false);
}

YPath& YPath::operator=(const Zyn::YString& text)
{
    // The text is copied before Initialize drops the derived forms, so it may refer to one of this
    // path's own, as in p = p.AsWindowsPath().
    m_text = text;
    Initialize(true);
    return *this;
}

YPath& YPath::operator=(const YPath& other)
{
    if (this != &other)
    {
        m_text = other.m_text;
        Initialize(false);
    }
    return *this;
}

YPath& YPath::operator=(YPath&& other) noexcept
{
    // Moving a text onto itself could lose it, so self-assignment does nothing.
    if (this != &other)
    {
        m_text = std::move(other.m_text);
        Initialize(false);
    }
    return *this;
}

YPath::~YPath() = default;

void YPath::Initialize(bool normalise)
{
    // With "/" as separator the conversion changes nothing; only the trailing separators go:
    // "/a//" becomes "/a" and "//" becomes "/".
    if (normalise)
        m_text = RemovePathSep(ConvertToOsPathSep(m_text, kSep), kSep);
    m_components.reset();
    m_windowsForm.reset();
    m_windowsDirectoryForm.reset();
    m_unixDirectoryForm.reset();
}

const Zyn::YString& YPath::AsUnixPath(bool directoryForm) const
{
    // Held through both the test and the build, so threads asking at the same time get one and the
    // same object.
    Zyn::Thread::YSpinLock::YScopedLock lock(m_cacheLock);
    if (!directoryForm)
        return m_text;
    if (!m_unixDirectoryForm)
        m_unixDirectoryForm.reset(new Zyn::YString(AppendPathSep(m_text, kSep)));
    return *m_unixDirectoryForm;
}

const Zyn::YString& YPath::AsWindowsPath(bool directoryForm) const
{
    Zyn::Thread::YSpinLock::YScopedLock lock(m_cacheLock);
    // The plain form comes first because the directory form is made from it: "/a" gives "\a", then
    // "\a\".
    if (!m_windowsForm)
        m_windowsForm.reset(new Zyn::YString(ConvertToOsPathSep(m_text, "\\")));
    if (!directoryForm)
        return *m_windowsForm;
    if (!m_windowsDirectoryForm)
        m_windowsDirectoryForm.reset(new Zyn::YString(AppendPathSep(*m_windowsForm, "\\")));
    return *m_windowsDirectoryForm;
}

YPath YPath::operator+(const Zyn::YString& tail) const
{
    return YPath(AppendPaths(m_text, YPath(tail).m_text, kSep));
}

YPath YPath::operator+(const YPath& tail) const
{
    return YPath(AppendPaths(m_text, tail.m_text, kSep));
}

YPath YPath::Append(const Zyn::YString& tail) const
{
    return YPath(AppendPaths(m_text, tail, kSep));
}

YPath YPath::Append(const YPath& tail) const
{
    return YPath(AppendPaths(m_text, tail.m_text, kSep));
}

YPath YPath::GetParent() const
{
    return YPath(GetParentFromPath(m_text, kSep));
}

YPath YPath::RemoveFile() const
{
    return YPath(RemoveFileFromPath(m_text, kSep));
}

YPath YPath::SetFile(const Zyn::YString& name) const
{
    // For "/a/b.txt" and "c" the cut leaves "/a" and the result is "/a/c"; a single relative
    // component leaves nothing, and the name stands alone.
    return YPath(AppendPaths(RemoveFileFromPath(m_text, kSep), name, kSep));
}

YPath YPath::RemoveLeading(const YPath& leading) const
{
    return YPath(RemoveLeadingPath(leading.m_text, m_text, kSep));
}

YPath YPath::GetVolume() const
{
    return YPath(GetVolumeFromPath(AsUnixPath(true)));
}

YPath YPath::RemoveVolume() const
{
    // The added "/" lets a bare "C:" match as "C:/" and leave the empty path. "C:/a" goes in as
    // "C:/a/", comes back as "a/" and is trimmed to "a" by the constructor.
    return YPath(RemoveVolumeFromPath(AsUnixPath(true)));
}

std::pair<Zyn::YString, Zyn::YString> YPath::SplitFileExtension(bool fileOnly) const
{
    // "/a/b.txt" gives ("b", "txt") with fileOnly set and ("/a/b", "txt") without it.
    if (fileOnly)
        return SplitFileExtension(GetFileFromPath(m_text, kSep));
    return SplitFileExtension(m_text);
}

void YPath::PopulateComponents() const
{
    Zyn::Thread::YSpinLock::YScopedLock lock(m_cacheLock);
    if (!m_components)
    {
        m_components.reset(
            new std::vector<Zyn::YString>(SplitRelativePath<std::vector<Zyn::YString>>(m_text)));
    }
}

const std::vector<Zyn::YString>& YPath::GetComponents() const
{
    // Stands in until the list is built. A reference taken before then stays on this empty list
    // and does not follow a later PopulateComponents.
    static const std::vector<Zyn::YString> s_none;
    Zyn::Thread::YSpinLock::YScopedLock lock(m_cacheLock);
    return m_components ? *m_components : s_none;
}

std::list<Zyn::YString> YPath::SplitComponents(const Zyn::YString& text)
{
    std::list<Zyn::YString> components;
    // The volume can come back with a "/" that the text lacks: "\Device\HarddiskVolume3" gives
    // "\Device\HarddiskVolume3/". Removing it keeps the component clean and makes volume.size() a
    // valid offset into the text.
    const Zyn::YString volume = RemovePathSep(GetVolumeFromPath(text), kSep);
    if (!volume.empty())
        components.push_back(volume);
    const std::string& bytes = text;
    std::string::size_type start = volume.size();
    // A start equal to the size is allowed and yields an empty last piece. "C:/a//./b" starts at
    // 2, meets "", "a", "", "." and "b", and gives "C:", "a", "b".
    while (start <= bytes.size())
    {
        std::string::size_type end = bytes.find('/', start);
        if (end == std::string::npos)
            end = bytes.size();
        const std::string piece = bytes.substr(start, end - start);
        if (!piece.empty() && piece != ".")
            components.push_back(Zyn::YString(piece));
        start = end + 1;
    }
    return components;
}

bool YPath::operator<(const YPath& other) const
{
    // std::string compares with char_traits<char>, which orders bytes as
    // unsigned values.
    return Bytes(m_text) < Bytes(other.m_text);
}

bool YPath::operator==(const YPath& other) const
{
    return Bytes(m_text) == Bytes(other.m_text);
}

std::size_t YPath::Hash() const
{
    const std::string& bytes = m_text;
    // Covers the same bytes that operator== compares, so equal paths have equal hashes.
    return boost::hash_range(bytes.begin(), bytes.end());
}

Zyn::YString YPath::ConvertToOsPathSep(const Zyn::YString& text, const char* sep)
{
    std::string result(text);
    for (char& c : result)
    {
        if (c == '/')
            c = sep[0];
    }
    return Zyn::YString(std::move(result));
}

Zyn::YString YPath::RemovePathSep(const Zyn::YString& text, const char* sep)
{
    const std::string& bytes = text;
    if (bytes.empty() || bytes == sep || bytes.back() != sep[0])
        return text;
    const std::string::size_type last = bytes.find_last_not_of(sep[0]);
    // A text made only of separators names the root.
    if (last == std::string::npos)
        return Zyn::YString(sep);
    return Zyn::YString(bytes.substr(0, last + 1));
}

Zyn::YString YPath::AppendPathSep(const Zyn::YString& text, const char* sep)
{
    const std::string& bytes = text;
    // The directory form of an empty path is therefore "/".
    if (bytes.empty())
        return Zyn::YString(sep);
    if (bytes.back() == sep[0])
        return text;
    return Zyn::YString(bytes + sep);
}

Zyn::YString YPath::RemoveLeadingPathSep(const Zyn::YString& text, const char* sep)
{
    const std::string& bytes = text;
    const std::string::size_type first = bytes.find_first_not_of(sep[0]);
    if (first == 0)
        return text;
    if (first == std::string::npos)
        return Zyn::YString();
    return Zyn::YString(bytes.substr(first));
}

Zyn::YString YPath::AppendPaths(const Zyn::YString& base, const Zyn::YString& tail, const char* sep)
{
    if (tail.empty())
        return base;
    // Without this test an empty base would turn into the separator and make a relative tail
    // absolute: "b" would become "/b".
    if (base.empty())
        return tail;
    return RemovePathSep(
        Zyn::YString(Bytes(AppendPathSep(base, sep)) + Bytes(RemoveLeadingPathSep(tail, sep))),
        sep);
}

Zyn::YString YPath::GetFileFromPath(const Zyn::YString& text, const char* sep)
{
    const std::string& bytes = text;
    const std::string::size_type last = bytes.rfind(sep[0]);
    if (last == std::string::npos)
        return text;
    return Zyn::YString(bytes.substr(last + 1));
}

Zyn::YString YPath::RemoveFileFromPath(const Zyn::YString& text, const char* sep)
{
    std::string work = text;
    Zyn::YString file;
    // Each pass cuts one component and goes on only while that was ".". For "a/b/." the first pass
    // leaves "a/b/", the second drops the separator, cuts "b" and leaves "a/", which is returned
    // as "a".
    for (;;)
    {
        if (Bytes(file) == ".")
            work = RemovePathSep(Zyn::YString(work), sep);
        file = GetFileFromPath(Zyn::YString(work), sep);
        work.resize(work.size() - file.size());
        if (file.empty() || Bytes(file) != ".")
            break;
    }
    return RemovePathSep(Zyn::YString(std::move(work)), sep);
}

Zyn::YString YPath::GetParentFromPath(const Zyn::YString& text, const char* sep)
{
    const std::string& bytes = text;
    if (bytes == sep)
        return text;
    // Trailing separators must go before the cut: RemoveFileFromPath finds an empty last component
    // in "a/b/" and would return "a/b" instead of "a".
    if (!bytes.empty() && bytes.back() == sep[0])
        return RemoveFileFromPath(RemovePathSep(text, sep), sep);
    return RemovePathSep(RemoveFileFromPath(RemovePathSep(text, sep), sep), sep);
}

Zyn::YString YPath::RemoveLeadingPath(const Zyn::YString& leading, const Zyn::YString& text,
                                      const char* /*sep*/)
{
    const std::string& bytes = text;
    const std::string& lead = leading;
    // A text shorter than the leading part compares unequal and is returned whole. The separator
    // after a match stays: "/a/b" without "/a" is "/b".
    if (bytes.compare(0, lead.size(), lead) != 0)
        return text;
    return Zyn::YString(bytes.substr(lead.size()));
}

std::pair<Zyn::YString, Zyn::YString> YPath::SplitFileExtension(const Zyn::YString& text)
{
    const std::string& bytes = text;
    const std::string::size_type dot = bytes.rfind('.');
    const std::string::size_type slash = bytes.rfind('/');
    // A dot before the last "/" belongs to a directory: "a.b/c" has no extension. A leading dot
    // does count, so ".x" splits into "" and "x".
    if (dot == std::string::npos || (slash != std::string::npos && slash > dot))
        return std::make_pair(text, Zyn::YString());
    return std::make_pair(Zyn::YString(bytes.substr(0, dot)), Zyn::YString(bytes.substr(dot + 1)));
}

} // namespace File
} // namespace Zyn
