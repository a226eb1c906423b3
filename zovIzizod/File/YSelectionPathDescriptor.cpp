/*
 * Ties a name-match rule to the directory it is anchored at, and gives the pair its JSON form, log
 * text and ordering. The path enters by constructor, JSON or SetPath; the last two strip NUL bytes
 * from its end, while the constructor taking a path stores it as given.
 */
#include "zovIzizod/File/YSelectionPathDescriptor.h"

#include <string>
#include <tuple>

#include "Zyn/Util/Convert.h"
#include "zovIzizod/Core/Error.h"

namespace Backup
{
namespace File
{

YSelectionPathDescriptor::YSelectionPathDescriptor()
    : m_path(Zyn::YString())
{
}

YSelectionPathDescriptor::YSelectionPathDescriptor(const Zyn::File::YPath& path,
                                                   const Zyn::Match::Descriptor& match,
                                                   RecursionType recursion, SelectionType selection,
                                                   bool primary)
    : YSelectionDescriptor(match, recursion, selection, primary)
    , m_path(path)
{
}

YSelectionPathDescriptor::YSelectionPathDescriptor(const Zyn::JSON::YObject& json)
    : m_path(Zyn::YString())
{
    // Inside a constructor the call resolves to this class's FromJSON, and optional members absent
    // from the JSON keep the base's defaults.
    FromJSON(json);
}

YSelectionPathDescriptor::YSelectionPathDescriptor(const YSelectionPathDescriptor& other) = default;
YSelectionPathDescriptor&
YSelectionPathDescriptor::operator=(const YSelectionPathDescriptor& other) = default;
YSelectionPathDescriptor::~YSelectionPathDescriptor() = default;

Zyn::YString YSelectionPathDescriptor::WithoutTrailingNul(Zyn::YString text)
{
    // Only NULs at the end go; one in the middle stays.
    while (!text.empty() && text.back() == '\0')
        text.pop_back();
    return text;
}

Zyn::JSON::YObject YSelectionPathDescriptor::ToJSON() const
{
    Zyn::JSON::YObject json = YSelectionDescriptor::ToJSON();
    json.Set<Zyn::YString>("path", m_path.AsUnixPath());
    return json;
}

void YSelectionPathDescriptor::FromJSON(const Zyn::JSON::YObject& json)
{
    YSelectionDescriptor::FromJSON(json);
    m_path = WithoutTrailingNul(json.Get<Zyn::YString>("path", Detail::kLogZynExc));
}

void YSelectionPathDescriptor::SetPath(const Zyn::File::YPath& path)
{
    if (&path == &m_path)
        return;
    m_path = path;
    // Compares lengths because trimming can only shorten the text, so the path is assigned again
    // only when something was removed.
    const Zyn::YString trimmed = WithoutTrailingNul(m_path.AsUnixPath());
    if (trimmed.size() != m_path.AsUnixPath().size())
        m_path = trimmed;
}

Zyn::YString YSelectionPathDescriptor::ToString() const
{
    return SelectionTypeAsString(m_selectionType) + " " + m_path.AsUnixPath() +
           (m_recursionType == RECURSION_TREE ? " tree " : " entries ") +
           Zyn::Util::ToString(m_match);
}

bool YSelectionPathDescriptor::operator<(const YSelectionPathDescriptor& other) const
{
    // The two strings are held by reference, so a comparison copies neither text. Flags order
    // false before true.
    typedef std::tuple<const std::string&, unsigned int, unsigned int, unsigned int,
                       const std::string&, bool, bool, bool>
        Key;
    const auto key = [](const YSelectionPathDescriptor& d) {
        return Key(d.m_path.AsUnixPath(), d.m_selectionType, d.m_recursionType, d.m_match.GetType(),
                   d.m_match.GetPattern(), d.m_match.IsCaseSensitive(), d.m_primary,
                   d.m_explicitSelection);
    };
    return key(*this) < key(other);
}

bool YSelectionPathDescriptor::operator==(const YSelectionPathDescriptor& other) const
{
    // Derived from the order, so a field added to the key counts in both, and a sorted container
    // agrees with equality.
    return !(*this < other) && !(other < *this);
}

} // namespace File
} // namespace Backup
