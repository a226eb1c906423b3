#pragma once

#include "Corvane/File/ILogPrefix.h"
#include "Corvane/File/YFileAction.h"
#include "Zyn/String/YString.h"

namespace Corvane
{
namespace File
{
// One backup pass of an object: decides, item by item, what each of the
// object's backup streams receives. The streams' background tasks call
// NextFile at the same time; a pass serialises them itself.
class IFileManager : public ILogPrefix
{
public:
    ~IFileManager() override = default;
    // The pass's next action for that stream; NO_MORE_FILES (with the pass's
    // tag) once the pass is over for it, and on every later call.
    virtual YFileAction NextFile(const Zyn::YString& streamId) = 0;
    // The object closed that backup stream.
    virtual void BackupStreamClosed(const Zyn::YString& streamId) = 0;
    // The object is cancelled or deinitialised and drops the pass.
    virtual void Cancel(bool cancel) = 0;
};
} // namespace File
} // namespace Corvane
