/*
 * Replaces and reads a set of small files as one unit, built from symbolic links. The link
 * ".<set>" names a generation directory ".<set>.<16 hex digits>" that holds the real files, and
 * each public name is a link to ".<set>/<name>". ReplaceKeyFileSet writes and syncs a new
 * generation and then switches to it with one rename of the set's link. ReadKeyFileSet looks the
 * link up once, reads the files from that generation and finishes or clears away what a stopped
 * replacement left. A read must not run beside a replacement of the same set, because its cleanup
 * removes generations that the link does not name.
 */
#include "Corvane/Encryption/KeyFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Zyn/File/FileError.h"
#include "Zyn/File/Unix/YOwnedDescriptor.h"
#include "Zyn/Util/Random.h"

namespace Corvane
{
namespace Encryption
{
namespace
{
const char kFile[] = "Corvane/Encryption/Unix/KeyFiles";

// Key and certificate files are small: anything larger is not one.
const off_t kMaxFileSize = 1 << 20;

// Null, the initial value, lets the steps run unhindered. It is read without a lock, so it must be
// set while no replacement runs.
Detail::ReplaceStepHook s_stepHook = nullptr;

// The function name is passed in because helpers report under the public function they work for: a
// failure in WriteFile is raised as one of ReplaceKeyFileSet.
[[noreturn]] void RaiseErrno(int error, const char* function, unsigned int line,
                             const Zyn::YString& path)
{
    Zyn::File::Detail::RaiseErrno(error, Zyn::File::Detail::kLogCritical,
                                  Zyn::File::Detail::ErrorSite{kFile, function, line}, path);
}

// Counts the steps of one replacement that change the disk and lets the
// test hook fail them (only a replacement's steps are hooked).
class Steps
{
public:
    explicit Steps(bool hooked)
        : m_hooked(hooked)
    {
    }

