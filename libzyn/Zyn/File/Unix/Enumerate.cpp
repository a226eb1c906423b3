/*
 * Lists directories in two ways: a walk that calls a function for accepted entries, and an
 * iterator that yields one directory's entries on demand. The walk keeps its own stack of levels
 * in step with a descriptor chain, while the iterator reads from an open directory stream held in
 * FindInfo. Both examine an entry without following links and apply the same name test.
 * EnumerateNext signals the end of a directory by raising ZYNERR_NOT_FOUND, which the iterator
 * turns into its end state. An entry whose status cannot be read is still listed, with its error
 * set.
 */
#include "Zyn/File/Enumerate.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/make_shared.hpp>
#include <utf8cpp/utf8.h>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/MapErrno.h"
#include "Zyn/File/Attributes.h"
#include "Zyn/File/FileError.h"
#include "Zyn/File/FileHandle.h"
#include "Zyn/File/Unix/DescriptorChain.h"
#include "Zyn/Log/Log.h"
#include "Zyn/Match/AnyDescriptor.h"
#include "Zyn/Match/Match.h"
#include "Zyn/Util/Util.h"

namespace Zyn
{
namespace File
{

namespace
{

const char* const kFile = "libzyn/Zyn/File/Unix/Enumerate";

Detail::ErrorSite Site(const char* function, unsigned int line)
{
    return Detail::ErrorSite{kFile, function, line};
}

// Whether the entry's name passes the descriptor (type none: no filter).
bool Accepts(const DirEntry& entry, const Zyn::Match::Descriptor& descriptor)
{
    if (descriptor.GetType() == Zyn::Match::MATCH_NONE)
        return true;
    return Zyn::Match::Check(YPath::GetFileFromPath(entry.path.AsUnixPath(), "/"), descriptor);
}

// Logs a name that is not UTF-8; the entry itself is listed by its bytes.
void LogInvalidName(const char* name, std::size_t length)
{
    ZYN_LOG_TYPE(
        Detail::kLogCritical,
        "Invalid utf-8 sequence: "
            << Zyn::Util::DataToHex(name, static_cast<unsigned long>(length + 1))
            << " Invalid index: "
            << static_cast<unsigned long long>(utf8::find_invalid(name, name + length) - name));
}

// Whether the open directory was removed while it was being read: it has no
// links left and its path no longer leads to it. glibc's readdir reports the
// kernel's ENOENT for such a directory as a plain end of the listing.
bool IsRemoved(const FindInfo& info, const YPath& path)
{
    struct stat opened;
    // A link count above zero, or a status that cannot be read, counts as not removed.
    if (::fstat(::dirfd(info.dir), &opened) != 0 || opened.st_nlink != 0)
        return false;
    struct stat named;
    if (::lstat(path.AsUnixPath().c_str(), &named) != 0)
        return errno == ENOENT || errno == ENOTDIR;
    // Another file may have taken the name since; a different device or inode then shows that the
    // opened directory is gone from this path.
    return named.st_dev != opened.st_dev || named.st_ino != opened.st_ino;
}

// Builds the error without raising it, so the walk can hand it to the caller's error function and
// go on.
Zyn::Exception::YError MappedError(int error, const char* function, unsigned int line,
                                   const Zyn::YString& text = Zyn::YString())
{
    return Detail::MakeCodeError(
        Zyn::Exception::MapErrno(static_cast<unsigned int>(error), ZYNERR_UNEXPECTED_OS_ERROR),
        Detail::kLogZynExc, Site(function, line), text);
}

// One directory of the walk: its names, read whole when it was entered, the
// next one to look at, and its own entry (empty for the top).
struct Level
{
    std::vector<std::string> names;
    std::size_t next = 0;
    DirEntry self;
    YPath path{Zyn::YString()};
};

// Reads the names of the deepest directory of chain into level; an error
// is reported (and the level left empty).
template <typename Report>
void ReadLevel(const Detail::YDescriptorChain& chain, Level& level, const Report& report)
{
    // Reading the names in one go matters because the chain may close this descriptor and later
    // open the directory again, which would restart a read at the beginning.
    const int error = Detail::ReadNames(chain.Current(), level.names);
    if (error != 0)
    {
        // ReadNames may have stored some names before it failed; clearing them makes the walk
        // leave this level on its next turn.
        level.names.clear();
        report(MappedError(error, "EnumerateNext", __LINE__), level.self);
    }
    else if (level.names.empty() && chain.CurrentStatus().st_nlink == 0)
    {
        // Removed before or while it was read.
        struct stat now;
        if (::fstat(chain.Current(), &now) == 0 && now.st_nlink == 0)
            report(MappedError(ENOENT, "EnumerateNext", __LINE__), level.self);
    }
}

// Lists the tree at path depth-first and pre-order. Each directory is entered
// relative to its parent's descriptor, so any depth is reached; a directory
// that cannot be entered again on the way back (moved away during the walk)
// ends the walk with an error, reported like any other or, without an error
// function, logged as critical: such a cut is never silent.
void EnumerateTree(const YPath& path, const Zyn::Match::Descriptor& descriptor, bool recursive,
                   const EntryFunction& entryFunction, const ErrorFunction& errorFunction)
{
    // Errors mapped to ZYNERR_NOT_FOUND are dropped here; cut below has no such filter.
    const auto report = [&](const Zyn::Exception::YError& error, const DirEntry& self) {
        if (!errorFunction.empty() && error.GetCcode() != ZYNERR_NOT_FOUND)
            errorFunction(error, self);
    };
    const auto cut = [&](int error, const DirEntry& self, const YPath& where) {
        const Zyn::Exception::YError failure =
            MappedError(error, "Enumerate", __LINE__,
                        "Listing cut short, not entered again: " + where.AsUnixPath());
        if (errorFunction.empty())
            ZYN_LOG_TYPE(Detail::kLogCritical, "Listing of " << path.AsUnixPath()
                                                             << " cut short at "
                                                             << where.AsUnixPath());
        else
            errorFunction(failure, self);
    };

    Detail::YDescriptorChain chain;
    try
    {
        // Stat does not follow links, so a link given as the top yields an empty listing without
        // an error.
        const struct stat status = Stat(path);
        if (S_ISLNK(status.st_mode))
            return;
    }
    catch (const Zyn::Exception::YError& error)
    {
        report(error, DirEntry());
        return;
    }
    if (chain.Open(AT_FDCWD, path.AsUnixPath().c_str()) < 0)
    {
        if (errno != ELOOP)
            report(MappedError(errno, "EnumerateFirst", __LINE__), DirEntry());
        return;
    }
    // Calling an empty function fails, which ends the listing at once.
    if (entryFunction.empty())
        return;

    // levels and chain grow and shrink together: the last element here describes the directory
    // that chain.Current() refers to.
    std::vector<Level> levels(1);
    levels.back().path = path;
    ReadLevel(chain, levels.back(), report);
    while (!levels.empty())
    {
        // This reference, like name below, points into the vectors and must not be used once
        // levels is pushed to or popped.
        Level& level = levels.back();
        if (level.next == level.names.size())
        {
            const DirEntry self = level.self;
            levels.pop_back();
            if (!chain.Leave())
            {
                cut(errno, self, levels.empty() ? path : levels.back().path);
                return;
            }
            continue;
        }
        const std::string& name = level.names[level.next++];
        if (!utf8::is_valid(name.begin(), name.end()))
            LogInvalidName(name.c_str(), name.size());

        DirEntry entry;
        entry.path = level.path.Append(Zyn::YString(name));
        struct stat status;
        int result = 0;
        // Resolved against the open directory rather than by entry.path, so depth does not matter;
        // a link is described itself, not its target.
        do
            result = ::fstatat(chain.Current(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW);
        while (result != 0 && errno == EINTR);
        if (result != 0)
        {
            // attributes stays 0 here, so the entry can reach entryFunction with its error but is
            // not entered.
            entry.error = Detail::MakeErrnoError(errno, Detail::kLogZynExc, Site("Stat", __LINE__),
                                                 "Failed to stat " + entry.path.AsUnixPath());
            ZYN_LOG_TYPE(Detail::kLogCritical, "Error enumerating file: " << entry.path);
        }
        else
        {
            entry.attributes =
                NormalizeAttributes(status, chain.CurrentStatus().st_dev, entry.size);
        }

        // A local copy, so that a false result from entryFunction can keep the walk out of this
        // directory without changing the entry.
        unsigned int attributes = entry.attributes;
        // The test governs only what is reported: a directory whose name fails it is still entered
        // in a recursive walk, and its contents are tested in turn. An error raised by the test
        // itself ends the whole walk and reaches the caller.
        if (Accepts(entry, descriptor))
        {
            try
            {
                if (!entryFunction(entry))
                    attributes &= ~ATTRIBUTE_DIRECTORY;
            }
            catch (const Zyn::Exception::YError&)
            {
                // Ends the listing of this directory; its parent goes on.
                level.next = level.names.size();
                continue;
            }
        }
        if (!recursive || (attributes & ATTRIBUTE_DIRECTORY) == 0)
            continue;
        if (chain.Enter(name.c_str()) < 0)
        {
            // Swapped for a link or a file since it was examined: not
            // listed through.
            if (errno == ELOOP || errno == ENOTDIR)
                continue;
            // Enter has already given up the ancestors' descriptors it could. This subtree is
            // skipped and the walk goes on with the next name.
            if (errno == EMFILE || errno == ENFILE)
                cut(errno, entry, entry.path);
            else
                report(MappedError(errno, "EnumerateFirst", __LINE__), entry);
            continue;
        }
        Level child;
        child.self = std::move(entry);
        child.path = child.self.path;
        // This may move the other levels in memory; neither level nor name is used after it.
        levels.push_back(std::move(child));
        ReadLevel(chain, levels.back(), report);
    }
}

} // namespace

// closedir also closes the descriptor that EnumerateFirst passed to fdopendir.
FindInfo::~FindInfo()
{
    if (dir != nullptr)
        ::closedir(dir);
}

DirEntry::DirEntry()
    : path(Zyn::YString())
    , attributes(0)
    , size(0)
{
}

// Opens the directory and returns its first entry without applying the name test. A link gives an
// entry without a path, for which Enumerate returns an end iterator; an empty directory raises
// ZYNERR_NOT_FOUND through EnumerateNext.
DirEntry EnumerateFirst(const YPath& path, const Zyn::Match::Descriptor& /*descriptor*/,
                        FindInfo& info)
{
    const struct stat status = Stat(path);
    if (S_ISLNK(status.st_mode))
        return DirEntry();

    // O_NOFOLLOW: a directory swapped for a link since the status was read is
    // not listed through.
    int fd = -1;
    do
        fd = ::open(path.AsUnixPath().c_str(),
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
    {
        if (errno == ELOOP)
            return DirEntry();
        Detail::RaiseCode(
            Zyn::Exception::MapErrno(static_cast<unsigned int>(errno), ZYNERR_UNEXPECTED_OS_ERROR),
            Detail::kLogZynExc, Site("EnumerateFirst", __LINE__));
    }
    struct stat opened;
    // fdopendir takes over fd on success, and FindInfo closes it later. On failure fd is still
    // ours to close.
    if (::fstat(fd, &opened) != 0 || (info.dir = ::fdopendir(fd)) == nullptr)
    {
        const int error = errno;
        ::close(fd);
        Detail::RaiseCode(
            Zyn::Exception::MapErrno(static_cast<unsigned int>(error), ZYNERR_UNEXPECTED_OS_ERROR),
            Detail::kLogZynExc, Site("EnumerateFirst", __LINE__));
    }
    info.device = opened.st_dev;
    return EnumerateNext(info, path);
}

DirEntry EnumerateNext(const FindInfo& info, const YPath& path)
{
    const dirent* record = nullptr;
    for (;;)
    {
        // readdir returns null both at the end and on failure, but leaves errno alone at the end;
        // clearing it first tells the two apart.
        errno = 0;
        record = ::readdir(info.dir);
        if (record == nullptr)
        {
            if (errno != 0)
            {
                Detail::RaiseCode(Zyn::Exception::MapErrno(static_cast<unsigned int>(errno),
                                                           ZYNERR_UNEXPECTED_OS_ERROR),
                                  Detail::kLogZynExc, Site("EnumerateNext", __LINE__));
            }
            // Asked only at the end of the stream, so that a removed directory is reported as
            // ENOENT rather than as a finished listing.
            if (IsRemoved(info, path))
            {
                Detail::RaiseCode(Zyn::Exception::MapErrno(ENOENT, ZYNERR_UNEXPECTED_OS_ERROR),
                                  Detail::kLogZynExc, Site("EnumerateNext", __LINE__));
            }
            // The normal end of the listing, which increment and Enumerate turn into an end
            // iterator without an error.
            Detail::RaiseCode(ZYNERR_NOT_FOUND, Detail::kLogZynExc,
                              Site("EnumerateNext", __LINE__));
        }
        const char* name = record->d_name;
        if (!(name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))))
            break;
    }

