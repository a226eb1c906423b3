#pragma once

#include "Zyn/JSON/YObject.h"
#include "Zyn/Match/Descriptor.h"
#include "Zyn/String/YString.h"

namespace Backup
{
namespace File
{

// One name-match rule of a selection: which names it matches, whether it
// reaches the entries directly in its directory or the whole tree below it,
// and whether it includes or excludes. YSelectionPathDescriptor anchors it at
// a directory. A value type; one thread changes it at a time.
//
// JSON form (ToJSON / FromJSON):
//   "match"               the match rule's JSON form (Zyn::Match::Descriptor)
//   "recursion_type"      number, 0 or 1
//   "selection_type"      number, 2 or 3
//   "primary"             bool (the constructor's flag)
//   "explicit_selection"  bool
// FromJSON reads every member present, in that order, and keeps the current
// value of an absent one; a recursion type other than 0 or 1 or a selection
// type other than 2 or 3 raises YError 58.
class YSelectionDescriptor
{
public:
    enum RecursionType : unsigned int
    {
        // The entries directly in the anchor directory.
        RECURSION_DIRECTORY = 0,
        // Every entry anywhere below the anchor directory.
        RECURSION_TREE = 1
    };
    // The answers of a selection manager for a path, and the two selection
    // types a descriptor carries (INCLUDE and EXCLUDE).
    enum SelectionType : unsigned int
    {
        SELECTION_NOT_SELECTED = 0,
        SELECTION_PARENT = 1,
        SELECTION_INCLUDE = 2,
        SELECTION_EXCLUDE = 3
    };

    // Match type none with an empty case-sensitive pattern, RECURSION_DIRECTORY,
    // SELECTION_INCLUDE, primary, not explicit.
    YSelectionDescriptor();
    // primary marks a rule the system built from a selection or setting;
    // rules derived from other objects' descriptors clear it.
    YSelectionDescriptor(const Zyn::Match::Descriptor& match, RecursionType recursion,
                         SelectionType selection, bool primary);
    YSelectionDescriptor(const YSelectionDescriptor& other) = default;
    YSelectionDescriptor& operator=(const YSelectionDescriptor& other) = default;
    virtual ~YSelectionDescriptor();

    virtual Zyn::JSON::YObject ToJSON() const;
    virtual void FromJSON(const Zyn::JSON::YObject& json);

    const Zyn::Match::Descriptor& GetMatch() const { return m_match; }
    void SetMatch(const Zyn::Match::Descriptor& match) { m_match = match; }
    // Keeps type and pattern, changes whether letters compare with case.
    void SetCaseSensitive(bool caseSensitive);
    RecursionType GetRecursionType() const { return m_recursionType; }
    SelectionType GetSelectionType() const { return m_selectionType; }
    bool IsInclude() const { return m_selectionType == SELECTION_INCLUDE; }
    bool IsExclude() const { return m_selectionType == SELECTION_EXCLUDE; }
    bool IsPrimary() const { return m_primary; }
    bool IsExplicitSelection() const { return m_explicitSelection; }
    void SetExplicitSelection(bool explicitSelection) { m_explicitSelection = explicitSelection; }

    // Whether the rule accepts the name (the last component of a path). A
    // rule of match type none accepts no name; a regex that does not compile
    // raises.
    bool MatchesName(const Zyn::YString& name) const;

    // "Not Selected", "Selection Parent", "Include", "Exclude"; "Unknown (n)"
    // for another value.
    static Zyn::YString SelectionTypeAsString(unsigned int type);

protected:
    Zyn::Match::Descriptor m_match;
    RecursionType m_recursionType;
    SelectionType m_selectionType;
    bool m_primary;
    bool m_explicitSelection;
};

} // namespace File
} // namespace Backup
