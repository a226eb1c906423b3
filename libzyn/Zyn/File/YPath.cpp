#include "Zyn/File/YPath.h"

#include <string>
#include <utility>

namespace Zyn
{
namespace File
{

namespace
{

const char* const kSep = "/";

} // namespace

YPath::YPath(Zyn::YString text)
    : m_text(std::move(text))
{
    Initialize(true);
}

YPath::YPath(const YPath& other)
    : m_text(other.m_text)
{
    Initialize(false);
}

YPath::YPath(YPath&& other) noexcept
    : m_text(std::move(other.m_text))
{
    Initialize(false);
}

YPath& YPath::operator=(const Zyn::YString& text)
{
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
    if (normalise)
        m_text = RemovePathSep(ConvertToOsPathSep(m_text, kSep), kSep);
    m_unixDirectoryForm.reset();
}

const Zyn::YString& YPath::AsUnixPath(bool directoryForm) const
{
    Zyn::Thread::YSpinLock::YScopedLock lock(m_cacheLock);
    if (!directoryForm)
        return m_text;
    if (!m_unixDirectoryForm)
        m_unixDirectoryForm.reset(new Zyn::YString(AppendPathSep(m_text, kSep)));
    return *m_unixDirectoryForm;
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

bool YPath::operator<(const YPath& other) const
{
    // std::string compares with char_traits<char>, which orders bytes as
    // unsigned values.
    return static_cast<const std::string&>(m_text) < static_cast<const std::string&>(other.m_text);
}

bool YPath::operator==(const YPath& other) const
{
    return static_cast<const std::string&>(m_text) == static_cast<const std::string&>(other.m_text);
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
    if (last == std::string::npos)
        return Zyn::YString();
    return Zyn::YString(bytes.substr(0, last + 1));
}

Zyn::YString YPath::AppendPathSep(const Zyn::YString& text, const char* sep)
{
    const std::string& bytes = text;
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
    if (base.empty())
        return tail;
    return RemovePathSep(
        Zyn::YString(static_cast<const std::string&>(AppendPathSep(base, sep)) +
                     static_cast<const std::string&>(RemoveLeadingPathSep(tail, sep))),
        sep);
}

} // namespace File
} // namespace Zyn
