/*
 * Creates or removes one directory as an install step that can be undone. The constructor parses
 * the command and path and notes whether the directory is there; executing creates at once, while
 * a delete only logs and leaves the removal to finalize. Roll-back works from what the earlier
 * steps left: the list of made directories for a create, the note from parsing for a delete.
 */
#include "Pellick/Rules/YDirectoryRule.h"

#include "Ostrel/Core/TrustedPath.h"
#include "Ostrel/Core/YInstaller.h"
#include "Pellick/Rules/RuleSupport.h"
#include "Zyn/File/CompoundOperations.h"
#include "Zyn/File/Primitives.h"
#include "Zyn/Log/Log.h"
#include "zovIzizod/File/Directory.h"

namespace Pellick
{
namespace
{
const char* const kSource = "Pellick/Rules/YDirectoryRule";
}

YDirectoryRule::YDirectoryRule(Zyn::Install::YInstaller* installer, const Zyn::YString& text)
    : YRule(installer, text)
    , m_targetPath(Zyn::YString())
    , m_existed(false)
{
    ParseRule(m_components);
}

YDirectoryRule::~YDirectoryRule() = default;

void YDirectoryRule::ParseRule(const std::vector<Zyn::YString>& components)
{
    if (components.size() != 2)
        Detail::RaiseComponentCount(components.size(), __LINE__, kSource);
    m_command = components[0];
    m_targetPath = Detail::ExpandedPath(*this, components[1]);
    // Taken at load, not at execution: a directory made only after that counts as absent, so
    // rolling back a delete does not make it again.
    m_existed = Backup::File::DoesDirExist(m_targetPath);
    // Both words become one command, so the methods below need to test for "delete" alone.
    if (m_command == "deferdelete")
        m_command = "delete";
    ZYN_LOG(Detail::kLogCritical, Zyn::Log::GetLogPrefix(*this),
            "Parsed target path " << m_targetPath);
}

Zyn::YString YDirectoryRule::GetDescription() const
{
    if (m_command == "create")
        return "Create " + m_targetPath.AsUnixPath();
    if (m_command == "delete")
        return "Delete " + m_targetPath.AsUnixPath();
    return "Unknown";
}

void YDirectoryRule::ExecuteInternal()
{
    if (m_command == "create")
    {
        ZYN_LOG(Detail::kLogCritical, Zyn::Log::GetLogPrefix(*this),
                "Executing create path: " << m_targetPath);
        // Drops the list of an earlier execution, or the handler below could remove directories
        // that this one did not make.
        m_made.clear();
        Zyn::Install::RequireTrustedPath(m_targetPath, true);
        m_installer->RecordMissingDirectories(m_targetPath);
        try
        {
            // If /a stands, /a/b gets made and /a/b/c fails, m_made holds /a/b and the handler
            // removes it.
            Zyn::File::CreatePath(m_targetPath, true, m_made);
        }
        catch (const Zyn::Exception::YError&)
        {
            // Not executed, so not rolled back: nothing of it may stay.
            Detail::RemoveMadeDirectories(m_made);
            throw;
        }
    }
    else if (m_command == "delete")
    {
        ZYN_LOG(Detail::kLogCritical, Zyn::Log::GetLogPrefix(*this),
                "Delete rule for target " << m_targetPath);
    }
}

void YDirectoryRule::RollbackInternal()
{
    ZYN_LOG(Detail::kLogCritical, Zyn::Log::GetLogPrefix(*this),
            "Rolling back transaction " << m_targetPath << " " << m_targetPath);
    if (m_command == "delete")
    {
        // Before finalize has run the directory normally still stands, and then there is nothing
        // to make.
        if (m_existed && !Backup::File::DoesDirExist(m_targetPath))
            Zyn::File::MakeDir(m_targetPath);
    }
    else if (m_command == "create")
    {
        Detail::RemoveMadeDirectories(m_made);
    }
}

void YDirectoryRule::FinalizeInternal()
{
    if (m_command != "delete")
        return;
    ZYN_LOG(Detail::kLogCritical, Zyn::Log::GetLogPrefix(*this),
            "Finalizing delete of directory " << m_targetPath);
    Zyn::File::DeleteDirectory(m_targetPath, false);
}

} // namespace Pellick
