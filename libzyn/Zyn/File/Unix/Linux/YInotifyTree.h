#pragma once

#include <cstddef>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Zyn/String/YString.h"

namespace Zyn
{
namespace File
{
namespace Linux
{

// The inotify watches of one directory tree, one per directory, kept in step
// as directories appear, move and go, and the changes they report gathered
// per directory. Used by one thread at a time.
class YInotifyTree
{
public:
    // What changed since the last Take. Directories are relative to the root
    // ("" for the root itself), each once, in the order of their first change.
    struct Changes
    {
        // Events were lost: the whole tree must be looked at again.
        bool rescan = false;
        std::vector<Zyn::YString> directories;
    };

    // Opens an inotify instance and watches root and every directory below it
    // (links are not followed). Raises an errno error (log type 27) when no
    // inotify instance can be made; a directory that cannot be watched
    // because the watch limit is reached marks a rescan.
    explicit YInotifyTree(const Zyn::YString& root);
    ~YInotifyTree();

    YInotifyTree(const YInotifyTree&) = delete;
    YInotifyTree& operator=(const YInotifyTree&) = delete;

    // The inotify descriptor, readable when events wait (non-blocking).
    int GetDescriptor() const { return m_fd; }
    // Reads every waiting event; returns how many were read.
    unsigned int ReadEvents();
    bool HasChanges() const;
    // The gathered changes; starts a new gathering.
    Changes Take();
    std::size_t GetWatchCount() const { return m_paths.size(); }

private:
    void AddTree(const Zyn::YString& relative);
    void RemoveTree(const Zyn::YString& relative);
    void Note(const Zyn::YString& relative);
    Zyn::YString Absolute(const Zyn::YString& relative) const;

    Zyn::YString m_root;
    int m_fd;
    int m_rootWatch;
    std::unordered_map<int, Zyn::YString> m_paths;
    Changes m_changes;
    std::unordered_set<std::string> m_noted;
};

} // namespace Linux
} // namespace File
} // namespace Zyn