    // Runs the system call (0 or -1 with errno) unless the hook fails the
    // step; the errno, or 0.
    template <typename Call>
    int Run(const char* description, Call call)
    {
        // The number is taken before the hook is asked, so a step that the hook fails uses up its
        // number too. Each Steps object counts from 0.
        const unsigned int step = m_next++;
        if (m_hooked && s_stepHook != nullptr)
        {
            // A nonzero answer stands in for the errno, and the system call is then not made at
            // all.
            const int injected = s_stepHook(step, description);
            if (injected != 0)
                return injected;
        }
        // errno is read directly after the call, so a call passed in must not disturb it between
        // its failure and its return.
        return call() == 0 ? 0 : errno;
    }

private:
    const bool m_hooked;
    unsigned int m_next = 0;
};

// Eight random bytes become 16 lower-case digits, high half first: 0xA7 gives "a7".
// CurrentGeneration checks for exactly this length and alphabet, so the three places must change
// together.
Zyn::YString RandomHex()
{
    static const char kDigits[] = "0123456789abcdef";
    unsigned char random[8];
    Zyn::Util::GetSecureRandomBytes(random, sizeof random);
    Zyn::YString text;
    for (unsigned char byte : random)
    {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0F]);
    }
    return text;
}

// Accepts only the lower-case digits that RandomHex writes. Empty text passes, so the caller has
// to check the length itself.
bool IsHex(const Zyn::YString& text)
{
    for (char c : text)
    {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

bool StartsWith(const Zyn::YString& text, const Zyn::YString& prefix)
{
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The target of the link, or empty when there is none (or it is no link).
Zyn::YString ReadLink(int directory, const Zyn::YString& name)
{
    char target[256];
    const ssize_t length = ::readlinkat(directory, name.c_str(), target, sizeof target);
    // readlinkat adds no terminator and cuts a long target without an error. A result that fills
    // the buffer may have been cut, so it counts as no link; the longest target accepted is 255
    // bytes.
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target)
        return Zyn::YString();
    return Zyn::YString(target, static_cast<std::size_t>(length));
}

// The current generation's name from the set's link, or empty when the set
// has no (well-formed) link.
Zyn::YString CurrentGeneration(int directory, const Zyn::YString& link)
{
    const Zyn::YString target = ReadLink(directory, link);
    const Zyn::YString prefix = link + ".";
    // For the set "noauth" the prefix is ".noauth." with 8 characters, so a valid target has 24.
    // As the rest must be hex digits, the target cannot contain a slash and lead out of the
    // directory.
    if (target.size() != prefix.size() + 16 || !StartsWith(target, prefix) ||
        !IsHex(target.substr(prefix.size())))
        return Zyn::YString();
    return target;
}

bool IsNameLink(int directory, const Zyn::YString& name, const Zyn::YString& link)
{
    // Compares the text of the link, not what it leads to, so the answer is the same while the
    // set's link is absent. A plain file has no link text and gives false.
    return ReadLink(directory, name) == link + "/" + name;
}

bool Exists(int directory, const Zyn::YString& name)
{
    struct stat status;
    // The link itself is examined, so a name whose link leads nowhere still exists.
    // ReplaceKeyFileSet depends on this once it has unlinked the set's link. A failure of the call
    // for another reason also reads as absent.
    return ::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

// Removes the generation directory and everything in it; best effort.
void RemoveGeneration(int directory, const Zyn::YString& generation)
{
    // O_NOFOLLOW makes a link of this name fail to open, so files are deleted only in a real
    // directory.
    const int fd =
        ::openat(directory, generation.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0)
    {
        // From here the stream owns the descriptor and closedir closes it; only when fdopendir
        // fails must it be closed by hand.
        DIR* entries = ::fdopendir(fd);
        if (entries == nullptr)
        {
            ::close(fd);
            return;
        }
        while (const dirent* entry = ::readdir(entries))
        {
            // Without AT_REMOVEDIR this removes files and links but no subdirectories; one of
            // those would make the final removal of the generation fail, which is ignored.
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                ::unlinkat(fd, entry->d_name, 0);
        }
        ::closedir(entries);
    }
    ::unlinkat(directory, generation.c_str(), AT_REMOVEDIR);
}

// Removes what stopped replacements of the set left: generations other than
// the current one, links not yet renamed, and the temporary files
// ".<name>.<hex>.tmp" of earlier versions. Best effort.
void RemoveStrays(int directory, const Zyn::YString& link, const Zyn::YString& current,
                  const std::vector<const char*>& names)
{
    // Opening "." gives a separate descriptor with its own read position, so closedir below leaves
    // the caller's descriptor open.
    const int fd = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    DIR* entries = ::fdopendir(fd);
    if (entries == nullptr)
    {
        ::close(fd);
        return;
    }
    // Names are collected first and removed after the listing is closed, so the directory does not
    // change while it is being read.
    std::vector<Zyn::YString> generations;
    std::vector<Zyn::YString> files;
    const Zyn::YString prefix = link + ".";
    while (const dirent* entry = ::readdir(entries))
    {
        const Zyn::YString name(entry->d_name);
        // The prefix ends in a dot, so the set's own link, such as ".noauth", does not match. When
        // current is empty, everything with the prefix counts as left over.
        if (StartsWith(name, prefix) && name != current)
        {
            struct stat status;
            // A leftover ".link" entry may point to a generation directory. Without
            // AT_SYMLINK_NOFOLLOW it would be taken for a directory and not be unlinked as a file.
            if (::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            if (S_ISDIR(status.st_mode))
                generations.push_back(name);
            else
                files.push_back(name);
            continue;
        }
        for (const char* file : names)
        {
            const Zyn::YString temporary = "." + Zyn::YString(file) + ".";
            // The 20 characters are 16 for the middle part plus 4 for ".tmp". The middle part is
            // checked by length only.
            if (StartsWith(name, temporary) && name.size() == temporary.size() + 20 &&
                name.compare(name.size() - 4, 4, ".tmp") == 0)
                files.push_back(name);
        }
    }
    ::closedir(entries);
    for (const Zyn::YString& name : files)
        ::unlinkat(directory, name.c_str(), 0);
    for (const Zyn::YString& name : generations)
        RemoveGeneration(directory, name);
}

// Makes the name a link to ".<set>/<name>" in place of whatever it is, with
// one rename. The errno, or 0.
int LinkName(Steps& steps, int directory, const Zyn::YString& link, const Zyn::YString& name,
             const Zyn::YString& generation)
{
    const Zyn::YString target = link + "/" + name;
    // The temporary name starts with the generation's name, so it carries the set's prefix and
    // RemoveStrays finds it if the process stops between the two steps.
    const Zyn::YString temporary = generation + "." + name + ".link";
    int error = steps.Run(
        "link a name", [&]() { return ::symlinkat(target.c_str(), directory, temporary.c_str()); });
    if (error == 0)
    {
        error = steps.Run("rename a name's link", [&]() {
            return ::renameat(directory, temporary.c_str(), directory, name.c_str());
        });
        // The failed rename left the name as it was, so only the temporary link has to go. The
        // errno to return is already saved in error.
        if (error != 0)
            ::unlinkat(directory, temporary.c_str(), 0);
    }
    return error;
}

// write may take fewer bytes than offered, so the loop goes on from the count already written.
// Failures are raised from here, not returned.
void WriteWhole(int fd, const PemBuffer& contents, const Zyn::YString& path)
{
    const unsigned char* data = contents.Cast<unsigned char>();
    unsigned long long done = 0;
    while (done < contents.Size())
    {
        const ssize_t n = ::write(fd, data + done, contents.Size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            RaiseErrno(errno, "ReplaceKeyFileSet", __LINE__, path);
        // A write that makes no progress is raised as an error, since the loop would otherwise
        // repeat it without end.
        if (n == 0)
            RaiseErrno(EIO, "ReplaceKeyFileSet", __LINE__, path);
        done += static_cast<unsigned long long>(n);
    }
}

void WriteFile(Steps& steps, int generation, const KeyFile& file, const Zyn::YString& path)
{
    int fd = -1;
    int error = steps.Run("create a file", [&]() {
        // O_EXCL and O_NOFOLLOW make sure that the file is new and not reached through a link.
        // When the hook fails the step, the lambda does not run and fd stays -1.
        fd = ::openat(generation, file.name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      file.mode);
        return fd < 0 ? -1 : 0;
    });
    if (error != 0)
        RaiseErrno(error, "ReplaceKeyFileSet", __LINE__, path);
    Zyn::File::YOwnedDescriptor owned(fd);
    // The creation mask may have taken bits away.
    error = steps.Run("set a file's mode", [&]() { return ::fchmod(fd, file.mode); });
    if (error != 0)
        RaiseErrno(error, "ReplaceKeyFileSet", __LINE__, path);
    error = steps.Run("write a file", [&]() {
        // WriteWhole raises its own failures straight through Run, so an error seen after this
        // step can only come from the hook.
        WriteWhole(fd, *file.contents, path);
        return 0;
    });
    if (error != 0)
        RaiseErrno(error, "ReplaceKeyFileSet", __LINE__, path);
    // The contents must be on disk before the switch; otherwise a crash could leave the set's link
    // naming a generation with incomplete files.
    error = steps.Run("sync a file", [&]() { return ::fsync(fd); });
    if (error != 0)
        RaiseErrno(error, "ReplaceKeyFileSet", __LINE__, path);
    // Closing explicitly lets an error that the system reports only at close be raised before the
    // generation is put in force.
    const int closed = owned.Close();
    if (closed != 0)
        RaiseErrno(closed, "ReplaceKeyFileSet", __LINE__, path);
}

// Removes a generation that was not made current, unless it was.
class GenerationGuard
{
public:
    GenerationGuard(int directory, const Zyn::YString& generation)
        : m_directory(directory)
        , m_generation(generation)
    {
    }
    GenerationGuard(const GenerationGuard&) = delete;
    GenerationGuard& operator=(const GenerationGuard&) = delete;
    ~GenerationGuard()
    {
        // This also runs while an error is passing through, which is how a failed replacement
        // cleans up its half-written directory.
        if (!m_committed)
            RemoveGeneration(m_directory, m_generation);
    }
    void Commit() { m_committed = true; }

private:
    // Borrowed, not owned: the descriptor must outlive the guard. In ReplaceKeyFileSet it does, as
    // dir is declared first and so destroyed last.
    const int m_directory;
    const Zyn::YString m_generation;
    bool m_committed = false;
};

PemBuffer ReadWhole(int fd, const Zyn::YString& path)
{
    struct stat status;
    // The open descriptor is examined, not the path, so type and size belong to the very file that
    // is read.
    if (::fstat(fd, &status) != 0)
        RaiseErrno(errno, "ReadKeyFileSet", __LINE__, path);
    if (!S_ISREG(status.st_mode))
        RaiseErrno(EINVAL, "ReadKeyFileSet", __LINE__, path);
    if (status.st_size > kMaxFileSize)
        RaiseErrno(EFBIG, "ReadKeyFileSet", __LINE__, path);
    PemBuffer contents(static_cast<unsigned long long>(status.st_size));
    unsigned long long done = 0;
    // At most the size seen above is read, even if the file grows meanwhile. If it shrinks, read
    // returns 0, the loop ends and Resize cuts the buffer to what arrived. An empty file gives an
    // empty buffer.
    while (done < contents.Size())
    {
        const ssize_t n = ::read(fd, contents.Cast<unsigned char>() + done, contents.Size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            RaiseErrno(errno, "ReadKeyFileSet", __LINE__, path);
        if (n == 0)
            break;
        done += static_cast<unsigned long long>(n);
    }
    contents.Resize(done);
    return contents;
}

// The extra flags decide about links: 0 follows them, for public names, and O_NOFOLLOW refuses
// them, for files inside a generation.
PemBuffer ReadFileAt(int directory, const Zyn::YString& name, int flags, const Zyn::YString& path)
{
    Zyn::File::YOwnedDescriptor fd(::openat(directory, name.c_str(), O_RDONLY | O_CLOEXEC | flags));
    if (fd.Get() < 0)
        RaiseErrno(errno, "ReadKeyFileSet", __LINE__, path);
    return ReadWhole(fd.Get(), path);
}
} // namespace

namespace Detail
{
void SetReplaceStepHook(ReplaceStepHook hook)
{
    s_stepHook = hook;
}
} // namespace Detail

// Failures up to the switch are raised and the new generation is removed again. The old set then
// stays in force, unless one of its names was missing and its link had already been unlinked.
// Failures after the switch are ignored.
void ReplaceKeyFileSet(const Zyn::File::YPath& directory, const char* set,
                       const std::vector<KeyFile>& files)
{
    const Zyn::YString directoryPath = directory.AsUnixPath();
    const Zyn::YString prefix = directory.AsUnixPath(true);
    Zyn::File::YOwnedDescriptor dir(
        ::open(directoryPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Get() < 0)
        RaiseErrno(errno, "ReplaceKeyFileSet", __LINE__, directoryPath);
    const Zyn::YString link = "." + Zyn::YString(set);
    const Zyn::YString old = CurrentGeneration(dir.Get(), link);
    const Zyn::YString generation = link + "." + RandomHex();
    Steps steps(true);

    // The new generation, written whole and synced.
    int error = steps.Run("create the generation",
                          [&]() { return ::mkdirat(dir.Get(), generation.c_str(), 0755); });
    if (error != 0)
        RaiseErrno(error, "ReplaceKeyFileSet", __LINE__, prefix + generation);
    // Made only after mkdirat succeeded, so a directory that already had this name is not removed
    // when the creation fails.
    GenerationGuard guard(dir.Get(), generation);
    {
        Zyn::File::YOwnedDescriptor made(::openat(dir.Get(), generation.c_str(),
                                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (made.Get() < 0)
            RaiseErrno(errno, "ReplaceKeyFileSet", __LINE__, prefix + generation);
        for (const KeyFile& file : files)
            WriteFile(steps, made.Get(), file, prefix + generation + "/" + file.name);
        // Syncing the files does not cover their entries in the directory, so the directory is
        // synced as well, before anything can point to it.
        error = steps.Run("sync the generation", [&]() { return ::fsync(made.Get()); });
        if (error != 0)
            RaiseErrno(error, "ReplaceKeyFileSet", __LINE__, prefix + generation);
    }

    // A missing name means that the set was removed: the old generation
    // must not come back through the new links, so its link goes first.
    bool missing = false;
    for (const KeyFile& file : files)
        missing = missing || !Exists(dir.Get(), file.name);
    if (missing && !old.empty())
    {
        error = steps.Run("unlink the removed set",
                          [&]() { return ::unlinkat(dir.Get(), link.c_str(), 0); });
        if (error != 0)
            RaiseErrno(error, "ReplaceKeyFileSet", __LINE__, prefix + link);
    }
    // Links for the missing names: they show nothing until the switch.
    for (const KeyFile& file : files)
    {
        // Existing names are left alone here. A plain file goes on showing its old contents until
        // LinkName replaces it after the switch.
        if (Exists(dir.Get(), file.name))
            continue;
        const Zyn::YString target = link + "/" + file.name;
        error = steps.Run("link a missing name",
                          [&]() { return ::symlinkat(target.c_str(), dir.Get(), file.name); });
        if (error != 0)
            RaiseErrno(error, "ReplaceKeyFileSet", __LINE__, prefix + file.name);
    }

    // The switch: one rename of the set's link.
    const Zyn::YString newLink = generation + ".link";
    // symlinkat cannot replace an existing link but renameat can, in one step, so the link is
    // first made under a spare name. That name carries the set's prefix and is cleared by a later
    // read if the process stops here.
    error = steps.Run("link the generation", [&]() {
        return ::symlinkat(generation.c_str(), dir.Get(), newLink.c_str());
    });
    if (error != 0)
        RaiseErrno(error, "ReplaceKeyFileSet", __LINE__, prefix + newLink);
    error = steps.Run("switch to the generation", [&]() {
        return ::renameat(dir.Get(), newLink.c_str(), dir.Get(), link.c_str());
    });
    if (error != 0)
    {
        ::unlinkat(dir.Get(), newLink.c_str(), 0);
        RaiseErrno(error, "ReplaceKeyFileSet", __LINE__, prefix + link);
    }
    // The set's link now names this generation, so from here on removing it would destroy the set
    // in force.
    guard.Commit();

    // The new set is in force: what is left is finished here or by the next
    // read, so failures are not raised.
    steps.Run("sync the directory", [&]() { return ::fsync(dir.Get()); });
    bool linked = false;
    for (const KeyFile& file : files)
    {
        // Names linked above already pass this test, which leaves plain files and links to
        // somewhere else. LinkName stands before the "||" so that it runs for each such name even
        // after an earlier one succeeded.
        if (!IsNameLink(dir.Get(), file.name, link))
            linked = LinkName(steps, dir.Get(), link, file.name, generation) == 0 || linked;
    }
    if (linked)
        steps.Run("sync the directory", [&]() { return ::fsync(dir.Get()); });
    // The old generation goes last, when the set's link no longer names it. If the process stops
    // before this, RemoveStrays deletes it on the next read.
    if (!old.empty() && old != generation)
    {
        steps.Run("remove the old generation", [&]() {
            RemoveGeneration(dir.Get(), old);
            return 0;
        });
    }
}

// The buffers come back in the order of names; one file that cannot be read fails the whole call.
std::vector<PemBuffer> ReadKeyFileSet(const Zyn::File::YPath& directory, const char* set,
                                      const std::vector<const char*>& names)
{
    const Zyn::YString prefix = directory.AsUnixPath(true);
    Zyn::File::YOwnedDescriptor dir(
        ::open(directory.AsUnixPath().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A directory that cannot be opened is reported under the path of the first file asked for, or
    // under the directory's prefix when there are no names.
    if (dir.Get() < 0)
        RaiseErrno(errno, "ReadKeyFileSet", __LINE__,
                   prefix + (names.empty() ? Zyn::YString() : Zyn::YString(names.front())));
    const Zyn::YString link = "." + Zyn::YString(set);
    const Zyn::YString current = CurrentGeneration(dir.Get(), link);
    RemoveStrays(dir.Get(), link, current, names);

    std::vector<PemBuffer> contents;
    if (current.empty())
    {
        // Plain files of an earlier version (or links to a set that is gone).
        for (const char* name : names)
            contents.push_back(ReadFileAt(dir.Get(), name, 0, prefix + name));
        return contents;
    }
    // The files are read through this one descriptor, so they come from the same generation even
    // if the set's link changes in between.
    Zyn::File::YOwnedDescriptor generation(
        ::openat(dir.Get(), current.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (generation.Get() < 0)
        RaiseErrno(errno, "ReadKeyFileSet", __LINE__, prefix + current);
    Steps steps(false);
    for (const char* name : names)
    {
        // The contents would still be found in the generation, but a deleted name means that the
        // set was removed, so it is reported as absent.
        if (!Exists(dir.Get(), name))
            RaiseErrno(ENOENT, "ReadKeyFileSet", __LINE__, prefix + name);
        // A plain file left by a replacement that stopped after its switch.
        if (!IsNameLink(dir.Get(), name, link))
            LinkName(steps, dir.Get(), link, name, current);
        // Read from the generation and not through the name, so it does not matter here whether
        // the relinking above succeeded.
        contents.push_back(ReadFileAt(generation.Get(), name, O_NOFOLLOW, prefix + name));
    }
    return contents;
}
} // namespace Encryption
} // namespace Corvane
