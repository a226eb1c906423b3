/*
 * Builds, moves, swaps and prints the value that tells the backup stream what to do next: handle a
 * path, report an error, or act on a signal such as the end of the files. The factories go through
 * one constructor, which leaves the group ids at 0, the file status unknown, and the job path,
 * piece reader and walk entry at their defaults. What a factory does not take as an argument has
 * to be set on the action afterwards. Printing relies on the type to decide which of the fields
 * mean something.
 */
#include "Corvane/File/YFileAction.h"

#include <utility>

#include "zovIzizod/File/DirectoryWalk.h"

namespace Corvane
{
namespace File
{
namespace
{
constexpr unsigned int kLogCritical = 510;

// Indexed by the numeric ActionType, so the order here has to follow the enumerators: value 4
// gives "INCLUDE". A new type needs its name at the matching position, or the later names shift.
const char* const kTypeNames[] = {"EMPTY",      "NO_MORE_FILES", "FLUSH_REPLY", "COMMIT_REQUIRED",
                                  "INCLUDE",    "EXCLUDE",       "REMOVE",      "FILE_ERROR",
                                  "ENUM_ERROR", "TIMEOUT"};
// Taken from the table itself, so the range check in ActionToString follows when a name is added.
// Ten names make 0 to 9 the accepted values.
constexpr unsigned int kTypeCount = sizeof kTypeNames / sizeof kTypeNames[0];
} // namespace

YFileAction::YFileAction()
    : m_type(EMPTY)
    , m_path(Zyn::YString())
    , m_isDirectory(false)
    , m_databaseId(0)
    , m_groupIdForRemove(0)
    , m_groupId(0)
    , m_fileStatus(FILE_STATUS_UNKNOWN)
{
}

// The error is copied while the path and source tag are moved in. Both group ids start at 0, which
// the stream operator treats as "no group" when it chooses a group for removal.
YFileAction::YFileAction(ActionType type, Zyn::File::YPath path, bool isDirectory,
                         unsigned long long databaseId, Zyn::YString sourceTag,
                         Zyn::Exception::YError error)
    : m_type(type)
    , m_path(std::move(path))
    , m_isDirectory(isDirectory)
    , m_databaseId(databaseId)
    , m_groupIdForRemove(0)
    , m_groupId(0)
    , m_fileStatus(FILE_STATUS_UNKNOWN)
    , m_sourceTag(std::move(sourceTag))
    , m_error(error)
{
}

// Plain values and the error are copied, so the source keeps its type and ids and does not turn
// into EMPTY; code must not take a moved-from action for an empty one. A new member has to be
// added here and in Swap, or it is silently lost.
YFileAction::YFileAction(YFileAction&& other)
    : m_type(other.m_type)
    , m_path(std::move(other.m_path))
    , m_isDirectory(other.m_isDirectory)
    , m_jobPath(std::move(other.m_jobPath))
    , m_databaseId(other.m_databaseId)
    , m_groupIdForRemove(other.m_groupIdForRemove)
    , m_groupId(other.m_groupId)
    , m_fileStatus(other.m_fileStatus)
    , m_sourceTag(std::move(other.m_sourceTag))
    , m_error(other.m_error)
    , m_pieceReader(std::move(other.m_pieceReader))
    , m_walkEntry(std::move(other.m_walkEntry))
{
}

YFileAction::~YFileAction() = default;

// The signals without a file carry an empty path, database id 0 and a default error; the source
// tag is what tells where they came from.
YFileAction YFileAction::NoMoreFiles(Zyn::YString sourceTag)
{
    return YFileAction(NO_MORE_FILES, Zyn::File::YPath(Zyn::YString()), false, 0,
                       std::move(sourceTag), Zyn::Exception::YError());
}

YFileAction YFileAction::FlushReply(Zyn::YString sourceTag)
{
    return YFileAction(FLUSH_REPLY, Zyn::File::YPath(Zyn::YString()), false, 0,
                       std::move(sourceTag), Zyn::Exception::YError());
}

YFileAction YFileAction::CommitRequired(Zyn::YString sourceTag)
{
    return YFileAction(COMMIT_REQUIRED, Zyn::File::YPath(Zyn::YString()), false, 0,
                       std::move(sourceTag), Zyn::Exception::YError());
}

YFileAction YFileAction::Timeout(Zyn::YString sourceTag)
{
    return YFileAction(TIMEOUT, Zyn::File::YPath(Zyn::YString()), false, 0, std::move(sourceTag),
                       Zyn::Exception::YError());
}

// The result has no piece reader, group id or known file status yet.
YFileAction YFileAction::Include(Zyn::File::YPath path, bool isDirectory, Zyn::YString sourceTag)
{
    return YFileAction(INCLUDE, std::move(path), isDirectory, 0, std::move(sourceTag),
                       Zyn::Exception::YError());
}

YFileAction YFileAction::Exclude(Zyn::File::YPath path, bool isDirectory, Zyn::YString sourceTag)
{
    return YFileAction(EXCLUDE, std::move(path), isDirectory, 0, std::move(sourceTag),
                       Zyn::Exception::YError());
}

// The one factory that takes a database id; the others pass 0.
YFileAction YFileAction::Remove(Zyn::File::YPath path, bool isDirectory,
                                unsigned long long databaseId, Zyn::YString sourceTag)
{
    return YFileAction(REMOVE, std::move(path), isDirectory, databaseId, std::move(sourceTag),
                       Zyn::Exception::YError());
}

YFileAction YFileAction::FileError(Zyn::File::YPath path, bool isDirectory,
                                   Zyn::Exception::YError error, Zyn::YString sourceTag)
{
    return YFileAction(FILE_ERROR, std::move(path), isDirectory, 0, std::move(sourceTag), error);
}

YFileAction YFileAction::EnumError(Zyn::File::YPath path, Zyn::Exception::YError error,
                                   Zyn::YString sourceTag)
{
    // The directory flag is fixed to true, since what failed is the listing of a directory.
    return YFileAction(ENUM_ERROR, std::move(path), true, 0, std::move(sourceTag), error);
}

// Differs from the other overload in that the directory flag is derived from the job path instead
// of passed in. With an empty job path the flag stays false and no leaf is asked for.
YFileAction YFileAction::FileError(Zyn::File::YPath path, Backup::YJobPath jobPath,
                                   Zyn::Exception::YError error, Zyn::YString sourceTag)
{
    YFileAction action(FILE_ERROR, std::move(path), false, 0, std::move(sourceTag), error);
    if (!jobPath.IsEmpty())
    {
        // Read the leaf before the next line moves the job path away.
        action.m_isDirectory = jobPath.GetLeaf().m_classId == Backup::YJobPath::CLASS_DIRECTORY;
        action.m_jobPath = std::move(jobPath);
    }
    return action;
}

Zyn::YString YFileAction::ActionToString(ActionType type)
{
    // As an unsigned number a negative value becomes very large, so one comparison rejects both
    // ends: 9 gives "TIMEOUT", while 10 and -1 raise the error.
    const unsigned int value = static_cast<unsigned int>(type);
    if (value >= kTypeCount)
    {
        Zyn::YStream text;
        text << "Invalid ActionType: " << value;
        throw Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, kLogCritical,
                                         Zyn::ZYNERR_INVALID_PARAM, __LINE__,
                                         "Corvane/File/YFileAction", "ActionToString", text);
    }
    return kTypeNames[value];
}

// Exchanges the whole state member by member, including the piece reader and walk entry, so
// swapping with a default action leaves this one EMPTY and hands its contents to the other.
void YFileAction::Swap(YFileAction& other)
{
    using std::swap;
    swap(m_type, other.m_type);
    swap(m_path, other.m_path);
    swap(m_isDirectory, other.m_isDirectory);
    swap(m_jobPath, other.m_jobPath);
    swap(m_databaseId, other.m_databaseId);
    swap(m_groupIdForRemove, other.m_groupIdForRemove);
    swap(m_groupId, other.m_groupId);
    swap(m_fileStatus, other.m_fileStatus);
    swap(m_sourceTag, other.m_sourceTag);
    swap(m_error, other.m_error);
    swap(m_pieceReader, other.m_pieceReader);
    swap(m_walkEntry, other.m_walkEntry);
}

Zyn::YStream& operator<<(Zyn::YStream& stream, const YFileAction& action)
{
    // There is no default case: a value outside the enumerators falls through to the last return.
    // ActionToString is called just for types listed here, so its range error is not raised while
    // logging.
    switch (action.m_type)
    {
    case YFileAction::EMPTY:
        return stream << "FileAction(EMPTY)";
    case YFileAction::NO_MORE_FILES:
    case YFileAction::FLUSH_REPLY:
    case YFileAction::COMMIT_REQUIRED:
    case YFileAction::TIMEOUT:
        return stream << "FileAction(" << YFileAction::ActionToString(action.m_type)
                      << ", source: " << action.GetSourceTag() << ")";
    case YFileAction::INCLUDE:
    {
        stream << "FileAction(INCLUDE, groupId: " << action.m_groupId;
        // The group for removal falls back to the action's own group. With m_groupId 7 and
        // m_groupIdForRemove 0 it prints 7, with 5 set it prints 5, and when both are 0 the part
        // is left out.
        const unsigned int forRemove =
            action.m_groupIdForRemove != 0 ? action.m_groupIdForRemove : action.m_groupId;
        if (forRemove != 0)
            stream << ", groupIdForRemove: " << forRemove;
        return stream << ", source: " << action.GetSourceTag() << ", path: " << action.m_path
                      << ", fileStatus " << action.m_fileStatus << ", dbId: " << action.m_databaseId
                      << ", isDir: " << (action.m_isDirectory ? 1 : 0) << ")";
    }
    case YFileAction::EXCLUDE:
        return stream << "FileAction(EXCLUDE, groupId: " << action.m_groupId
                      << ", source: " << action.GetSourceTag() << ", path: " << action.m_path
                      << ")";
    case YFileAction::REMOVE:
        return stream << "FileAction(REMOVE, groupId: " << action.m_groupId
                      << ", source: " << action.GetSourceTag() << ", path: " << action.m_path
                      << ", dbId: " << action.m_databaseId << ")";
    case YFileAction::FILE_ERROR:
    case YFileAction::ENUM_ERROR:
        return stream << "FileAction(" << YFileAction::ActionToString(action.m_type)
                      << ", groupId: " << action.m_groupId << ", source: " << action.GetSourceTag()
                      << ", path: " << action.m_path << ", error = " << action.m_error << ")";
    }
    // A damaged type still yields readable text instead of an exception.
    return stream << "<<Invalid FileAction>>";
}
} // namespace File
} // namespace Corvane
