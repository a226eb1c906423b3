#pragma once

#include "Zyn/File/YPath.h"
#include "zovIzizod/File/YSelectionDescriptor.h"

namespace Backup
{
namespace File
{

// A selection rule anchored at a directory: the rule applies to the entries
// directly in it (RECURSION_DIRECTORY) or anywhere below it (RECURSION_TREE)
// whose last name it matches. The JSON form is the base's plus "path" (the
// anchor's text, required when read). Ordered by path, then selection type,
// recursion type, match type, pattern, case flag, primary and explicit flags.
class YSelectionPathDescriptor : public YSelectionDescriptor
{
public:
    // The base's defaults and an empty path.
    YSelectionPathDescriptor();
    YSelectionPathDescriptor(const Zyn::File::YPath& path, const Zyn::Match::Descriptor& match,
                             RecursionType recursion, SelectionType selection, bool primary);
    // The defaults, then FromJSON.
    explicit YSelectionPathDescriptor(const Zyn::JSON::YObject& json);
    YSelectionPathDescriptor(const YSelectionPathDescriptor& other);
    YSelectionPathDescriptor& operator=(const YSelectionPathDescriptor& other);
    ~YSelectionPathDescriptor() override;

    Zyn::JSON::YObject ToJSON() const override;
    // The base's members, then "path" (YError 59 when absent): NUL bytes at
    // its end removed, then normalised as a path (trailing "/" dropped).
    void FromJSON(const Zyn::JSON::YObject& json) override;

    const Zyn::File::YPath& GetPath() const { return m_path; }
    // Takes path's text with NUL bytes at its end removed; nothing when path
    // is this descriptor's own path object.
    void SetPath(const Zyn::File::YPath& path);

    // "<Include|Exclude> <path> <recursion> <match rule>" for logs.
    Zyn::YString ToString() const;

    bool operator<(const YSelectionPathDescriptor& other) const;
    bool operator==(const YSelectionPathDescriptor& other) const;

private:
    static Zyn::YString WithoutTrailingNul(Zyn::YString text);

    Zyn::File::YPath m_path;
};

} // namespace File
} // namespace Backup
