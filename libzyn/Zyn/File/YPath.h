#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <utility>
#include <vector>

#include "Zyn/String/YString.h"
#include "Zyn/Thread/YSpinLock.h"

namespace Zyn
{
namespace File
{

// A path: a text in normal form (no trailing separators; a text made only of
// separators becomes "/"). Nothing else is normalised: repeated separators,
// "." and ".." components, backslashes and letter case are kept, and names
// are used byte for byte (no Unicode normalisation, no UTF-8 check). The
// separator is "/"; a backslash is an ordinary character except in the
// Windows forms and the volume prefixes.
//
// The const members may run on one path from several threads at once; forms
// derived from the text are built once, under the path's own re-entrant
// lock. A path must not be assigned or destroyed while another thread reads
// it.
class YPath
{
public:
    // Takes the text and normalises it.
    YPath(Zyn::YString text);
    // Copies and moves carry the text only, never the derived forms.
    YPath(const YPath& other);
    YPath(YPath&& other) noexcept;
    YPath& operator=(const Zyn::YString& text);
    YPath& operator=(const YPath& other);
    YPath& operator=(YPath&& other) noexcept;
    ~YPath();

    // Normalises the text when normalise is set; in every case drops the
    // derived forms. Takes no lock.
    void Initialize(bool normalise);

    // With directoryForm clear, the path's text; with it set, the text with
    // one trailing "/" (built on first request). The reference stays valid
    // until the text changes or the path is destroyed.
    const Zyn::YString& AsUnixPath(bool directoryForm = false) const;
    // The text with every "/" replaced by a backslash; with directoryForm
    // set, that form with one trailing backslash. Built on first request and
    // kept like AsUnixPath's forms.
    const Zyn::YString& AsWindowsPath(bool directoryForm = false) const;

    bool IsEmpty() const { return m_text.empty(); }

    // This path with the tail joined as a further component, exactly one
    // separator between them. The text form normalises the tail as a path
    // first; Append takes the text unchanged.
    YPath operator+(const Zyn::YString& tail) const;
    YPath operator+(const YPath& tail) const;
    YPath Append(const Zyn::YString& tail) const;
    YPath Append(const YPath& tail) const;

    // The parent ("/" is its own parent; a single relative component has the
    // empty parent).
    YPath GetParent() const;
    // Without the last component; trailing "." components go too.
    YPath RemoveFile() const;
    // The last component replaced by name.
    YPath SetFile(const Zyn::YString& name) const;
    // Without the leading text when the text starts with it (a text test,
    // not a component test: "/ab/c" without "/a" is "b/c").
    YPath RemoveLeading(const YPath& leading) const;
    // The volume part of the path ("C:", "\\?\C:", ...; empty for a plain
    // Unix path) and the path without it.
    YPath GetVolume() const;
    YPath RemoveVolume() const;

    // (stem, extension): of the last component when fileOnly is set, else of
    // the whole text. The dot belongs to neither.
    std::pair<Zyn::YString, Zyn::YString> SplitFileExtension(bool fileOnly) const;

    // Builds the component list once (the volume part first when there is
    // one; "/" is no component; empty and "." components are skipped, ".."
    // stays).
    void PopulateComponents() const;
    // The component list; empty until PopulateComponents has run.
    const std::vector<Zyn::YString>& GetComponents() const;

    // The components of text (not of this path), as PopulateComponents
    // builds them. Container is std::list or std::vector of YString.
    template <typename Container>
    static Container SplitRelativePath(const Zyn::YString& text);

    // Ordering, equality and hashing are those of the texts' bytes.
    bool operator<(const YPath& other) const;
    bool operator==(const YPath& other) const;
    bool operator!=(const YPath& other) const { return !(*this == other); }
    std::size_t Hash() const;

    // Text functions on plain texts with a given separator (its first byte
    // is the separator character).

    // Every "/" replaced by the separator's first character.
    static Zyn::YString ConvertToOsPathSep(const Zyn::YString& text, const char* sep);
    // Without trailing separators; a text that is exactly the separator, or
    // is made only of separators, gives the separator.
    static Zyn::YString RemovePathSep(const Zyn::YString& text, const char* sep);
    // With the separator appended unless the text ends with it already; an
    // empty text gives the separator.
    static Zyn::YString AppendPathSep(const Zyn::YString& text, const char* sep);
    // Without leading separators.
    static Zyn::YString RemoveLeadingPathSep(const Zyn::YString& text, const char* sep);
    // base and tail joined by exactly one separator, trailing separators
    // removed; an empty base or tail gives the other unchanged.
    static Zyn::YString AppendPaths(const Zyn::YString& base, const Zyn::YString& tail,
                                    const char* sep);
    // The part after the last separator (empty when the text ends with one,
    // the whole text when it has none).
    static Zyn::YString GetFileFromPath(const Zyn::YString& text, const char* sep);
    // Without the last component; trailing "." components go too.
    static Zyn::YString RemoveFileFromPath(const Zyn::YString& text, const char* sep);
    // The parent; the separator alone is its own parent.
    static Zyn::YString GetParentFromPath(const Zyn::YString& text, const char* sep);
    // The text without leading when it starts with it, else unchanged.
    static Zyn::YString RemoveLeadingPath(const Zyn::YString& leading, const Zyn::YString& text,
                                          const char* sep);
    // (text without its extension and dot, extension); the extension is
    // empty without a dot in the last "/"-separated component.
    static std::pair<Zyn::YString, Zyn::YString> SplitFileExtension(const Zyn::YString& text);

    // Volume prefixes of path texts (drive letters and Windows device
    // forms). Never raise.

    // The volume part of text, or the empty text.
    static Zyn::YString GetVolumeFromPath(const Zyn::YString& text);
    // The text without its volume part (the volume followed by "/").
    static Zyn::YString RemoveVolumeFromPath(const Zyn::YString& text);
    // Whether the text is a drive and nothing more ("C:", "C:/").
    static bool IsPathDriveLetter(const Zyn::YString& text);

    // The recognised device-namespace prefixes, upper-cased and sorted by
    // bytes; built at load time, read-only afterwards.
    static const std::vector<Zyn::YString> s_volumePrefixes;

private:
    static std::list<Zyn::YString> SplitComponents(const Zyn::YString& text);

    Zyn::YString m_text;
    mutable std::unique_ptr<Zyn::YString> m_windowsForm;
    mutable std::unique_ptr<Zyn::YString> m_windowsDirectoryForm;
    mutable std::unique_ptr<Zyn::YString> m_unixDirectoryForm;
    mutable std::unique_ptr<std::vector<Zyn::YString>> m_components;
    mutable Zyn::Thread::YSpinLock m_cacheLock;
};

template <>
inline std::list<Zyn::YString>
YPath::SplitRelativePath<std::list<Zyn::YString>>(const Zyn::YString& text)
{
    return SplitComponents(text);
}

template <>
inline std::vector<Zyn::YString>
YPath::SplitRelativePath<std::vector<Zyn::YString>>(const Zyn::YString& text)
{
    std::list<Zyn::YString> list = SplitComponents(text);
    return std::vector<Zyn::YString>(std::make_move_iterator(list.begin()),
                                     std::make_move_iterator(list.end()));
}

// boost::hash support.
inline std::size_t hash_value(const YPath& path)
{
    return path.Hash();
}

} // namespace File
} // namespace Zyn

namespace std
{
template <>
struct hash<Zyn::File::YPath>
{
    size_t operator()(const Zyn::File::YPath& path) const { return path.Hash(); }
};
} // namespace std
