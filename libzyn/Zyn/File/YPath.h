#pragma once

#include <memory>

#include "Zyn/String/YString.h"
#include "Zyn/Thread/YSpinLock.h"

namespace Zyn
{
namespace File
{

// A path: a text in normal form (no trailing separators, except that "/"
// stays "/"). Nothing else is normalised: repeated separators, "." and ".."
// components and letter case are kept. The separator is "/".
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

    bool IsEmpty() const { return m_text.empty(); }

    // This path with the tail joined as a further component, exactly one
    // separator between them. The text form normalises the tail as a path
    // first; Append takes the text unchanged.
    YPath operator+(const Zyn::YString& tail) const;
    YPath operator+(const YPath& tail) const;
    YPath Append(const Zyn::YString& tail) const;
    YPath Append(const YPath& tail) const;

    // Ordering and equality are those of the texts' bytes.
    bool operator<(const YPath& other) const;
    bool operator==(const YPath& other) const;
    bool operator!=(const YPath& other) const { return !(*this == other); }

    // Text functions on plain texts with a given separator (its first byte
    // is the separator character).

    // Every "/" replaced by the separator's first character.
    static Zyn::YString ConvertToOsPathSep(const Zyn::YString& text, const char* sep);
    // Without trailing separators; a text that is exactly the separator stays.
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

private:
    Zyn::YString m_text;
    mutable std::unique_ptr<Zyn::YString> m_unixDirectoryForm;
    mutable Zyn::Thread::YSpinLock m_cacheLock;
};

} // namespace File
} // namespace Zyn
