/*
 * Watches each directory of one tree that inotify accepts and turns the raw events into a list of
 * changed directories. AddTree fills m_paths, which maps a watch descriptor to a path relative to
 * the root, and RemoveTree takes entries out again. ReadEvents looks up the descriptor of an event
 * there, adjusts the watches when a directory comes or goes, and hands the name to Note. The
 * result builds up in m_changes until Take empties it, so ReadEvents has to run for new events to
 * show up.
 */
#include "Zyn/File/Unix/Linux/YInotifyTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Zyn/File/FileError.h"

namespace Zyn
{
namespace File
{
namespace Linux
{

namespace
{

const unsigned int s_logDirwatch = 27;
// IN_ONLYDIR and IN_DONT_FOLLOW make the add fail when the name has become a file or a link since
// it was listed.
const uint32_t s_mask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                        IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                        IN_DONT_FOLLOW;

Zyn::YString Join(const Zyn::YString& relative, const char* name)
{
    return relative.empty() ? Zyn::YString(name) : relative + "/" + name;
}

// The character after the prefix must be a slash: "a/b" is under "a", but "ab" is not.
bool IsUnder(const Zyn::YString& path, const Zyn::YString& directory)
{
    return path == directory ||
           (path.size() > directory.size() && path.compare(0, directory.size(), directory) == 0 &&
            path[directory.size()] == '/');
}

} // namespace

YInotifyTree::YInotifyTree(const Zyn::YString& root)
    : m_root(root)
    , m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    , m_rootWatch(-1)
{
    if (m_fd < 0)
    {
        Zyn::File::Detail::RaiseErrno(
            errno, s_logDirwatch,
            Zyn::File::Detail::ErrorSite{"libzyn/Zyn/File/Unix/Linux/YInotifyTree", "YInotifyTree",
                                         __LINE__},
            "Failed to open inotify for " + root);
    }
    // The empty name stands for the root. A failure to watch it raises nothing and leaves
    // m_rootWatch at -1.
    AddTree(Zyn::YString());
}

YInotifyTree::~YInotifyTree()
{
    ::close(m_fd);
}

Zyn::YString YInotifyTree::Absolute(const Zyn::YString& relative) const
{
    if (relative.empty())
    {
        return m_root;
    }
    return m_root == "/" ? "/" + relative : m_root + "/" + relative;
}

void YInotifyTree::AddTree(const Zyn::YString& relative)
{
    std::vector<Zyn::YString> pending{relative};
    while (!pending.empty())
    {
        const Zyn::YString directory = pending.back();
        pending.pop_back();
        const Zyn::YString absolute = Absolute(directory);
        // The watch comes before the listing, so an entry made in between is listed, reported, or
        // both. An inode that is already watched returns its old descriptor, and the assignment to
        // m_paths below then gives it its present name.
        const int wd = ::inotify_add_watch(m_fd, absolute.c_str(), s_mask);
        if (wd < 0)
        {
            // The limit of watches: what is not watched must be scanned.
            if (errno == ENOSPC)
            {
                m_changes.rescan = true;
            }
            continue;
        }
        m_paths[wd] = directory;
        if (directory.empty())
        {
            m_rootWatch = wd;
        }
        DIR* dir = ::opendir(absolute.c_str());
        if (dir == nullptr)
        {
            continue;
        }
        while (const dirent* entry = ::readdir(dir))
        {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            {
                continue;
            }
            bool isDirectory = entry->d_type == DT_DIR;
            // Some file systems do not fill in d_type. The type is then looked up without
            // following links, as the watches do.
            if (entry->d_type == DT_UNKNOWN)
            {
                struct stat status;
                isDirectory =
                    ::fstatat(::dirfd(dir), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISDIR(status.st_mode);
            }
            if (isDirectory)
            {
                pending.push_back(Join(directory, entry->d_name));
            }
        }
        ::closedir(dir);
    }
}

void YInotifyTree::RemoveTree(const Zyn::YString& relative)
{
    for (auto it = m_paths.begin(); it != m_paths.end();)
    {
        // The map is keyed by descriptor, so finding a subtree takes a pass over all of it. The
        // root's own watch is kept.
        if (it->first != m_rootWatch && IsUnder(it->second, relative))
        {
            (void)::inotify_rm_watch(m_fd, it->first);
            it = m_paths.erase(it);
        }
        else
        {
            ++it;
        }
    }
}

void YInotifyTree::Note(const Zyn::YString& relative)
{
    if (m_noted.insert(relative).second)
    {
        m_changes.directories.push_back(relative);
    }
}

unsigned int YInotifyTree::ReadEvents()
{
    unsigned int count = 0;
    alignas(struct inotify_event) char buffer[65536];
    for (;;)
    {
        const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n <= 0)
        {
            return count;
        }
        for (ssize_t offset = 0; offset < n;)
        {
            const struct inotify_event* event =
                reinterpret_cast<const struct inotify_event*>(buffer + offset);
            // len counts the padding after the name, so a 16-byte header with len 16 moves the
            // offset by 32.
            offset += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
            ++count;
            if ((event->mask & (IN_Q_OVERFLOW | IN_UNMOUNT)) != 0)
            {
                m_changes.rescan = true;
            }
            // An overflow event carries descriptor -1 and ends here, as do events still queued for
            // watches that RemoveTree dropped.
            const auto found = m_paths.find(event->wd);
            if (found == m_paths.end())
            {
                continue;
            }
            const Zyn::YString directory = found->second;
            if ((event->mask & IN_IGNORED) != 0)
            {
                // The kernel has already removed this watch, so only the map entry is left to
                // drop.
                m_paths.erase(found);
                continue;
            }
            if ((event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0)
            {
                // Reported by the parent, except for the root itself.
                if (event->wd == m_rootWatch)
                {
                    Note(directory);
                }
                continue;
            }
            // A rename from "a" to "b" inside the tree arrives as two events: the first drops "a"
            // and "a/x", the second walks "b" and adds "b" and "b/x".
            if (event->len != 0 && (event->mask & IN_ISDIR) != 0)
            {
                const Zyn::YString child = Join(directory, event->name);
                if ((event->mask & IN_MOVED_FROM) != 0)
                {
                    RemoveTree(child);
                }
                if ((event->mask & (IN_CREATE | IN_MOVED_TO)) != 0)
                {
                    AddTree(child);
                }
            }
            Note(directory);
        }
    }
}

bool YInotifyTree::HasChanges() const
{
    return m_changes.rescan || !m_changes.directories.empty();
}

YInotifyTree::Changes YInotifyTree::Take()
{
    Changes changes;
    std::swap(changes, m_changes);
    // Must go together with the swap: a name left in m_noted would keep that directory out of the
    // next gathering.
    m_noted.clear();
    return changes;
}

} // namespace Linux
} // namespace File
} // namespace Zyn
