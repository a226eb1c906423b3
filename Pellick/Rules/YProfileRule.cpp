/*
 * Puts one key into a section of a profile file and can restore the file as it was. Executing
 * keeps the old bytes in memory and, when the run has a journal, in a copy on disk as well, before
 * it commits the change. Roll-back writes the bytes back, or removes the file if there was none
 * before. Finalize gives up both the bytes and the copy, so roll-back has to come before it.
 */
#include "Pellick/Rules/YProfileRule.h"

#include "Ostrel/Core/TrustedPath.h"
#include "Ostrel/Core/YInstaller.h"
#include "Ostrel/Core/YJournal.h"
#include "Ostrel/Rules/YFileRule.h"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include <boost/make_shared.hpp>

#include "Pellick/Rules/RuleSupport.h"
#include "Zyn/File/WholeFile.h"
#include "Zyn/Time/YDuration.h"

namespace Pellick
{
namespace
{
const char* const kSource = "Pellick/Rules/YProfileRule";

[[noreturn]] void Raise(int err, unsigned int line, const char* function,
                        const Zyn::File::YPath& path)
{
    Zyn::Install::Detail::RaiseErrno(err, Detail::kLogZynExc, line, kSource, function,
                                     "Profile " + path.AsUnixPath());
}

// Puts bytes back into the file in place (same inode, mode and owner), under
// the lock profiles take.
void WriteBytesBack(const Zyn::File::YPath& path, const std::string& bytes)
{
    const Zyn::File::YWholeFile file(path, Zyn::File::YWholeFile::ReadWrite);
    // A signal can interrupt the wait for the lock; that is retried, while other errors end the
    // roll-back.
    while (::flock(file.GetDescriptor(), LOCK_EX) != 0)
        if (errno != EINTR)
            Raise(errno, __LINE__, "RollbackInternal", path);
    file.Rewrite(file.Read(), bytes);
}
} // namespace

YProfileRule::YProfileRule(Zyn::Install::YInstaller* installer, const Zyn::YString& text)
    : YRule(installer, text)
    , m_file(Zyn::YString())
{
    ParseRule(m_components);
}

YProfileRule::~YProfileRule()
{
    // There is no profile when the rule was never executed.
    if (m_profile)
        m_profile->Release();
}

void YProfileRule::ParseRule(const std::vector<Zyn::YString>& components)
{
    if (components.size() != 5)
        Detail::RaiseComponentCount(components.size(), __LINE__, kSource);
    m_command = components[0];
    m_file = Detail::ExpandedPath(*this, components[1]);
    m_section = ExpandMacros(components[2]);
    m_key = ExpandMacros(components[3]);
    m_value = ExpandMacros(components[4]);
    if (m_command != "put")
        Zyn::Install::Detail::RaiseCode(Zyn::ZYNERR_INVALID_COMMAND, Detail::kLogZynExc, __LINE__,
                                        kSource, "ParseRule",
                                        "YProfileRule only supports put command not " + m_command);
}

Zyn::YString YProfileRule::GetDescription() const
{
    return m_file.AsUnixPath() + " put [" + m_section + "] " + m_key + " = " + m_value;
}

void YProfileRule::ExecuteInternal()
{
    Zyn::Install::RequireTrustedPath(m_file, false);
    // Lets go of the profile of an earlier execution before the same file is opened again.
    if (m_profile)
        m_profile->Release();
    // Ten seconds, given in nanoseconds.
    m_profile = boost::make_shared<Zyn::Profile::YProfile>(
        m_file, Zyn::Time::YDuration(10ull * 1000000000ull));
    m_profile->PutKeyValue(m_section, m_key, m_value);
    // Must come before Commit, as these are the bytes roll-back restores. m_existed records
    // whether there was a file at all, which an empty m_before could not tell.
    m_existed = Zyn::File::ReadWholeFile(m_file, m_before);
    m_copy = Zyn::YString();
    if (Zyn::Install::YJournal* journal = m_installer->GetRunJournal())
    {
        // A run cut short must find the bytes of before on disk.
        if (m_existed)
        {
            const Zyn::File::YPath copy = Zyn::Install::YFileRule::MakeBackupPath(m_file);
            journal->KeepCopy(m_file, copy);
            // Set only after KeepCopy has returned, so DropCopy is not sent after a copy that was
            // never completed.
            m_copy = copy;
        }
        else
        {
            journal->RecordMade(m_file);
        }
    }
    try
    {
        m_profile->Commit();
    }
    catch (const Zyn::Exception::YError&)
    {
        // The commit puts an existing file's bytes back itself; a file it
        // made is removed.
        if (!m_existed)
            ::unlink(m_file.AsUnixPath().c_str());
        // The unlink result above is ignored so that the commit's own error is the one passed on.
        DropCopy();
        m_profile->Release();
        throw;
    }
    // Roll-back locks the file through a descriptor of its own, and flock locks from separate
    // opens conflict even within one process, so a lock still held here would block it.
    m_profile->Release();
}

void YProfileRule::DropCopy()
{
    // An empty path means that no copy is kept, which makes a repeated call harmless.
    if (m_copy.IsEmpty())
        return;
    Zyn::Install::YJournal::DropCopy(m_copy);
    m_copy = Zyn::YString();
}

void YProfileRule::FinalizeInternal()
{
    m_before.clear();
    DropCopy();
}

void YProfileRule::RollbackInternal()
{
    if (!m_existed)
    {
        // A file that is already gone is the state wanted, so ENOENT is no failure.
        if (::unlink(m_file.AsUnixPath().c_str()) != 0 && errno != ENOENT)
            Raise(errno, __LINE__, "RollbackInternal", m_file);
        return;
    }
    // The copy goes last: if writing fails or is cut short, the old bytes are still on disk.
    WriteBytesBack(m_file, m_before);
    m_before.clear();
    DropCopy();
}

} // namespace Pellick
