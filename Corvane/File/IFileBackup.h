#pragma once

#include <utility>
#include <vector>

#include "Corvane/Core/YWarning.h"
#include "Corvane/File/ILogPrefix.h"
#include "Corvane/File/YFileAction.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/File/YPath.h"
#include "Zyn/String/YString.h"
#include "Zyn/Time/YDuration.h"
#include "Zyn/Type/YUuid.h"

namespace Corvane
{
namespace File
{
// The object as its backup streams see it. The background tasks of several
// streams call NextFile at once while command threads call the rest; the
// object serialises them with its own locks.
class IFileBackup : public ILogPrefix
{
public:
    ~IFileBackup() override = default;
    // The next action for that stream, completed by the object (job path,
    // group id, file status, database id, reader). A closed object raises 1;
    // a cancelled job raises a fatal 514.
    virtual YFileAction NextFile(const Zyn::YString& streamId) = 0;
    // NextFile with the time limit its caller read once for the whole batch
    // (the "nextFileTimeout" setting), rather than once for every file.
    virtual YFileAction NextFileWithin(const Zyn::YString& streamId,
                                       const Zyn::Time::YDuration& /*limit*/)
    {
        return NextFile(streamId);
    }
    // Writes that stream's groups up to and including groupId to disk with
    // the commit id.
    virtual void DatabaseCommit(const Zyn::YString& streamId, unsigned int groupId,
                                const Zyn::Type::YUuid& commitId) = 0;
    // Gives each path's record its appliance id, written at the next commit.
    virtual void
    SetDatabaseIds(const std::vector<std::pair<Zyn::File::YPath, unsigned long long>>& ids) = 0;
    // Record the item as failed and answer whether the work may go on.
    virtual bool IsRecoverableBackupFileError(const Zyn::File::YPath& path,
                                              const Zyn::Exception::YError& error) = 0;
    virtual bool IsRecoverableBackupEnumError(const Zyn::File::YPath& path,
                                              const Zyn::Exception::YError& error) = 0;
    // The collected warnings; the list is empty afterwards.
    virtual std::vector<YWarning> GetAndClearBackupWarnings() = 0;
    // Waits at most limit for the object's next progress: an action other
    // than FLUSH_REPLY and TIMEOUT handed to any of its streams, a pass
    // change, a commit or a closed stream. Cancelling the object or its job
    // ends the wait at once. True when progress (or cancellation) ended it,
    // false when the limit passed. A stream that was told FLUSH_REPLY waits
    // here instead of sleeping, so it asks again as soon as there can be
    // something for it.
    virtual bool WaitForProgress(const Zyn::Time::YDuration& limit) = 0;
};
} // namespace File
} // namespace Corvane
