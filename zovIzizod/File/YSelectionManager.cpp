/*
 * Answers whether a path is selected by testing it against a list of include and exclude rules,
 * each anchored at a directory. The base is TailOffset, a purely textual test of one path lying
 * below another; the helpers built on it decide whether a rule reaches a path, and
 * GetPathSelectionType combines their results in a fixed precedence. Methods that read or change
 * the list take the read-write lock themselves, and forwarding ones leave that to the method they
 * call. Results are copies, so they stay valid once the lock is released.
 */
#include "zovIzizod/File/YSelectionManager.h"

#include <string>

namespace Backup
{
namespace File
{
namespace
{
const std::string::size_type kNotBelow = std::string::npos;

// Where the part of path below anchor starts (after the separator), or
// kNotBelow when path does not lie strictly below anchor.
std::string::size_type TailOffset(const std::string& path, const std::string& anchor)
{
    // The root already ends in the separator, so the general case, which expects a slash right
    // after the anchor, would look at the wrong byte; "/etc" below "/" gives 1.
    if (anchor == "/")
        return path.size() > 1 && path[0] == '/' ? 1 : kNotBelow;
    // The length test comes first so that the index stays in range, and it also rejects the anchor
    // itself. The slash test keeps "/ab/c" from counting as below "/a", while "/a/b" gives offset
    // 3.
    if (path.size() <= anchor.size() + 1 || path[anchor.size()] != '/' ||
        path.compare(0, anchor.size(), anchor) != 0)
        return kNotBelow;
    return anchor.size() + 1;
}

// Whether the rule applies to path itself.
bool AppliesTo(const YSelectionPathDescriptor& rule, const std::string& path)
{
    const std::string::size_type offset = TailOffset(path, rule.GetPath().AsUnixPath());
    if (offset == kNotBelow)
        return false;
    const std::string::size_type lastSlash = path.rfind('/');
    // A slash at or after the offset means a deeper level: for anchor "/a" the offset is 3, so
    // "/a/b/c" with its last slash at 4 is refused and "/a/b" with its last slash at 2 passes.
    if (rule.GetRecursionType() == YSelectionDescriptor::RECURSION_DIRECTORY && lastSlash >= offset)
        return false;
    const std::string::size_type nameStart = lastSlash == std::string::npos ? 0 : lastSlash + 1;
    return rule.MatchesName(Zyn::YString(path.substr(nameStart)));
}

// Whether the rule applies to path or to one of its ancestors.
bool AppliesToPathOrAncestor(const YSelectionPathDescriptor& rule, const std::string& path)
{
    const std::string::size_type offset = TailOffset(path, rule.GetPath().AsUnixPath());
    if (offset == kNotBelow)
        return false;
    std::string::size_type start = offset;
    // Tests the names below the anchor from the top down, so a tree rule for "tmp" at "/a" catches
    // "/a/tmp/x" at its first step.
    while (start < path.size())
    {
        std::string::size_type end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (end > start && rule.MatchesName(Zyn::YString(path.substr(start, end - start))))
            return true;
        // Only the first name can be an entry directly in the anchor directory, so deeper names
        // are not tried.
        if (rule.GetRecursionType() == YSelectionDescriptor::RECURSION_DIRECTORY)
            return false;
        start = end + 1;
    }
    return false;
}

// Whether path is the anchor or one of the anchor's ancestors.
bool IsAnchorOrAncestor(const std::string& path, const std::string& anchor)
{
    // The roles are swapped here: path is an ancestor when the anchor lies below it.
    return path == anchor || TailOffset(anchor, path) != kNotBelow;
}
} // namespace

YSelectionManager::YSelectionManager() = default;

YSelectionManager::YSelectionManager(const YSelectionManager& other)
{
    // The new object needs no lock of its own, since no other thread can know it yet; only the
    // source can change during the copy.
    Zyn::Thread::YReadWriteMutex::YLock lock = other.m_lock.ReadLock();
    m_descriptors = other.m_descriptors;
}

YSelectionManager& YSelectionManager::operator=(const YSelectionManager& other)
{
    if (this == &other)
        return *this;
    // The copy goes through a local list so that the two locks are never held together; two
    // threads assigning a pair of managers to each other therefore cannot deadlock.
    std::vector<YSelectionPathDescriptor> copy;
    {
        Zyn::Thread::YReadWriteMutex::YLock lock = other.m_lock.ReadLock();
        copy = other.m_descriptors;
    }
    Zyn::Thread::YReadWriteMutex::YLock lock = m_lock.WriteLock();
    m_descriptors = std::move(copy);
    return *this;
}

YSelectionManager::~YSelectionManager() = default;

void YSelectionManager::Add(const YSelectionPathDescriptor& descriptor)
{
    Zyn::Thread::YReadWriteMutex::YLock lock = m_lock.WriteLock();
    m_descriptors.push_back(descriptor);
}

void YSelectionManager::Add(const Zyn::File::YPath& path, const Zyn::Match::Descriptor& match,
                            YSelectionDescriptor::RecursionType recursion,
                            YSelectionDescriptor::SelectionType selection, bool primary)
{
    Add(YSelectionPathDescriptor(path, match, recursion, selection, primary));
}

unsigned int YSelectionManager::GetPathSelectionType(const Zyn::File::YPath& path) const
{
    const std::string& text = path.AsUnixPath();
    if (text.empty())
        return YSelectionDescriptor::SELECTION_NOT_SELECTED;
    Zyn::Thread::YReadWriteMutex::YLock lock = m_lock.ReadLock();
    // Exclusions come first, so one beats an include whatever the order of adding, and it covers
    // the contents of an excluded directory too.
    for (const YSelectionPathDescriptor& rule : m_descriptors)
    {
        if (rule.IsExclude() && AppliesToPathOrAncestor(rule, text))
            return YSelectionDescriptor::SELECTION_EXCLUDE;
    }
    // An include is tested against the path's own name only. With a tree include of "*.txt" at
    // "/home", "/home/d/a.txt" gives 2, while "/home/d" fails here and gets 1 from the last loop.
    for (const YSelectionPathDescriptor& rule : m_descriptors)
    {
        if (rule.IsInclude() && AppliesTo(rule, text))
            return YSelectionDescriptor::SELECTION_INCLUDE;
    }
    // Runs after all includes have been tried, because a parent answer from an early rule would
    // otherwise hide a direct match by a later one.
    for (const YSelectionPathDescriptor& rule : m_descriptors)
    {
        if (!rule.IsInclude())
            continue;
        const std::string& anchor = rule.GetPath().AsUnixPath();
        if (IsAnchorOrAncestor(text, anchor))
            return YSelectionDescriptor::SELECTION_PARENT;
        if (rule.GetRecursionType() == YSelectionDescriptor::RECURSION_TREE &&
            !rule.GetMatch().IsAny() && TailOffset(text, anchor) != kNotBelow)
            return YSelectionDescriptor::SELECTION_PARENT;
    }
    return YSelectionDescriptor::SELECTION_NOT_SELECTED;
}

bool YSelectionManager::IsPathSelected(const Zyn::File::YPath& path) const
{
    return GetPathSelectionType(path) == YSelectionDescriptor::SELECTION_INCLUDE;
}

bool YSelectionManager::IsPathSelectedOrSelectionParent(const Zyn::File::YPath& path) const
{
    const unsigned int type = GetPathSelectionType(path);
    return type == YSelectionDescriptor::SELECTION_INCLUDE ||
           type == YSelectionDescriptor::SELECTION_PARENT;
}

std::set<Zyn::File::YPath> YSelectionManager::GetIncludeTops(const Zyn::File::YPath& root) const
{
    const std::string& rootText = root.AsUnixPath();
    Zyn::Thread::YReadWriteMutex::YLock lock = m_lock.ReadLock();
    std::set<Zyn::File::YPath> tops;
    for (const YSelectionPathDescriptor& rule : m_descriptors)
    {
        if (!rule.IsInclude())
            continue;
        const std::string& anchor = rule.GetPath().AsUnixPath();
        if (!rootText.empty() && anchor != rootText && TailOffset(anchor, rootText) == kNotBelow)
            continue;
        bool covered = false;
        // Coverage looks at anchors alone, ignoring match and recursion, and also counts anchors
        // outside root: with includes at "/a" and "/a/b", root "/a/b" yields nothing. Equal
        // anchors do not cover each other, and the set keeps one of them.
        for (const YSelectionPathDescriptor& other : m_descriptors)
        {
            if (other.IsInclude() && TailOffset(anchor, other.GetPath().AsUnixPath()) != kNotBelow)
            {
                covered = true;
                break;
            }
        }
        if (!covered)
            tops.insert(rule.GetPath());
    }
    return tops;
}

std::vector<YSelectionPathDescriptor>
YSelectionManager::GetSelections(const Zyn::File::YPath& path) const
{
    Zyn::Thread::YReadWriteMutex::YLock lock = m_lock.ReadLock();
    if (path.IsEmpty())
        return m_descriptors;
    std::vector<YSelectionPathDescriptor> found;
    for (const YSelectionPathDescriptor& rule : m_descriptors)
    {
        if (rule.GetPath() == path)
            found.push_back(rule);
    }
    return found;
}

Zyn::YString YSelectionManager::ToJSON(const Zyn::File::YPath& root) const
{
    const std::string& rootText = root.AsUnixPath();
    Zyn::JSON::YArray descriptors;
    {
        Zyn::Thread::YReadWriteMutex::YLock lock = m_lock.ReadLock();
        for (const YSelectionPathDescriptor& rule : m_descriptors)
        {
            Zyn::JSON::YObject json = rule.ToJSON();
            const std::string& anchor = rule.GetPath().AsUnixPath();
            // The rule's own JSON holds the full anchor, which stays for an anchor outside root;
            // with root "/a", anchor "/a/b" becomes "b".
            if (!rootText.empty())
            {
                if (anchor == rootText)
                    json.Set<Zyn::YString>("path", Zyn::YString());
                else
                {
                    const std::string::size_type offset = TailOffset(anchor, rootText);
                    if (offset != kNotBelow)
                        json.Set<Zyn::YString>("path", Zyn::YString(anchor.substr(offset)));
                }
            }
            descriptors.push_back(Zyn::JSON::YValue::Create<Zyn::JSON::YObject>(std::move(json)));
        }
    }
    Zyn::JSON::YObject result;
    result.Set<Zyn::YString>("root", rootText);
    result.Set<Zyn::JSON::YArray>("descriptors", std::move(descriptors));
    return result.AsString(false);
}

Zyn::YString YSelectionManager::ToString() const
{
    Zyn::Thread::YReadWriteMutex::YLock lock = m_lock.ReadLock();
    Zyn::YString text;
    for (const YSelectionPathDescriptor& rule : m_descriptors)
    {
        text += rule.ToString();
        text.push_back('\n');
    }
    return text;
}

unsigned long YSelectionManager::GetCount() const
{
    Zyn::Thread::YReadWriteMutex::YLock lock = m_lock.ReadLock();
    return m_descriptors.size();
}

} // namespace File
} // namespace Backup
