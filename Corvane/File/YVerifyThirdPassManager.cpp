/*
 * A file manager that reads no files: it answers a stream's first NextFile with an exclude action
 * for the marker path and later ones with no-more-files.
 */
#include "Corvane/File/YVerifyThirdPassManager.h"

namespace Corvane
{
namespace File
{
const char YVerifyThirdPassManager::kMarkerPath[] =
    "\\\\?\\Volume{00000000-0000-0000-0000-000000000000}"
    "\\DoneWithRealThirdPass_NowRunning2ndPassToVerify";

YVerifyThirdPassManager::~YVerifyThirdPassManager() = default;

YFileAction YVerifyThirdPassManager::NextFile(const Zyn::YString& streamId)
{
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    // insert reports false for an id already present, so the check and the record are one step
    // under the lock.
    if (!m_servedStreams.insert(streamId).second)
        return YFileAction::NoMoreFiles("verify3rdpass");
    return YFileAction::Exclude(Zyn::File::YPath(Zyn::YString(kMarkerPath)), false,
                                "verify3rdpass");
}

void YVerifyThirdPassManager::BackupStreamClosed(const Zyn::YString& /*streamId*/) {}

void YVerifyThirdPassManager::Cancel(bool /*cancel*/) {}
} // namespace File
} // namespace Corvane
