/*
 * Serves several directory trees from one inotify descriptor. m_users maps each watch to its
 * users, and a user is either a directory of some root or a root waiting for its name to appear in
 * a parent directory; m_roots holds the state and gathered changes per root. ReadEvents passes an
 * event to each user of its watch, which notes a change, adds or removes a subtree, or queues the
 * root for Rebuild. A lost root goes through WatchParent and, once its name is back, through
 * Returned. Take hands over the changes and retries directories that hit the watch limit.
 */
#include "Zyn/File/Unix/Linux/YInotifyWatchSet.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Zyn/File/FileError.h"
#include "Zyn/Log/Log.h"

namespace Zyn
{
namespace File
{
namespace Linux
{

namespace
{

const unsigned int s_logDirwatch = 27;
// One mask for every watch: a directory watched for two roots, or as a
// tree directory and a parent, keeps the same events.
const uint32_t s_mask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                        IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                        IN_DONT_FOLLOW;

// Relative names carry no leading slash, which Absolute counts on: Join("", "a") gives "a" and
// Join("a", "b") gives "a/b".
Zyn::YString Join(const Zyn::YString& relative, const char* name)
{
    return relative.empty() ? Zyn::YString(name) : relative + "/" + name;
}

bool IsUnder(const std::string& path, const std::string& directory)
{
    // Mount points are compared here as well as relative names. For "/" the general test would
    // look for a slash at index 1 and turn down "/mnt".
    if (directory == "/")
        return !path.empty() && path[0] == '/';
    return path == directory ||
           (path.size() > directory.size() && path.compare(0, directory.size(), directory) == 0 &&
            path[directory.size()] == '/');
}

// The path without links, for comparing with mount points; the path itself
// when it cannot be resolved.
std::string Resolved(const std::string& path)
{
    // With a null buffer realpath allocates the result with malloc, so it has to be released with
    // free.
    std::unique_ptr<char, void (*)(void*)> resolved(::realpath(path.c_str(), nullptr), std::free);
    return resolved ? std::string(resolved.get()) : path;
}

} // namespace

YInotifyWatchSet::YInotifyWatchSet()
    : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
{
    if (m_fd < 0)
    {
        Zyn::File::Detail::RaiseErrno(
            errno, s_logDirwatch,
            Zyn::File::Detail::ErrorSite{"libzyn/Zyn/File/Unix/Linux/YInotifyWatchSet",
                                         "YInotifyWatchSet", __LINE__},
            "Failed to open inotify");
    }
}

// Closing the descriptor also ends the watches that still hang on it.
YInotifyWatchSet::~YInotifyWatchSet()
{
    ::close(m_fd);
}

Zyn::YString YInotifyWatchSet::Absolute(const Root& root, const Zyn::YString& relative) const
{
    if (relative.empty())
        return root.path;
    return root.path == "/" ? "/" + relative : root.path + "/" + relative;
}

std::size_t YInotifyWatchSet::GetWatchCount(int root) const
{
    // Counts a watch shared with another root as well, so the counts of overlapping roots can add
    // up to more than the total of the other overload. An unknown id gives 0.
    const auto found = m_roots.find(root);
    return found == m_roots.end() ? 0 : found->second.watches.size();
}

int YInotifyWatchSet::AddRoot(const Zyn::YString& path)
{
    // Ids count up from 1 and are not used again after RemoveRoot, so an old id cannot reach a
    // newer root. The reference stays valid because std::map does not move its elements.
    const int id = m_nextRoot++;
    Root& root = m_roots[id];
    root.path = path;
    AddTree(id, root, Zyn::YString());
    return id;
}

void YInotifyWatchSet::RemoveRoot(int id)
{
    const auto found = m_roots.find(id);
    if (found == m_roots.end())
        return;
    RemoveTree(id, found->second, Zyn::YString(), true);
    // RemoveTree passes over parent entries, so the wait for a lost root is given up separately.
    // This comes before the erase because Forget looks the root up in m_roots.
    if (found->second.parentWatch >= 0)
        Forget(found->second.parentWatch, id, true, nullptr);
    m_roots.erase(found);
}

void YInotifyWatchSet::MarkRescan(int id)
{
    const auto found = m_roots.find(id);
    if (found != m_roots.end())
        found->second.changes.rescan = true;
}

// Walks with a list of pending directories instead of recursion, so depth does not use up the
// stack. It serves new trees, renamed ones and repeated walks alike, since adding a watch to an
// inode that has one returns the same descriptor.
void YInotifyWatchSet::AddTree(int id, Root& root, const Zyn::YString& relative)
{
    std::vector<Zyn::YString> pending{relative};
    while (!pending.empty())
    {
        const Zyn::YString directory = pending.back();
        pending.pop_back();
        const Zyn::YString absolute = Absolute(root, directory);
        // Watching before listing matters: an entry made between the two steps is then listed,
        // reported, or both. In the other order it could be missed.
        const int wd = ::inotify_add_watch(m_fd, absolute.c_str(), s_mask);
        if (wd < 0)
        {
            // The limit of watches: what is not watched must be scanned, and
            // is tried again at the next batch.
            if (errno == ENOSPC)
            {
                root.changes.rescan = true;
                root.unwatched.push_back(directory);
                if (!root.limitLogged)
                {
                    // Logged once per root, however many directories meet the limit.
                    root.limitLogged = true;
                    ZYN_LOG_TYPE(s_logDirwatch, "Watch limit reached below "
                                                    << root.path
                                                    << ": unwatched directories are rescanned");
                }
            }
            // Other failures, such as a directory that has vanished or may not be read, skip it
            // and what lies below it without a rescan.
            continue;
        }
        std::vector<User>& users = m_users[wd];
        bool known = false;
        for (User& user : users)
        {
            if (user.root == id && !user.parent)
            {
                // The same directory under a new name (moved within the tree).
                user.relative = directory;
                known = true;
            }
        }
        // Overlapping roots share the watch. With root 1 at "/a" and root 2 at "/a/b", the watch
        // of "/a/b" holds the name "b" for root 1 and "" for root 2, and a change in it is noted
        // under both.
        if (!known)
            users.push_back(User{id, directory, false});
        root.watches.insert(wd);
        // Rebuild and Returned read rootWatch after their walk to learn whether the root directory
        // was found.
        if (directory.empty())
            root.rootWatch = wd;

        DIR* dir = ::opendir(absolute.c_str());
        if (dir == nullptr)
            continue;
        while (const dirent* entry = ::readdir(dir))
        {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
                continue;
            bool isDirectory = entry->d_type == DT_DIR;
            // File systems that do not report the type need a separate look, again without
            // following links.
            if (entry->d_type == DT_UNKNOWN)
            {
                struct stat status;
                isDirectory =
                    ::fstatat(::dirfd(dir), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISDIR(status.st_mode);
            }
            if (isDirectory)
                pending.push_back(Join(directory, entry->d_name));
        }
        ::closedir(dir);
    }
}

// Takes the matching entries of one root off a watch; a null relative matches whatever the name.
// An entry renamed since then does not match its old name and keeps the watch in the root's set.
void YInotifyWatchSet::Forget(int wd, int id, bool parent, const Zyn::YString* relative)
{
    const auto found = m_users.find(wd);
    if (found == m_users.end())
        return;
    std::vector<User>& users = found->second;
    bool stillUsed = false;
    for (auto it = users.begin(); it != users.end();)
    {
        if (it->root == id && it->parent == parent &&
            (relative == nullptr || it->relative == *relative))
        {
            it = users.erase(it);
            continue;
        }
        stillUsed = stillUsed || (it->root == id && !it->parent);
        ++it;
    }
    const auto root = m_roots.find(id);
    if (!parent && !stillUsed && root != m_roots.end())
        root->second.watches.erase(wd);
    // The kernel watch goes only with its last user, since other roots may depend on it. The
    // IN_IGNORED event that follows finds no entry in m_users and is passed over.
    if (users.empty())
    {
        m_users.erase(found);
        (void)::inotify_rm_watch(m_fd, wd);
    }
}

// Starts from the root's own set of watches, so other roots' watches are not searched. For
// relative "a" the entries "a" and "a/b" go, while "ab" stays.
void YInotifyWatchSet::RemoveTree(int id, Root& root, const Zyn::YString& relative,
                                  bool includeRoot)
{
    // A copy, because Forget erases from root.watches during the loop.
    const std::vector<int> watches(root.watches.begin(), root.watches.end());
    for (const int wd : watches)
    {
        const auto found = m_users.find(wd);
        if (found == m_users.end())
        {
            root.watches.erase(wd);
            continue;
        }
        // Names are collected first: Forget changes the list being scanned and may remove it
        // altogether.
        std::vector<Zyn::YString> gone;
        for (const User& user : found->second)
        {
            if (user.root == id && !user.parent && IsUnder(user.relative, relative) &&
                (includeRoot || !user.relative.empty()) && (!relative.empty() || includeRoot))
                gone.push_back(user.relative);
        }
        for (const Zyn::YString& which : gone)
            Forget(wd, id, false, &which);
    }
    // Returned depends on this reset. It tests rootWatch after its walk without clearing it first,
    // and an old descriptor would pass for a root that was found.
    if (includeRoot && relative.empty())
        root.rootWatch = -1;
}

void YInotifyWatchSet::Rebuild(int id, Root& root)
{
    root.changes.rescan = true;
    if (root.parentWatch >= 0)
    {
        // Gone: it is watched again when it comes back.
        struct stat status;
        if (::stat(root.path.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
            Returned(id, root);
        return;
    }
    // A new walk: watched inodes give their watches again and take their
    // present names; watches of directories no longer found are dropped.
    const std::unordered_set<int> old = root.watches;
    // Only this root's directory entries are taken out. The lists, even empty ones, and the kernel
    // watches stay for now, so that directories still present keep their watches and their queued
    // events through the walk.
    for (const int wd : old)
    {
        const auto found = m_users.find(wd);
        if (found == m_users.end())
            continue;
        std::vector<User>& users = found->second;
        for (auto it = users.begin(); it != users.end();)
            it = it->root == id && !it->parent ? users.erase(it) : it + 1;
    }
    root.watches.clear();
    root.rootWatch = -1;
    root.unwatched.clear();
    AddTree(id, root, Zyn::YString());
    for (const int wd : old)
    {
        const auto found = m_users.find(wd);
        // A list that is still empty was claimed neither by the new walk nor by another root, so
        // its watch can go.
        if (found != m_users.end() && found->second.empty())
        {
            m_users.erase(found);
            (void)::inotify_rm_watch(m_fd, wd);
        }
    }
    if (root.rootWatch < 0)
        WatchParent(id, root);
}

void YInotifyWatchSet::WatchParent(int id, Root& root)
{
    RemoveTree(id, root, Zyn::YString(), true);
    // "/a/b" splits into parent "/a" and name "b", "/a" into "/" and "a", and a bare "a" into "."
    // and "a".
    const std::string::size_type slash = root.path.rfind('/');
    const std::string parent = slash == std::string::npos ? std::string(".")
                               : slash == 0               ? std::string("/")
                                                          : root.path.substr(0, slash);
    root.name = slash == std::string::npos ? std::string(root.path) : root.path.substr(slash + 1);
    const int wd = ::inotify_add_watch(m_fd, parent.c_str(), s_mask);
    if (wd < 0)
    {
        ZYN_LOG_TYPE(s_logDirwatch, "Cannot watch " << parent << " for the return of " << root.path
                                                    << ": " << std::strerror(errno));
        return;
    }
    // If a root already watches the parent as a directory of its tree, this is the same
    // descriptor, and the new entry stands beside the existing one.
    m_users[wd].push_back(User{id, Zyn::YString(), true});
    root.parentWatch = wd;
    // Back already, before the parent was watched.
    struct stat status;
    // Checked after the watch is in place, so a directory made around this moment is seen here or
    // arrives as an event of the parent.
    if (::lstat(root.path.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
        Returned(id, root);
}

void YInotifyWatchSet::Returned(int id, Root& root)
{
    if (root.parentWatch >= 0)
    {
        const int wd = root.parentWatch;
        // Cleared before the walk, so that the root counts as present again and WatchParent can
        // set it anew.
        root.parentWatch = -1;
        Forget(wd, id, true, nullptr);
    }
    root.changes.rescan = true;
    AddTree(id, root, Zyn::YString());
    // The directory can vanish again before the walk reaches it; the root then goes back to
    // waiting.
    if (root.rootWatch < 0)
        WatchParent(id, root);
}

void YInotifyWatchSet::Note(Root& root, const Zyn::YString& relative, bool recursive)
{
    // The added byte keeps the two kinds apart: "a" can be listed once as a plain change and once
    // as a whole tree, but not twice as the same kind.
    if (root.noted.insert(std::string(relative) + (recursive ? '\1' : '\0')).second)
        root.changes.directories.emplace_back(relative, recursive);
}

unsigned int YInotifyWatchSet::ReadEvents()
{
    unsigned int count = 0;
    alignas(struct inotify_event) char buffer[65536];
    // Roots to walk again, once each, after the events read so far.
    std::set<int> rebuild;
    for (;;)
    {
        const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            for (const int id : rebuild)
            {
                const auto found = m_roots.find(id);
                if (found != m_roots.end())
                    Rebuild(id, found->second);
            }
            if (!rebuild.empty())
            {
                // What the walk's own watches queued meanwhile.
                rebuild.clear();
                // The loop ends only when a drain asks for no further walk.
                continue;
            }
            return count;
        }
        for (ssize_t offset = 0; offset < n;)
        {
            const struct inotify_event* event =
                reinterpret_cast<const struct inotify_event*>(buffer + offset);
            offset += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
            ++count;
            // Tested before the lookup because an overflow event has descriptor -1, which belongs
            // to no user.
            if ((event->mask & IN_Q_OVERFLOW) != 0)
            {
                // Lost events: every root is walked again.
                for (const auto& root : m_roots)
                    rebuild.insert(root.first);
                continue;
            }
            const auto found = m_users.find(event->wd);
            if (found == m_users.end())
                continue;
            if ((event->mask & IN_IGNORED) != 0)
            {
                // The kernel has already dropped this watch, so no inotify_rm_watch is needed. The
                // users are copied first, since erasing the entry destroys the list that tells
                // which roots hold the descriptor.
                const std::vector<User> users = found->second;
                m_users.erase(found);
                for (const User& user : users)
                {
                    const auto root = m_roots.find(user.root);
                    if (root == m_roots.end())
                        continue;
                    if (user.parent)
                        root->second.parentWatch = -1;
                    else
                        root->second.watches.erase(event->wd);
                }
                continue;
            }
            // Users can change below: work on a copy.
            const std::vector<User> users = found->second;
            for (const User& user : users)
            {
                const auto entry = m_roots.find(user.root);
                if (entry == m_roots.end())
                    continue;
                Root& root = entry->second;
                if (user.parent)
                {
                    // A waiting root cares only for a directory that appears under its own name;
                    // other events in the parent say nothing about it.
                    if (event->len != 0 && (event->mask & IN_ISDIR) != 0 &&
                        (event->mask & (IN_CREATE | IN_MOVED_TO)) != 0 && root.name == event->name)
                        Returned(user.root, root);
                    continue;
                }
                if ((event->mask & IN_UNMOUNT) != 0)
                {
                    rebuild.insert(user.root);
                    continue;
                }
                if ((event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0)
                {
                    // Reported by the parent, except for the root itself,
                    // which is reported, then waited for.
                    if (user.relative.empty())
                    {
                        Note(root, Zyn::YString(), false);
                        WatchParent(user.root, root);
                    }
                    continue;
                }
                if (event->len != 0 && (event->mask & IN_ISDIR) != 0)
                {
                    const Zyn::YString child = Join(user.relative, event->name);
                    // The watches would follow the moved directory and go on reporting under the
                    // old name. After a move within the tree, the matching IN_MOVED_TO event walks
                    // it under the new name.
                    if ((event->mask & IN_MOVED_FROM) != 0)
                        RemoveTree(user.root, root, child, false);
                    if ((event->mask & (IN_CREATE | IN_MOVED_TO)) != 0)
                    {
                        AddTree(user.root, root, child);
                        Note(root, child, true);
                    }
                }
                // The containing directory changed too. Creating "d/new" therefore notes "d/new"
                // with its whole tree and "d" as a plain change.
                Note(root, user.relative, false);
            }
        }
    }
}

void YInotifyWatchSet::OnMountsChanged(const std::set<std::string>& before,
                                       const std::set<std::string>& after)
{
    // Collects the mount points found in only one of the two sets: from {"/", "/mnt"} to {"/",
    // "/data"} it holds "/mnt" and "/data".
    std::vector<std::string> changed;
    for (const std::string& mountPoint : before)
        if (after.count(mountPoint) == 0)
            changed.push_back(mountPoint);
    for (const std::string& mountPoint : after)
        if (before.count(mountPoint) == 0)
            changed.push_back(mountPoint);
    if (changed.empty())
        return;
    for (auto& entry : m_roots)
    {
        const std::string resolved = Resolved(entry.second.path);
        for (const std::string& mountPoint : changed)
        {
            // Only mount points at or below the root count: for a root "/srv", "/srv/disk" matters
            // and "/" does not.
            if (IsUnder(mountPoint, resolved))
            {
                ZYN_LOG_TYPE(s_logDirwatch, "Mount table changed at " << mountPoint << " below "
                                                                      << entry.second.path);
                Rebuild(entry.first, entry.second);
                // One walk covers the whole root, however many of its mount points changed.
                break;
            }
        }
    }
}

// Directories waiting in unwatched do not count by themselves; they are retried only when Take is
// called.
bool YInotifyWatchSet::HasChanges() const
{
    for (const auto& entry : m_roots)
    {
        if (entry.second.changes.rescan || !entry.second.changes.directories.empty())
            return true;
    }
    return false;
}

std::vector<std::pair<int, YInotifyWatchSet::Changes>> YInotifyWatchSet::Take()
{
    std::vector<std::pair<int, Changes>> taken;
    for (auto& entry : m_roots)
    {
        Root& root = entry.second;
        if (!root.unwatched.empty() && root.parentWatch < 0)
        {
            // Watches may have been freed since: try again, quietly.
            const std::vector<Zyn::YString> retry = std::move(root.unwatched);
            root.unwatched.clear();
            // A retry that fails sets rescan once more. Restoring the earlier value keeps a root
            // that stays at the limit from asking for a full rescan at each Take.
            const bool rescan = root.changes.rescan;
            for (const Zyn::YString& directory : retry)
            {
                // Reported with its tree when it could be watched now.
                const std::size_t before = root.watches.size();
                AddTree(entry.first, root, directory);
                // A larger set means the walk gained watches. The directory is then noted with its
                // whole tree, since changes made while it was unwatched raised no events.
                if (root.watches.size() > before)
                    Note(root, directory, true);
            }
            root.changes.rescan = rescan;
        }
        if (!root.changes.rescan && root.changes.directories.empty())
            continue;
        taken.emplace_back(entry.first, Changes());
        // The swap leaves empty changes in the root. Clearing noted belongs to it, or directories
        // reported now would be held back next time.
        std::swap(taken.back().second, root.changes);
        root.noted.clear();
    }
    return taken;
}

} // namespace Linux
} // namespace File
} // namespace Zyn
