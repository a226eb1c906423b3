/*
 * Keeps an on-disk record of an install run's changes so that an interrupted run can be undone or
 * finished. An object creates the journal file, appends one synced text entry per recorded change,
 * and deletes the file in Complete; an object destroyed earlier leaves it in place. Recover reads
 * such a leftover, parses its entries and walks them from last to first: without an 'F' entry it
 * reverses the changes, with one it deletes the backups and kept copies. It has to run before a
 * new journal is made at the same path, since the constructor refuses an existing file.
 */
#include "Ostrel/Core/YJournal.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "Ostrel/Core/Error.h"
#include "Ostrel/Core/TrustedPath.h"
#include "Ui/Gantrel/bkperr.h"
#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/File/Primitives.h"
#include "Zyn/File/Unix/YOwnedDescriptor.h"
#include "Zyn/Log/Log.h"

namespace Zyn
{
namespace Install
{
namespace
{
const char* const kSource = "libzyn/Ostrel/Core/Unix/YJournal";
// A journal larger than this is no journal of ours.
constexpr off_t kMaxJournal = 64 * 1024 * 1024;

// Shared by all journals of the process; null means no hook. Atomic, because Write may load it
// while another thread stores it.
std::atomic<void (*)(size_t)> s_entryHook(nullptr);

// A field: its length, ":", its bytes (any bytes, newlines too).
std::string Field(const std::string& text)
{
    // The length prefix spares any escaping: "/tmp" becomes "4:/tmp", and a path holding spaces,
    // colons or newlines still reads back exactly.
    return std::to_string(text.size()) + ":" + text;
}

struct Entry
{
    // 'A' set aside, 'M' made, 'V' moved, 'C' copy kept, 'F' finalizing
    char kind = 0;
    // The original name for 'A' and 'C', the path made for 'M', the source for 'V'; empty for 'F'.
    std::string first;
    // The backup for 'A', the copy for 'C', the destination for 'V'; empty for 'M' and 'F'.
    std::string second;
};

// Reads one field at at; false when the text ends or is not a field.
bool ReadField(const std::string& text, size_t& at, std::string& field)
{
    // With "M 4:/tmp\n" and at = 2 the colon is at 3, the length is 4, the field is "/tmp" and at
    // ends as 8, on the newline. On failure at and field keep their values.
    const size_t colon = text.find(':', at);
    if (colon == std::string::npos || colon == at || colon - at > 10)
        return false;
    size_t length = 0;
    for (size_t i = at; i < colon; ++i)
    {
        if (text[i] < '0' || text[i] > '9')
            return false;
        length = length * 10 + static_cast<size_t>(text[i] - '0');
    }
    // The colon lies inside the text, so the subtraction cannot wrap. A length reaching past the
    // end is what a torn entry looks like.
    if (length > text.size() - colon - 1)
        return false;
    field = text.substr(colon + 1, length);
    at = colon + 1 + length;
    return true;
}

// The whole entries of the journal's text; a torn last one is left out.
std::vector<Entry> Parse(const std::string& text)
{
    std::vector<Entry> entries;
    size_t at = 0;
    while (at < text.size())
    {
        Entry entry;
        entry.kind = text[at];
        size_t next = at + 1;
        bool whole = false;
        if (entry.kind == 'F')
            whole = true;
        else if (entry.kind == 'M')
            whole = next < text.size() && text[next++] == ' ' && ReadField(text, next, entry.first);
        else if (entry.kind == 'A' || entry.kind == 'V' || entry.kind == 'C')
            whole = next < text.size() && text[next++] == ' ' &&
                    ReadField(text, next, entry.first) && next < text.size() &&
                    text[next++] == ' ' && ReadField(text, next, entry.second);
        // The closing newline is the proof that an entry was written to its end. Parsing stops at
        // the first one without it, since the start of the next entry could not be found reliably.
        if (!whole || next >= text.size() || text[next] != '\n')
            break;
        entries.push_back(entry);
        at = next + 1;
    }
    return entries;
}

// Uses lstat, so a dangling link counts as present. False covers any failure, not just absence:
// callers must look at errno at once to tell ENOENT from a real error.
bool Exists(const std::string& path, struct stat& status)
{
    return ::lstat(path.c_str(), &status) == 0;
}

// Removes what stands at path (a file, a link, or an empty directory); true
// when nothing stands there afterwards.
bool RemoveEntry(const std::string& path)
{
    struct stat status;
    if (!Exists(path, status))
        return errno == ENOENT;
    // A directory the run made that holds what others put there stays.
    if (S_ISDIR(status.st_mode))
        return ::rmdir(path.c_str()) == 0 || errno == ENOENT || errno == ENOTEMPTY;
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

// Puts the backup back at original: whatever the run left at the name goes
// first. True when done or nothing is left to do.
bool PutBack(const std::string& original, const std::string& backup)
{
    struct stat status;
    if (!Exists(backup, status))
        return errno == ENOENT;
    // RENAME_NOREPLACE never overwrites, so an occupied name gives EEXIST, is cleared by
    // RemoveEntry and is tried once more. A directory that is not empty passes RemoveEntry but
    // still holds the name: the second rename fails too, and the backup stays where it is.
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        if (::syscall(SYS_renameat2, AT_FDCWD, backup.c_str(), AT_FDCWD, original.c_str(),
                      RENAME_NOREPLACE) == 0)
            return true;
        if (errno != EEXIST || !RemoveEntry(original))
            return false;
    }
    return false;
}

// Moves the item at destination back to source. Nothing at destination: the
// move never happened or was undone. Something at both names can only be a
// move across file systems cut short (a rename is whole or nothing): neither
// can be told to be the whole item, so both stay and the step fails.
bool MoveBack(const std::string& source, const std::string& destination)
{
    struct stat status;
    if (!Exists(destination, status))
        return errno == ENOENT;
    if (Exists(source, status))
    {
        // Set by hand because no system call failed here, and Recover logs the errno of a failed
        // step.
        errno = EEXIST;
        return false;
    }
    // Turns the exception of Rename into the false and errno that the other undo helpers report,
    // so one failed move does not end the recovery loop.
    try
    {
        Zyn::File::Rename(Zyn::File::YPath(Zyn::YString(destination)),
                          Zyn::File::YPath(Zyn::YString(source)));
    }
    catch (const Zyn::Exception::YError&)
    {
        if (errno == 0)
            errno = EIO;
        return false;
    }
    return true;
}

// Reads the whole regular file at descriptor into bytes (at most kMaxJournal
// bytes); false with errno set otherwise.
bool ReadWhole(int descriptor, std::string& bytes)
{
    struct stat status;
    if (::fstat(descriptor, &status) != 0)
        return false;
    if (!S_ISREG(status.st_mode) || status.st_size > kMaxJournal)
    {
        errno = EINVAL;
        return false;
    }
    bytes.assign(static_cast<size_t>(status.st_size), '\0');
    size_t done = 0;
    while (done < bytes.size())
    {
        const ssize_t n =
            ::pread(descriptor, &bytes[done], bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        // The file shrank after fstat: the loop ends and the resize below drops the unread zero
        // bytes. Bytes added after fstat are not read.
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    bytes.resize(done);
    return true;
}

// Writes from offset 0 over the old content and cuts the rest: 10 bytes put into a file of 25
// leave 10. True only once the data is synced. The descriptor must not be opened with O_APPEND, as
// Linux then ignores the offset of pwrite.
bool WriteWhole(int descriptor, const std::string& bytes)
{
    for (size_t done = 0; done < bytes.size();)
    {
        const ssize_t n = ::pwrite(descriptor, bytes.data() + done, bytes.size() - done,
                                   static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            if (n == 0)
                errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return ::ftruncate(descriptor, static_cast<off_t>(bytes.size())) == 0 &&
           ::fsync(descriptor) == 0;
}

// Puts the bytes of the kept copy back into original, then deletes the copy.
// A regular file at original is written in place (its inode, owner and mode
// stay, as the rule's own roll-back leaves them); where it went, the copy
// (which has the file's mode and owner) takes its name. No copy: done.
bool RestoreCopy(const std::string& original, const std::string& copy)
{
    const Zyn::File::YOwnedDescriptor kept(::open(copy.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (kept.Get() < 0)
        return errno == ENOENT;
    struct stat status;
    if (Exists(original, status) && S_ISREG(status.st_mode))
    {
        // The copy is read completely before original is opened for writing, so an unreadable copy
        // leaves original untouched.
        std::string bytes;
        if (!ReadWhole(kept.Get(), bytes))
            return false;
        const Zyn::File::YOwnedDescriptor file(
            ::open(original.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
        if (file.Get() < 0 || !WriteWhole(file.Get(), bytes))
            return false;
        // The copy goes only after WriteWhole has synced original; a crash during the write still
        // leaves the copy to restore from.
        return ::unlink(copy.c_str()) == 0 || errno == ENOENT;
    }
    return PutBack(original, copy);
}
} // namespace

// Claims the path for one run. O_EXCL makes the creation fail if anything stands at the name, and
// the directory check comes first so that no file is made in a directory others can change.
// O_APPEND puts each entry behind the last.
YJournal::YJournal(const Zyn::File::YPath& path)
    : m_path(path)
    , m_fd(-1)
{
    RequireTrustedPath(path.GetParent(), true);
    m_fd = ::open(path.AsUnixPath().c_str(),
                  O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (m_fd < 0)
    {
        // Saved before the message strings are built, as that may change errno.
        const int err = errno;
        if (err == EEXIST)
            Detail::RaiseCode(Zyn::ZYNERR_FILE_EXISTS, Detail::kLogCritical, __LINE__, kSource,
                              "YJournal",
                              "The journal of an earlier run is still there: " + path.AsUnixPath());
        Detail::RaiseErrno(err, Detail::kLogCritical, __LINE__, kSource, "YJournal",
                           "Cannot make the journal " + path.AsUnixPath());
    }
    // The name's creation is in the directory: synced too.
    const Zyn::File::YOwnedDescriptor directory(::open(
        path.GetParent().AsUnixPath().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (directory.Get() >= 0)
        ::fsync(directory.Get());
}

// Closes the descriptor but leaves the file: a run that ends without Complete can still be
// recovered from it.
YJournal::~YJournal()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

// Returns only when the entry is synced, so a caller may then make the change it describes. The
// lock keeps entries of several threads from mixing and guards the descriptor and the count. Each
// call must pass one whole entry with its newline.
void YJournal::Write(const Zyn::YString& entry)
{
    std::lock_guard<std::mutex> lock(m_lock);
    const ssize_t n = ::write(m_fd, entry.data(), entry.size());
    // A short write sets no errno, so ENOSPC stands in for it; a failed write or fsync reports its
    // own.
    if (n != static_cast<ssize_t>(entry.size()) || ::fsync(m_fd) != 0)
        Detail::RaiseErrno(n < 0 || n == static_cast<ssize_t>(entry.size()) ? errno : ENOSPC,
                           Detail::kLogCritical, __LINE__, kSource, "Write",
                           "Cannot write the journal " + m_path.AsUnixPath());
    ++m_entries;
    // Runs with the lock held: a hook that records into the same journal would deadlock. It gets
    // the count including the entry just synced.
    if (void (*hook)(size_t) = s_entryHook.load())
        hook(m_entries);
}

void YJournal::SetEntryHookForTest(void (*hook)(size_t entries))
{
    s_entryHook.store(hook);
}

// Can be recorded before the rename: if that never happens, PutBack finds no backup and counts the
// step as done.
void YJournal::RecordSetAside(const Zyn::File::YPath& original, const Zyn::File::YPath& backup)
{
    Write("A " + Field(original.AsUnixPath()) + " " + Field(backup.AsUnixPath()) + "\n");
}

// An undo removes whatever file, link or empty directory stands at path, so the name must be the
// run's own.
void YJournal::RecordMade(const Zyn::File::YPath& path)
{
    Write("M " + Field(path.AsUnixPath()) + "\n");
}

// The order of the arguments matters: an undo moves destination back to source.
void YJournal::RecordMoved(const Zyn::File::YPath& source, const Zyn::File::YPath& destination)
{
    Write("V " + Field(source.AsUnixPath()) + " " + Field(destination.AsUnixPath()) + "\n");
}

// Journals the copy twice. 'M' comes while it is still empty, so a crash during filling makes the
// recovery delete it; 'C' comes when it is complete, and from then on an undo writes it back into
// original. In that undo 'C' is handled first and uses up the copy, so the older 'M' finds nothing
// to remove.
void YJournal::KeepCopy(const Zyn::File::YPath& original, const Zyn::File::YPath& copy)
{
    const std::string from = original.AsUnixPath();
    const std::string to = copy.AsUnixPath();
    const Zyn::File::YOwnedDescriptor source(
        ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (source.Get() < 0)
        Detail::RaiseErrno(errno, Detail::kLogCritical, __LINE__, kSource, "KeepCopy",
                           "Cannot open " + from + " to keep a copy");
    struct stat status;
    if (::fstat(source.Get(), &status) != 0)
        Detail::RaiseErrno(errno, Detail::kLogCritical, __LINE__, kSource, "KeepCopy",
                           "Cannot examine " + from);
    if (!S_ISREG(status.st_mode) || status.st_size > kMaxJournal)
        Detail::RaiseCode(Zyn::ZYNERR_INVALID_PARAM, Detail::kLogCritical, __LINE__, kSource,
                          "KeepCopy",
                          "Keeping no copy of " + from + ": no regular file of at most 64 MiB");
    std::string bytes;
    if (!ReadWhole(source.Get(), bytes))
        Detail::RaiseErrno(errno, Detail::kLogCritical, __LINE__, kSource, "KeepCopy",
                           "Cannot read " + from);

    const Zyn::File::YOwnedDescriptor directory(::open(
        copy.GetParent().AsUnixPath().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (directory.Get() < 0)
        Detail::RaiseErrno(errno, Detail::kLogCritical, __LINE__, kSource, "KeepCopy",
                           "Cannot open the directory of " + to);
    // Creation and the clean-ups below use this name relative to the open directory, so they act
    // in the same directory even if its path changes meanwhile.
    const std::string name = Zyn::File::YPath::GetFileFromPath(copy.AsUnixPath(), "/");
    // Made before it is journaled: a name someone else holds is never
    // claimed (the recovery would remove it).
    const Zyn::File::YOwnedDescriptor file(::openat(
        directory.Get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.Get() < 0)
        Detail::RaiseErrno(errno, Detail::kLogCritical, __LINE__, kSource, "KeepCopy",
                           "Cannot make the copy " + to);
    try
    {
        RecordMade(copy);
    }
    catch (const Zyn::Exception::YError&)
    {
        ::unlinkat(directory.Get(), name.c_str(), 0);
        throw;
    }
    // The owner is set before the mode because fchown can clear the set-user-ID and set-group-ID
    // bits. Until then the copy keeps mode 0600, so its content is not exposed to others. The
    // directory sync makes the new name durable before 'C' refers to it.
    if (!WriteWhole(file.Get(), bytes) || ::fchown(file.Get(), status.st_uid, status.st_gid) != 0 ||
        ::fchmod(file.Get(), status.st_mode & 07777) != 0 || ::fsync(directory.Get()) != 0)
    {
        const int err = errno;
        ::unlinkat(directory.Get(), name.c_str(), 0);
        Detail::RaiseErrno(err, Detail::kLogCritical, __LINE__, kSource, "KeepCopy",
                           "Cannot write the copy " + to);
    }
    Write("C " + Field(from) + " " + Field(to) + "\n");
}

// Gives up the way back for this file: an undo that finds no copy treats its 'C' entry as done. A
// failed deletion is logged, not raised.
void YJournal::DropCopy(const Zyn::File::YPath& copy)
{
    if (::unlink(copy.AsUnixPath().c_str()) != 0 && errno != ENOENT)
        ZYN_LOG(Detail::kLogCritical, Zyn::Log::GetLogPrefix("YJournal"),
                "Cannot delete the copy " << copy << ": " << std::strerror(errno));
}

// The turning point of a run: once this is on disk, Recover keeps the new state. It must come
// before the first backup is deleted, or an undo would remove the new items and take the missing
// backups for steps already done.
void YJournal::RecordFinalizing()
{
    Write("F\n");
}

// Ends the journal's use. The descriptor becomes -1 so that the destructor does not close it
// again; recording afterwards raises an error.
void YJournal::Complete()
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (::unlink(m_path.AsUnixPath().c_str()) != 0 && errno != ENOENT)
        ZYN_LOG(Detail::kLogCritical, Zyn::Log::GetLogPrefix("YJournal"),
                "Cannot remove the journal " << m_path << ": " << std::strerror(errno));
    ::close(m_fd);
    m_fd = -1;
}

// Returns false when there is no journal, true when it was carried out and deleted, and raises
// otherwise. Root's rights are needed in practice, as the journal must belong to root.
bool YJournal::Recover(const Zyn::File::YPath& path)
{
    const std::string shown = path.AsUnixPath();
    RequireTrustedPath(path.GetParent(), true);
    const Zyn::File::YOwnedDescriptor file(
        ::open(shown.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.Get() < 0)
    {
        if (errno == ENOENT)
            return false;
        Detail::RaiseErrno(errno, Detail::kLogCritical, __LINE__, kSource, "Recover",
                           "Cannot open the journal " + shown);
    }
    // Checked on the open descriptor, so the file judged is the file read. The link count of 1
    // rules out a file that also has another name elsewhere.
    struct stat status;
    if (::fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != 0 ||
        status.st_nlink != 1 || status.st_size > kMaxJournal)
        Detail::RaiseCode(BKPERR_FILE_ACCESS_DENIED, Detail::kLogCritical, __LINE__, kSource,
                          "Recover", "The journal " + shown + " is no journal of root's");
    std::string text(static_cast<size_t>(status.st_size), '\0');
    size_t done = 0;
    while (done < text.size())
    {
        const ssize_t n = ::read(file.Get(), &text[done], text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    text.resize(done);
    const std::vector<Entry> entries = Parse(text);

    // The mark counts wherever it stands, so it is looked for before the first step is taken.
    bool finalizing = false;
    for (const Entry& entry : entries)
        finalizing = finalizing || entry.kind == 'F';
    ZYN_LOG(Detail::kLogCritical, Zyn::Log::GetLogPrefix("YJournal"),
            "Recovering an interrupted run from "
                << shown << " (" << entries.size()
                << " entries): " << (finalizing ? "finishing it" : "undoing it"));

    std::string failed;
    // A failed step does not stop the others. The first failure is kept for the final error, and
    // since the walk runs backwards that is the one latest in the journal.
    const auto step = [&failed](bool ok, const std::string& what) {
        if (ok)
        {
            ZYN_LOG(Detail::kLogCritical, Zyn::Log::GetLogPrefix("YJournal"), "Recovery: " << what);
            return;
        }
        ZYN_LOG(Detail::kLogCritical, Zyn::Log::GetLogPrefix("YJournal"),
                "Recovery failed: " << what << ": " << std::strerror(errno));
        if (failed.empty())
            failed = what;
    };
    // Later changes may rest on earlier ones: after "made /d" and "made /d/f" the file has to go
    // first, or rmdir would find /d not empty and leave it.
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry)
    {
        try
        {
            if (entry->kind == 'F')
                continue;
            // Checks the parents only, since the last component is itself what gets renamed or
            // removed. The check is repeated for each entry because earlier steps may have changed
            // the tree.
            RequireTrustedPath(Zyn::File::YPath(Zyn::YString(entry->first)), false);
            if (entry->kind != 'M')
                RequireTrustedPath(Zyn::File::YPath(Zyn::YString(entry->second)), false);
        }
        catch (const Zyn::Exception::YError& error)
        {
            step(false, "refused " + entry->first + ": " + error.GetInfo());
            continue;
        }
        if (finalizing)
        {
            // 'M' and 'V' entries need nothing here: what was made or moved is the state to keep.
            if (entry->kind == 'A' || entry->kind == 'C')
                step(RemoveEntry(entry->second), "deleted the backup " + entry->second);
            continue;
        }
        if (entry->kind == 'M')
            step(RemoveEntry(entry->first), "removed " + entry->first);
        else if (entry->kind == 'A')
            step(PutBack(entry->first, entry->second),
                 "put " + entry->second + " back as " + entry->first);
        else if (entry->kind == 'V')
            step(MoveBack(entry->first, entry->second),
                 "moved " + entry->second + " back to " + entry->first);
        else if (entry->kind == 'C')
            step(RestoreCopy(entry->first, entry->second),
                 "wrote the copy " + entry->second + " back into " + entry->first);
    }
    if (!failed.empty())
        Detail::RaiseCode(BKPERR_FILE_ACCESS_DENIED, Detail::kLogCritical, __LINE__, kSource,
                          "Recover",
                          "The interrupted run could not be recovered whole (" + failed +
                              "); the journal " + shown + " stays for the next run");
    // Reached only when no step failed; until then the journal stays as the record of what is left
    // to do.
    if (::unlink(shown.c_str()) != 0 && errno != ENOENT)
        Detail::RaiseErrno(errno, Detail::kLogCritical, __LINE__, kSource, "Recover",
                           "Cannot remove the journal " + shown);
    ZYN_LOG(Detail::kLogCritical, Zyn::Log::GetLogPrefix("YJournal"),
            "Recovered the interrupted run of " << shown);
    return true;
}

} // namespace Install
} // namespace Zyn
