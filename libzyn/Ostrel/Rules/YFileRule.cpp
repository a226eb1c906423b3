/*
 * Carries out a single file rule: copy, move, delete or forced delete. The constructor parses the
 * components into a command and its paths, and the processor's passes then reach the execute,
 * roll-back and finalize methods. Copy and delete first rename what stands at the target to a
 * backup beside it, which a roll-back renames back and finalizing deletes. m_renamedFile,
 * m_createdTarget and m_madeDirectories carry what was done from one pass to the next, and the two
 * commands write their journal entries ahead of the acts. File contents are copied in chunks, so
 * that a cancellation takes effect in the middle of a large file.
 */
#include "Ostrel/Rules/YFileRule.h"

#include "Ostrel/Core/TrustedPath.h"
#include <atomic>
#include <cerrno>
#include <chrono>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <boost/uuid/random_generator.hpp>

#include "Ostrel/Core/Error.h"
#include "Ostrel/Core/YInstaller.h"
#include "Ostrel/Core/YJournal.h"
#include "Ostrel/Rules/RulePaths.h"
#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/File/Attributes.h"
#include "Zyn/File/CompoundOperations.h"
#include "Zyn/File/Enumerate.h"
#include "Zyn/File/ExtendedAttributes.h"
#include "Zyn/File/OpenFlags.h"
#include "Zyn/File/Primitives.h"
#include "Zyn/File/YFile.h"
#include "Zyn/Log/Log.h"
#include "Zyn/Match/GlobDescriptor.h"
#include "Zyn/Thread/Thread.h"
#include "Zyn/Type/YUuid.h"
#include "Zyn/Util/Display.h"
#include "Zyn/Util/Random.h"

