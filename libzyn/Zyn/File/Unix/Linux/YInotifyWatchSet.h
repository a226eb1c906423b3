#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Zyn/String/YString.h"

namespace Zyn
{
namespace File
{
namespace Linux
{

// The inotify watches of any number of directory trees (roots) on one inotify
// instance: one watch per directory, shared by roots that overlap, kept in
// step as directories appear, move and go, and the changes gathered per root
// and directory. Not thread-safe: its owner serialises the calls.
//
// Lost events (queue overflow, an unmount, the watch limit) rebuild the
// watches of the roots concerned from a new walk and mark a rescan. A root
// that is deleted or moved away is reported once, then its parent is watched
// for the name and the tree is watched again (with a rescan) when a directory
// appears there. A directory that appears below a root is reported with the
// recursive flag, since what was made in it before its watch was added is
// not otherwise seen.
class YInotifyWatchSet
{
public:
    // What changed in one root since the last Take: directories relative to
    // the root ("" for the root itself), each once, in the order of their
    // first change, each with whether its whole tree must be looked at.
    struct Changes
    {
        // Events were lost: the whole root must be looked at again.
        bool rescan = false;
        std::vector<std::pair<Zyn::YString, bool>> directories;
    };

    // Opens the inotify instance: raises an errno error (log type 27) when
    // none can be made.
    YInotifyWatchSet();
    ~YInotifyWatchSet();

    YInotifyWatchSet(const YInotifyWatchSet&) = delete;
    YInotifyWatchSet& operator=(const YInotifyWatchSet&) = delete;

    // The inotify descriptor, readable when events wait (non-blocking).
    int GetDescriptor() const { return m_fd; }

    // Watches path and every directory below it (links are not followed);
    // returns the root's id.
    int AddRoot(const Zyn::YString& path);
    void RemoveRoot(int root);
    // Marks a rescan of the root (a resume from an earlier event id).
    void MarkRescan(int root);

    // Reads every waiting event; returns how many were read.
    unsigned int ReadEvents();
    // The mount table changed: every root with a mount point that came or
    // went at or below it is walked again and rescanned.
    void OnMountsChanged(const std::set<std::string>& before, const std::set<std::string>& after);

    bool HasChanges() const;
    // The gathered changes of every root that has some; starts a new
    // gathering. Directories left unwatched by the watch limit are tried
    // again first.
    std::vector<std::pair<int, Changes>> Take();

    std::size_t GetWatchCount() const { return m_users.size(); }
    std::size_t GetWatchCount(int root) const;

private:
    struct Root
    {
        Zyn::YString path;
        int rootWatch = -1;
        // The watches of directories of this root.
        std::unordered_set<int> watches;
        // When the root is gone: the watch of its parent and its name there.
        int parentWatch = -1;
        std::string name;
        std::vector<Zyn::YString> unwatched;
        bool limitLogged = false;
        Changes changes;
        std::unordered_set<std::string> noted;
    };
    struct User
    {
        int root;
        Zyn::YString relative;
        // A parent watch for a gone root, not a directory of the tree.
        bool parent;
    };

    void AddTree(int id, Root& root, const Zyn::YString& relative);
    void RemoveTree(int id, Root& root, const Zyn::YString& relative, bool includeRoot);
    void Rebuild(int id, Root& root);
    void WatchParent(int id, Root& root);
    void Returned(int id, Root& root);
    void Forget(int wd, int id, bool parent, const Zyn::YString* relative);
    void Note(Root& root, const Zyn::YString& relative, bool recursive);
    Zyn::YString Absolute(const Root& root, const Zyn::YString& relative) const;

    int m_fd;
    int m_nextRoot = 1;
    std::map<int, Root> m_roots;
    std::unordered_map<int, std::vector<User>> m_users;
};

} // namespace Linux
} // namespace File
} // namespace Zyn
