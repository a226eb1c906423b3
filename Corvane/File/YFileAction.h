#pragma once

#include <memory>

#include "Corvane/File/FileStatus.h"
#include "Corvane/Pieces/IPieceReader.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/File/YPath.h"
#include "Zyn/String/YStream.h"
#include "Zyn/String/YString.h"
#include "zovIzizod/Core/YJobPath.h"

namespace Backup
{
namespace File
{
struct YWalkEntry;
} // namespace File
} // namespace Backup

namespace Corvane
{
namespace File
{
// One decision about one item of a backup, handed from a pass through the
// object (which completes it: job path, group ids, file status, database id,
// piece reader) to a backup stream's worker and its piece manager. Movable,
// never copied: it owns the reader of an included file, and destroying or
// replacing it closes that file. One thread owns an action at a time.
class YFileAction
{
public:
    enum ActionType : unsigned int
    {
        EMPTY = 0,
        NO_MORE_FILES = 1,   // the stream's actions of this object are over
        FLUSH_REPLY = 2,     // nothing now: end the reply and ask again later
        COMMIT_REQUIRED = 3, // the pass is over for the stream but its groups are uncommitted
        INCLUDE = 4,         // back up the item's metadata and content
        EXCLUDE = 5,         // the item is excluded
        REMOVE = 6,          // the item, known to the database, is gone
        FILE_ERROR = 7,      // the item could not be read
        ENUM_ERROR = 8,      // the directory could not be enumerated
        TIMEOUT = 9          // nothing within the object's time limit: end the reply
    };

    // EMPTY.
    YFileAction();
    YFileAction(ActionType type, Zyn::File::YPath path, bool isDirectory,
                unsigned long long databaseId, Zyn::YString sourceTag,
                Zyn::Exception::YError error);
    // Moves every member; the source is left without a reader.
    YFileAction(YFileAction&& other);
    YFileAction(const YFileAction&) = delete;
    YFileAction& operator=(const YFileAction&) = delete;
    YFileAction& operator=(YFileAction&&) = delete;
    ~YFileAction();

    static YFileAction NoMoreFiles(Zyn::YString sourceTag);
    static YFileAction FlushReply(Zyn::YString sourceTag);
    static YFileAction CommitRequired(Zyn::YString sourceTag);
    static YFileAction Timeout(Zyn::YString sourceTag);
    static YFileAction Include(Zyn::File::YPath path, bool isDirectory, Zyn::YString sourceTag);
    static YFileAction Exclude(Zyn::File::YPath path, bool isDirectory, Zyn::YString sourceTag);
    static YFileAction Remove(Zyn::File::YPath path, bool isDirectory,
                              unsigned long long databaseId, Zyn::YString sourceTag);
    static YFileAction FileError(Zyn::File::YPath path, bool isDirectory,
                                 Zyn::Exception::YError error, Zyn::YString sourceTag);
    // Always a directory action.
    static YFileAction EnumError(Zyn::File::YPath path, Zyn::Exception::YError error,
                                 Zyn::YString sourceTag);
    // A job path with components becomes the action's; the action is a
    // directory exactly when its leaf is a directory component (class 0x602).
    // An empty job path leaves the action's empty and makes a file action.
    static YFileAction FileError(Zyn::File::YPath path, Backup::YJobPath jobPath,
                                 Zyn::Exception::YError error, Zyn::YString sourceTag);

    // The name of a type ("EMPTY" ... "TIMEOUT"); another value raises 58
    // "Invalid ActionType: " and the value.
    static Zyn::YString ActionToString(ActionType type);

    // Exchanges every member, the reader included. Code that replaces an
    // action's content swaps a new action in.
    void Swap(YFileAction& other);

    ActionType GetType() const { return m_type; }
    Zyn::YString GetSourceTag() const { return m_sourceTag; }

    ActionType m_type;
    // Empty for EMPTY, NO_MORE_FILES, FLUSH_REPLY, COMMIT_REQUIRED and TIMEOUT.
    Zyn::File::YPath m_path;
    bool m_isDirectory;
    // Empty until the object fills it.
    Backup::YJobPath m_jobPath;
    // The appliance's id of the item as the agent database records it; 0 unknown.
    unsigned long long m_databaseId;
    // 0, or the group under which the old entry of an item that changed
    // between file and directory is removed.
    unsigned int m_groupIdForRemove;
    // 0 until the object numbers the action.
    unsigned int m_groupId;
    FILE_STATUS m_fileStatus;
    Zyn::YString m_sourceTag;
    // Set for FILE_ERROR and ENUM_ERROR.
    Zyn::Exception::YError m_error;
    // The reader of an included file; null otherwise.
    std::unique_ptr<Pieces::IPieceReader> m_pieceReader;
    // The walk's entry of an item a file-system walk found (null otherwise):
    // the item is opened through its directory's descriptor, never by path.
    std::shared_ptr<const Backup::File::YWalkEntry> m_walkEntry;
};

// "FileAction(" the type and its fields ")"; "<<Invalid FileAction>>" for an
// unknown type. An INCLUDE whose file status is invalid raises as the status
// text does.
Zyn::YStream& operator<<(Zyn::YStream& stream, const YFileAction& action);
} // namespace File
} // namespace Corvane
