/*
 * Puts a symbolic link in place and keeps what it displaces until the run is settled. Execution
 * moves the old entry aside and creates the link, journaling both steps before taking them.
 * m_backup and m_created then tell roll-back what to undo, and m_backup tells finalize what to
 * delete. Roll-back clears both as it goes, so a second one changes nothing more.
 */
#include "Pellick/Rules/YSymlinkRule.h"

#include "Ostrel/Core/TrustedPath.h"
#include "Ostrel/Core/YInstaller.h"
#include "Ostrel/Core/YJournal.h"
#include <sys/stat.h>

#include "Ostrel/Rules/YFileRule.h"
#include "Pellick/Rules/RuleSupport.h"
#include "Zyn/File/Primitives.h"
#include "Zyn/Log/Log.h"

namespace Pellick
{
namespace
{
const char* const kSource = "Pellick/Rules/YSymlinkRule";
}

YSymlinkRule::YSymlinkRule(Zyn::Install::YInstaller* installer, const Zyn::YString& text)
    : YRule(installer, text)
    , m_target(Zyn::YString())
    , m_link(Zyn::YString())
    , m_backup(Zyn::YString())
    , m_created(false)
{
    ParseRule(m_components);
}

YSymlinkRule::~YSymlinkRule() = default;

void YSymlinkRule::ParseRule(const std::vector<Zyn::YString>& components)
{
    if (components.size() != 3)
        Detail::RaiseComponentCount(components.size(), __LINE__, kSource);
    m_command = components[0];
    // The target comes before the link: "create,/opt/a,/usr/bin/a" makes /usr/bin/a point to
    // /opt/a.
    m_target = Detail::ExpandedPath(*this, components[1]);
    m_link = Detail::ExpandedPath(*this, components[2]);
    ZYN_LOG(Detail::kLogCritical, Zyn::Log::GetLogPrefix(*this),
            "Parsed target path " << m_target << " and link path " << m_link);
}

Zyn::YString YSymlinkRule::GetDescription() const
{
    if (m_command == "create")
        return "Create symlink: " + m_link.AsUnixPath() + " -> " + m_target.AsUnixPath();
    return "Unknown";
}

void YSymlinkRule::ExecuteInternal()
{
    m_backup = Zyn::YString();
    m_created = false;
    if (m_command != "create")
        return;
    Zyn::Install::RequireTrustedPath(m_link, false);
    ZYN_LOG(Detail::kLogCritical, Zyn::Log::GetLogPrefix(*this),
            "0 Executing symlink create: " << m_link);
    struct stat status;
    // lstat looks at the entry itself, not at what it points to. A dangling link therefore counts
    // as present, and a link to a directory is moved aside like a file; only a real directory is
    // refused.
    if (::lstat(m_link.AsUnixPath().c_str(), &status) == 0)
    {
        if (S_ISDIR(status.st_mode))
            Zyn::Install::Detail::RaiseCode(
                Zyn::ZYNERR_FILE_EXISTS, Detail::kLogCritical, __LINE__, kSource, "ExecuteInternal",
                "A directory stands at the link path " + m_link.AsUnixPath());
        const Zyn::File::YPath backup = Zyn::Install::YFileRule::MakeBackupPath(m_link);
        // Recorded before the rename, so that a run cut short between the two still knows where
        // the entry went.
        if (Zyn::Install::YJournal* journal = m_installer->GetRunJournal())
            journal->RecordSetAside(m_link, backup);
        Zyn::File::Rename(m_link, backup);
        // Set only after the rename succeeded; otherwise roll-back would try to move back a backup
        // that was never made.
        m_backup = backup;
    }
    ZYN_LOG(Detail::kLogCritical, Zyn::Log::GetLogPrefix(*this),
            "1 Executing symlink create: " << m_link);
    if (Zyn::Install::YJournal* journal = m_installer->GetRunJournal())
        journal->RecordMade(m_link);
    try
    {
        Zyn::File::CreateSymbolicLink(m_link, m_target, false);
    }
    catch (const Zyn::Exception::YError&)
    {
        // Not executed, so not rolled back: what stood there comes back now.
        if (!m_backup.IsEmpty())
        {
            Zyn::File::Rename(m_backup, m_link);
            m_backup = Zyn::YString();
        }
        throw;
    }
    // From here on the link is this rule's own, and roll-back may delete it.
    m_created = true;
    ZYN_LOG(Detail::kLogCritical, Zyn::Log::GetLogPrefix(*this),
            "2 Executing symlink create: " << m_link);
}

void YSymlinkRule::RollbackInternal()
{
    if (m_created)
    {
        struct stat status;
        // Deletes only a link: if something else has taken the path since, this step leaves it
        // alone.
        if (::lstat(m_link.AsUnixPath().c_str(), &status) == 0 && S_ISLNK(status.st_mode))
            Zyn::File::DeleteFile(m_link);
        m_created = false;
    }
    // Comes after the deletion, because the backup returns to the very path the link occupied.
    if (!m_backup.IsEmpty())
    {
        Zyn::File::Rename(m_backup, m_link);
        m_backup = Zyn::YString();
    }
}

void YSymlinkRule::FinalizeInternal()
{
    if (m_backup.IsEmpty())
        return;
    // The new link is already in place, so a backup that cannot be deleted is logged and does not
    // fail the rule.
    try
    {
        Zyn::File::DeleteFile(m_backup);
    }
    catch (const Zyn::Exception::YError& error)
    {
        ZYN_LOG(Detail::kLogCritical, Zyn::Log::GetLogPrefix(*this),
                "Delete of " << m_backup << " failed " << error);
    }
    m_backup = Zyn::YString();
}

} // namespace Pellick