namespace Zyn
{
namespace Install
{
namespace
{
const char* const kSource = "libzyn/Ostrel/Rules/YFileRule";
// The copy loop's chunk: one cancellation check per chunk (about a
// millisecond's worth).
constexpr unsigned long kCopyChunk = 0x100000;
// The test hook's delay is per this many bytes.
constexpr unsigned long kPaceUnit = 0x10000;

// One value for the whole process, atomic because a test may set it while the install thread reads
// it; 0 means no delay.
std::atomic<unsigned int> s_copyChunkDelay(0);

// Does not follow links, so a link to a directory counts as no directory; neither does a path that
// cannot be examined.
bool IsDirectoryItself(const Zyn::File::YPath& path)
{
    struct stat status;
    return ::lstat(path.AsUnixPath().c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}
} // namespace

YFileRule::YFileRule(YInstaller* installer, const Zyn::YString& text)
    : YRule(installer, text)
    , m_file(Zyn::YString())
    , m_sourcePath(Zyn::YString())
    , m_targetPath(Zyn::YString())
    , m_targetFile(Zyn::YString())
    , m_renamedFile(Zyn::YString())
    , m_createdTarget(false)
{
    ParseRule(m_components);
}

YFileRule::~YFileRule() = default;

void YFileRule::SetCopyChunkDelayForTest(unsigned int milliseconds)
{
    s_copyChunkDelay.store(milliseconds);
}

void YFileRule::ParseRule(const std::vector<Zyn::YString>& components)
{
    if (components.size() < 3 || components.size() > 5)
        Detail::RaiseCode(
            Zyn::ZYNERR_INVALID_PARAM, Detail::kLogZynExc, __LINE__, kSource, "ParseRule",
            "Invalid component count" + Zyn::Util::ConvertToDisplayCount(components.size()));
    m_command = components[0];
    if (m_command == "deferdelete")
        m_command = "delete";
    m_file = ExpandedPath(*this, components[1]);
    m_sourcePath = ExpandedPath(*this, components[2]);
    // Three components leave the target directory equal to the source directory. The components
    // copy, a.bin, /src, /dst give the target /dst/a.bin, and a fifth component b.bin makes it
    // /dst/b.bin.
    m_targetPath = ExpandedPath(*this, components[components.size() >= 4 ? 3 : 2]);
    if (components.size() == 5)
        m_targetFile = ExpandedPath(*this, components[4]);
    else
        m_targetFile = m_file;
    ZYN_LOG(Detail::kLogCritical, Zyn::Log::GetLogPrefix(*this),
            "Parsed target file " << m_targetFile << " target path " << m_targetPath);
}

Zyn::YString YFileRule::GetDescription() const
{
    if (m_command == "copy")
        return "Copy " + m_file.AsUnixPath() + " to " + m_targetPath.AsUnixPath();
    if (m_command == "delete")
        return "Delete " + m_targetFile.AsUnixPath();
    if (m_command == "forcedelete")
        return "Force delete " + m_targetFile.AsUnixPath();
    if (m_command == "move")
        return "Move " + m_file.AsUnixPath() + " to " + m_targetPath.AsUnixPath();
    return "Unknown";
}

Zyn::File::YPath YFileRule::TargetFile() const
{
    return m_targetPath + m_targetFile;
}

Zyn::File::YPath YFileRule::SourceFile() const
{
    return m_sourcePath + m_file;
}

// Built from m_file, so a fifth component has no effect on the commands that use it, move and
// forcedelete.
Zyn::File::YPath YFileRule::MoveTarget() const
{
    return m_targetPath + m_file;
}

// The backup stays in the directory of the original, so setting a file aside and putting it back
// are plain renames. For app.conf the name is "app.conftransaction_backup" followed by a fresh
// UUID, which keeps repeated runs from colliding. The lock is needed because the random generator
// is shared.
Zyn::File::YPath YFileRule::MakeBackupPath(const Zyn::File::YPath& path)
{
    boost::uuids::uuid uuid;
    {
        auto lock = Zyn::Util::LockRandomGenerator();
        boost::uuids::basic_random_generator<Zyn::Util::YRandomGenerator> generator(
            &Zyn::Util::GetRandomGenerator());
        uuid = generator();
    }
    const Zyn::YString name = Zyn::File::YPath::GetFileFromPath(path.AsUnixPath(), "/") +
                              "transaction_backup" + Zyn::Type::YUuid(uuid).GetString();
    return path.SetFile(name);
}

void YFileRule::ExecuteInternal()
{
    if (m_command == "copy")
    {
        const Zyn::File::YPath target = TargetFile();
        RequireTrustedPath(target, false);
        m_renamedFile = Zyn::YString();
        m_createdTarget = false;
        m_madeDirectories.clear();
        // A copy replaces a file, never a directory: set aside, a directory
        // would stay behind under its backup name.
        if (IsDirectoryItself(target))
            Detail::RaiseCode(Zyn::ZYNERR_FILE_EXISTS, Detail::kLogCritical, __LINE__, kSource,
                              "ExecuteInternal",
                              "A directory stands at the copy's target " + target.AsUnixPath());
        if (Zyn::File::DoesFileExist(target))
        {
            const Zyn::File::YPath backup = MakeBackupPath(target);
            // Recorded before the rename: if the process died in between the other way round, the
            // next run would know nothing of the backup.
            if (YJournal* journal = m_installer->GetRunJournal())
                journal->RecordSetAside(target, backup);
            Zyn::File::Rename(target, backup);
            // Set only once the rename has succeeded, so a roll-back never looks for a backup that
            // was not made.
            m_renamedFile = backup;
        }
        try
        {
            CreateTargetPath();
            if (YJournal* journal = m_installer->GetRunJournal())
                journal->RecordMade(target);
            CopyFile(SourceFile(), target);
            // Stays false when CopyFile raises. With no earlier file at the target, the roll-back
            // below then removes only the directories made, as CopyFile has already deleted its
            // own partial output.
            m_createdTarget = true;
        }
        catch (const Zyn::Exception::YError&)
        {
            // Nothing of this rule may stay: it will not be rolled back.
            RollbackInternal();
            throw;
        }
    }
    else if (m_command == "move")
    {
        const Zyn::File::YPath source = SourceFile();
        const Zyn::File::YPath target = MoveTarget();
        RequireTrustedPath(source, false);
        RequireTrustedPath(target, false);
        // A source that is gone or a target that is taken makes the move a no-op that counts as
        // executed; an existing target is not overwritten.
        if (!Zyn::File::DoesFileExist(source) || Zyn::File::DoesFileExist(target))
            return;
        Zyn::File::CreatePath(m_targetPath, true);
        Zyn::File::Rename(source, target);
    }
    else if (m_command == "delete")
    {
        const Zyn::File::YPath target = TargetFile();
        ZYN_LOG(Detail::kLogCritical, Zyn::Log::GetLogPrefix(*this),
                "Delete rule for target " << target);
        RequireTrustedPath(target, false);
        m_renamedFile = Zyn::YString();
        // Nothing to delete is a success; with m_renamedFile empty, the later passes have no
        // backup to handle.
        if (!Zyn::File::DoesFileExist(target))
            return;
        const Zyn::File::YPath backup = MakeBackupPath(target);
        if (YJournal* journal = m_installer->GetRunJournal())
            journal->RecordSetAside(target, backup);
        Zyn::File::Rename(target, backup);
        m_renamedFile = backup;
        ZYN_LOG(Detail::kLogCritical, Zyn::Log::GetLogPrefix(*this),
                "Renamed file " << target << " " << backup);
    }
    else if (m_command == "forcedelete")
    {
        const Zyn::File::YPath target = MoveTarget();
        ZYN_LOG(Detail::kLogCritical, Zyn::Log::GetLogPrefix(*this),
                "Force delete rule for target " << target);
        RequireTrustedPath(target, false);
        if (IsDirectoryItself(target))
        {
            try
            {
                Zyn::File::DeleteDirectory(target, false);
            }
            catch (const Zyn::Exception::YError&)
            {
            }
            return;
        }
        // Here m_file is a pattern: "*.log" deletes a.log and b.log but skips a directory old.log.
        // The files go at once, without a backup, and one that cannot be deleted is logged while
        // the others still go.
        const std::vector<Zyn::File::DirEntry> entries = Zyn::File::QueryFiles(
            m_targetPath, Zyn::Match::GlobDescriptor(m_file.AsUnixPath(), true), false);
        for (const Zyn::File::DirEntry& entry : entries)
        {
            if (IsDirectoryItself(entry.path))
            {
                ZYN_LOG(Detail::kLogCritical, Zyn::Log::GetLogPrefix(*this),
                        "Skipping delete of " << entry.path
                                              << " glob directory deletion not allowed");
                continue;
            }
            DeleteFile(entry.path);
        }
    }
}

// Puts back what the state members say was changed and clears them, so a second call finds nothing
// to do. It calls the raising Zyn::File::DeleteFile and not the logging member, so a failure
// reaches the caller. The directories come last, because they can be removed only when the copy is
// out of them.
void YFileRule::RollbackInternal()
{
    const Zyn::File::YPath target = TargetFile();
    if (!m_renamedFile.IsEmpty())
    {
        ZYN_LOG(Detail::kLogCritical, Zyn::Log::GetLogPrefix(*this),
                "Rolling back transaction " << m_command << " " << m_file << " " << m_sourcePath
                                            << " " << m_renamedFile << " " << target);
        Zyn::File::DeleteFile(target);
        Zyn::File::Rename(m_renamedFile, target);
        m_renamedFile = Zyn::YString();
        m_createdTarget = false;
    }
    else if (m_createdTarget)
    {
        // No file stood there: the copy is all this rule put there.
        Zyn::File::DeleteFile(target);
        m_createdTarget = false;
    }
    Zyn::Install::RemoveMadeDirectories(m_madeDirectories);
}

void YFileRule::FinalizeInternal()
{
    if (m_renamedFile.IsEmpty())
        return;
    ZYN_LOG(Detail::kLogCritical, Zyn::Log::GetLogPrefix(*this),
            "Finalizing delete of renamed file " << m_renamedFile);
    // The logging member is used on purpose: the run has succeeded by now, and a backup that
    // cannot be deleted must not turn it into a failure.
    DeleteFile(m_renamedFile);
}

void YFileRule::CopyFile(const Zyn::File::YPath& source, const Zyn::File::YPath& target)
{
    Zyn::File::YFile input;
    input.OpenForRead(source);
    Zyn::File::YFile output;
    // Exclusive and never through a link: whatever appeared at the target
    // since the backup rename fails the copy instead of being written.
    output.Open(target, Zyn::File::OPEN_READ | Zyn::File::OPEN_WRITE | Zyn::File::OPEN_CREATE |
                            Zyn::File::OPEN_NO_FOLLOW_EXCLUSIVE);
    // Both files are opened before the try: if the exclusive open fails, the handler below must
    // not delete a file that this copy did not create.
    try
    {
        const unsigned long long length = input.GetLength();
        bool inKernel = true;
        for (unsigned long long offset = 0; offset < length;)
        {
            const unsigned long long left = length - offset;
            const unsigned long chunk =
                static_cast<unsigned long>(left < kCopyChunk ? left : kCopyChunk);
            // Waits the delay once per started 64 KiB: a full chunk is 16 units, so a delay of 5
            // sleeps 80 ms, and a last chunk of one byte sleeps 5 ms.
            if (const unsigned int delay = s_copyChunkDelay.load())
                std::this_thread::sleep_for(
                    std::chrono::milliseconds(delay * ((chunk + kPaceUnit - 1) / kPaceUnit)));
            Zyn::Thread::TerminateCheck();
            if (inKernel)
            {
                // The kernel copies without a round trip through this
                // process where both files allow it.
                loff_t from = static_cast<loff_t>(offset);
                loff_t to = static_cast<loff_t>(offset);
                const ssize_t copied = ::copy_file_range(input.GetDescriptor(), &from,
                                                         output.GetDescriptor(), &to, chunk, 0);
                // The kernel may copy less than was asked for; the offset advances by what was
                // really copied, and the next turn works out a new chunk from there.
                if (copied > 0)
                {
                    offset += static_cast<unsigned long long>(copied);
                    continue;
                }
                // Zero before the full length means that the source ended early, for instance
                // because it was truncated after its length was read. It is raised as EIO, since
                // trying again would loop forever.
                const int err = copied == 0 ? EIO : errno;
                if (err == EINTR)
                    continue;
                if (copied == 0 || (err != EXDEV && err != EINVAL && err != ENOSYS &&
                                    err != EOPNOTSUPP && err != EBADF))
                    Detail::RaiseErrno(err, Detail::kLogZynExc, __LINE__, kSource, "CopyFile",
                                       "Copying " + source.AsUnixPath() + " to " +
                                           target.AsUnixPath());
                // The remaining errors say that this pair of files cannot be copied in the kernel.
                // The rest goes through output.Copy from the current offset, so the bytes already
                // copied are kept.
                inKernel = false;
            }
            output.Copy(input, offset, chunk);
            offset += chunk;
        }
        input.Close();
        output.Close();
        Zyn::File::SetModeFlags(target, Zyn::File::GetModeFlags(source));
        // Only the user namespace: access lists and security labels belong
        // to the target's place.
        for (const auto& attribute : Zyn::File::GetExtendedAttributeMap(source))
        {
            // "user.note" is copied, "security.selinux" is not.
            if (attribute.first.compare(0, 5, "user.") != 0)
                continue;
            Zyn::File::AddExtendedAttribute(target, attribute.first,
                                            attribute.second.Cast<unsigned char>(),
                                            static_cast<unsigned int>(attribute.second.Size()), 0);
        }
    }
    catch (const Zyn::Exception::YError&)
    {
        // The partial target goes before the error is passed on. A failure to delete it is
        // swallowed, so that the closing throw raises the error that ended the copy and not a
        // later one.
        output.Close();
        try
        {
            Zyn::File::DeleteFile(target);
        }
        catch (const Zyn::Exception::YError&)
        {
        }
        throw;
    }
}

void YFileRule::DeleteFile(const Zyn::File::YPath& path)
{
    try
    {
        Zyn::File::DeleteFile(path);
    }
    catch (const Zyn::Exception::YError& error)
    {
        ZYN_LOG(Detail::kLogCritical, Zyn::Log::GetLogPrefix(*this),
                "Delete of " << path << " failed " << error);
    }
}

void YFileRule::CreateTargetPath()
{
    // The missing directories must be recorded before CreatePath makes them, as afterwards they
    // could not be told from those that stood there already. m_madeDirectories keeps the list for
    // this rule's own roll-back.
    m_installer->RecordMissingDirectories(m_targetPath);
    Zyn::File::CreatePath(m_targetPath, true, m_madeDirectories);
}

} // namespace Install
} // namespace Zyn
