#pragma once

#include <set>
#include <vector>

#include "Zyn/File/YPath.h"
#include "Zyn/Thread/YReadWriteMutex.h"
#include "zovIzizod/File/YSelectionPathDescriptor.h"

namespace Backup
{
namespace File
{

// A set of selection rules and the answers they give for a path. Guards
// itself with a read-write lock: any thread may ask while another adds.
//
// A rule anchored at directory D applies to path P when P's parent is D
// (RECURSION_DIRECTORY) or P lies anywhere below D (RECURSION_TREE), and its
// match rule accepts P's last name. Paths and anchors compare byte for byte.
//
// Names are matched by Zyn::Match::Check, so a glob rule speaks the
// framework's one dialect and no other: the pattern "*" matches every name;
// a pattern equal to the name matches it; otherwise one layer of backslashes
// is removed first (a backslash is dropped and the byte after it kept), and
// in what remains "*" stands for any run of bytes, "?" for one byte and a
// backslash for the byte after it taken literally. So "\*" (one backslash)
// acts as "*", "\\*" (two) matches only the name "*", and "[", "]" and
// every other byte are ordinary characters: there are no classes or ranges.
// Without case sensitivity ASCII letters compare folded.
// GetPathSelectionType(P) is
//   SELECTION_EXCLUDE (3) when an exclusion applies to P or to an ancestor of P;
//   else SELECTION_INCLUDE (2) when an include applies to P;
//   else SELECTION_PARENT (1) when P is an include's anchor or an ancestor of
//        one, or lies below the anchor of a RECURSION_TREE include whose rule
//        is not "any" (a matching entry may lie further down);
//   else SELECTION_NOT_SELECTED (0).
// "/" is nobody's entry: no rule applies to it.
class YSelectionManager
{
public:
    YSelectionManager();
    YSelectionManager(const YSelectionManager& other);
    YSelectionManager& operator=(const YSelectionManager& other);
    ~YSelectionManager();

    // Adds a copy of the rule (after the ones present).
    void Add(const YSelectionPathDescriptor& descriptor);
    void Add(const Zyn::File::YPath& path, const Zyn::Match::Descriptor& match,
             YSelectionDescriptor::RecursionType recursion,
             YSelectionDescriptor::SelectionType selection, bool primary);

    // See the class comment. An empty path is not selected.
    unsigned int GetPathSelectionType(const Zyn::File::YPath& path) const;
    // Type 2.
    bool IsPathSelected(const Zyn::File::YPath& path) const;
    // Type 1 or 2.
    bool IsPathSelectedOrSelectionParent(const Zyn::File::YPath& path) const;
    // The include anchors at or below root (every one for the empty root)
    // that have no other include anchor above them, ascending by bytes.
    std::set<Zyn::File::YPath> GetIncludeTops(const Zyn::File::YPath& root) const;
    // The rules anchored at path, in the order added; every rule for the
    // empty path.
    std::vector<YSelectionPathDescriptor> GetSelections(const Zyn::File::YPath& path) const;

    // Compact JSON text {"root": root, "descriptors": [...]}: each rule's JSON
    // form with its "path" relative to root (root and its separator removed
    // from anchors at or below root; "" for root itself; unchanged for the
    // empty root and for anchors elsewhere).
    Zyn::YString ToJSON(const Zyn::File::YPath& root) const;
    // One line per rule (YSelectionPathDescriptor::ToString), for logs.
    Zyn::YString ToString() const;

    unsigned long GetCount() const;
    bool IsEmpty() const { return GetCount() == 0; }

private:
    mutable Zyn::Thread::YReadWriteMutex m_lock;
    std::vector<YSelectionPathDescriptor> m_descriptors;
};

} // namespace File
} // namespace Backup