    const char* name = record->d_name;
    const std::size_t length = std::strlen(name);
    if (!utf8::is_valid(name, name + length))
        LogInvalidName(name, length);

    DirEntry entry;
    entry.path = path.Append(Zyn::YString(name, length));
    struct stat status;
    int result = 0;
    do
        result = ::fstatat(::dirfd(info.dir), name, &status, AT_SYMLINK_NOFOLLOW);
    while (result != 0 && errno == EINTR);
    if (result != 0)
    {
        // Returned rather than raised: one entry that cannot be examined does not end the listing.
        entry.error = Detail::MakeErrnoError(errno, Detail::kLogZynExc, Site("Stat", __LINE__),
                                             "Failed to stat " + entry.path.AsUnixPath());
        ZYN_LOG_TYPE(Detail::kLogCritical, "Error enumerating file: " << entry.path);
        return entry;
    }
    entry.attributes = NormalizeAttributes(status, info.device, entry.size);
    return entry;
}

void Enumerate(const YPath& path, const Zyn::Match::Descriptor& descriptor, bool recursive,
               const EntryFunction& entryFunction, const ErrorFunction& errorFunction)
{
    EnumerateTree(path, descriptor, recursive, entryFunction, errorFunction);
}

YDirectoryIterator::YDirectoryIterator()
    : m_descriptor(Zyn::Match::MATCH_NONE, Zyn::YString(), true)
    , m_path(Zyn::YString())
    , m_end(true)
{
}

// An end iterator that carries the error, so a loop stops as usual and the failure can be told
// from a normal end.
YDirectoryIterator::YDirectoryIterator(const Zyn::Exception::YError& error)
    : YDirectoryIterator()
{
    m_error = error;
}

// Holds a share of info, which keeps the directory stream open for later increments.
YDirectoryIterator::YDirectoryIterator(DirEntry entry, const YPath& path,
                                       const Zyn::Match::Descriptor& descriptor,
                                       const boost::shared_ptr<FindInfo>& info)
    : m_entry(std::move(entry))
    , m_findInfo(info)
    , m_descriptor(descriptor)
    , m_path(path)
    , m_end(false)
{
}

void YDirectoryIterator::increment()
{
    if (m_end)
        return;
    do
    {
        try
        {
            m_entry = EnumerateNext(*m_findInfo, m_path);
        }
        catch (const Zyn::Exception::YError& error)
        {
            m_end = true;
            if (error.GetCcode() != ZYNERR_NOT_FOUND)
                m_error = error;
            return;
        }
        // Outside the try block, so an error from the name test reaches the caller instead of
        // being stored as the end of the iteration.
        if (Accepts(m_entry, m_descriptor))
            return;
    } while (!m_entry.path.IsEmpty());
}

YDirectoryIterator Enumerate(const YPath& path, const Zyn::Match::Descriptor& descriptor)
{
    // Shared so that the stream outlives this call inside the returned iterator; if no entry is
    // accepted, it is closed on return.
    const boost::shared_ptr<FindInfo> info = boost::make_shared<FindInfo>();
    const auto ended = [](const Zyn::Exception::YError& error) {
        if (error.GetCcode() == ZYNERR_NOT_FOUND)
            return YDirectoryIterator();
        return YDirectoryIterator(error);
    };
    DirEntry entry;
    try
    {
        entry = EnumerateFirst(path, descriptor, *info);
    }
    catch (const Zyn::Exception::YError& error)
    {
        return ended(error);
    }
    // A failing name test (an invalid pattern) reaches the caller.
    while (!entry.path.IsEmpty())
    {
        if (Accepts(entry, descriptor))
            return YDirectoryIterator(std::move(entry), path, descriptor, info);
        try
        {
            entry = EnumerateNext(*info, path);
        }
        catch (const Zyn::Exception::YError& error)
        {
            return ended(error);
        }
    }
    return YDirectoryIterator();
}

// Collects the accepted entries in walk order, a directory before its contents. No error function
// is passed, so a top that cannot be opened gives an empty vector, and a subdirectory that cannot
// be read adds nothing from inside it.
std::vector<DirEntry> QueryFiles(const YPath& path, const Zyn::Match::Descriptor& descriptor,
                                 bool recursive)
{
    std::vector<DirEntry> entries;
    Enumerate(
        path, descriptor, recursive,
        [&entries](const DirEntry& entry) {
            entries.push_back(entry);
            return true;
        },
        ErrorFunction());
    return entries;
}

} // namespace File
} // namespace Zyn
