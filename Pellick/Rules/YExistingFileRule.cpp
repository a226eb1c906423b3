/*
 * Moves one existing item to a new place and can move it back. The constructor accepts only the
 * "move" command, with exactly three components. Executing skips the move, without failing, when
 * the source is missing or the destination is taken. m_moved links the steps: it is set once the
 * move has succeeded, and roll-back acts only when it is set.
 */
#include "Pellick/Rules/YExistingFileRule.h"

#include <sys/stat.h>

#include "Ostrel/Core/TrustedPath.h"
#include "Ostrel/Core/YInstaller.h"
#include "Ostrel/Core/YJournal.h"

#include "Pellick/Rules/RuleSupport.h"
#include "Zyn/File/Attributes.h"
#include "Zyn/File/CompoundOperations.h"
#include "Zyn/File/Primitives.h"
#include "Zyn/Log/Log.h"

namespace Pellick
{
namespace
{
const char* const kSource = "Pellick/Rules/YExistingFileRule";
}

YExistingFileRule::YExistingFileRule(Zyn::Install::YInstaller* installer, const Zyn::YString& text)
    : YRule(installer, text)
    , m_source(Zyn::YString())
    , m_destination(Zyn::YString())
    , m_moved(false)
{
    ParseRule(m_components);
}

YExistingFileRule::~YExistingFileRule() = default;

void YExistingFileRule::ParseRule(const std::vector<Zyn::YString>& components)
{
    if (components.size() != 3)
        Detail::RaiseComponentCount(components.size(), __LINE__, kSource);
    m_command = components[0];
    m_source = Detail::ExpandedPath(*this, components[1]);
    m_destination = Detail::ExpandedPath(*this, components[2]);
    ZYN_LOG(Detail::kLogCritical, Zyn::Log::GetLogPrefix(*this),
            "Parsed YExistingFileRule " << m_command << ", " << m_source << ", " << m_destination);
    // The raise does not return, so no rule with another command gets past its constructor.
    if (m_command != "move")
        Zyn::Install::Detail::RaiseCode(
            Zyn::ZYNERR_INVALID_COMMAND, Detail::kLogZynExc, __LINE__, kSource, "ParseRule",
            "YExistingFileRule currently  only supports move command not " + m_command);
}

Zyn::YString YExistingFileRule::GetDescription() const
{
    if (m_command == "move")
        return "Existing file: Move " + m_source.AsUnixPath() + " to " + m_destination.AsUnixPath();
    return "Unknown";
}

void YExistingFileRule::ExecuteInternal()
{
    // Cleared before the early returns below, so that a skipped move leaves roll-back nothing to
    // do, even if an earlier execution had moved the item.
    m_moved = false;
    if (m_command != "move")
        return;
    Zyn::Install::RequireTrustedPath(m_source, false);
    Zyn::Install::RequireTrustedPath(m_destination, false);
    if (!Zyn::File::DoesFileExist(m_source))
    {
        ZYN_LOG(Detail::kLogCritical, Zyn::Log::GetLogPrefix(*this),
                "Not moving " << m_source << " does not exist");
        return;
    }
    if (Zyn::File::DoesFileExist(m_destination))
    {
        ZYN_LOG(Detail::kLogCritical, Zyn::Log::GetLogPrefix(*this),
                "Not moving " << m_source << " because destination " << m_destination << " exists");
        return;
    }
    ZYN_LOG(Detail::kLogCritical, Zyn::Log::GetLogPrefix(*this),
            "Moving " << m_source << " to " << m_destination);
    // Recorded before the move: a run cut short between the two leaves a record without a move,
    // not a move that no record tells of. With no journal the move goes ahead unrecorded.
    if (Zyn::Install::YJournal* journal = m_installer->GetRunJournal())
        journal->RecordMoved(m_source, m_destination);
    // Move gets a copy, so m_destination keeps the path that roll-back needs whatever happens to
    // the argument.
    Zyn::File::YPath destination(m_destination);
    Zyn::File::Move(m_source, destination, false, true);
    // Not reached when Move throws, so roll-back then leaves both paths alone.
    m_moved = true;
}

void YExistingFileRule::RollbackInternal()
{
    if (m_command != "move" || !m_moved)
        return;
    ZYN_LOG(Detail::kLogCritical, Zyn::Log::GetLogPrefix(*this),
            "Rollback: Moving " << m_destination << " back to " << m_source);
    // The item was moved away: whatever stands at the source now, the run
    // put there, and it must give way for the item to come back.
    struct stat status;
    // lstat does not follow links, so a dangling link at the source is found too and cleared out
    // of the way.
    if (::lstat(m_source.AsUnixPath().c_str(), &status) == 0)
    {
        ZYN_LOG(Detail::kLogCritical, Zyn::Log::GetLogPrefix(*this),
                "Rollback: Removing " << m_source << " made since the move");
        // A link to a directory is not S_ISDIR under lstat: the link itself is deleted, and the
        // recursive delete does not enter its target.
        if (S_ISDIR(status.st_mode))
            Zyn::File::DeleteRecursive(m_source);
        else
            Zyn::File::DeleteFile(m_source);
    }
    Zyn::File::YPath source(m_source);
    Zyn::File::Move(m_destination, source, false, true);
    // Makes a second roll-back return at the guard; otherwise it would delete the item just put
    // back at the source.
    m_moved = false;
}

void YExistingFileRule::FinalizeInternal() {}

} // namespace Pellick
