#pragma once

#include <set>

#include "Corvane/File/IFileManager.h"
#include "Zyn/Thread/YMutex.h"

namespace Corvane
{
namespace File
{
// A debugging pass: hands each stream one EXCLUDE of a fixed marker path,
// then NO_MORE_FILES ("verify3rdpass"). It marks where the remove pass ended
// and the second pass runs again to verify it.
class YVerifyThirdPassManager : public IFileManager
{
public:
    // The marker's text (96 characters).
    static const char kMarkerPath[];

    YVerifyThirdPassManager() = default;
    ~YVerifyThirdPassManager() override;

    YFileAction NextFile(const Zyn::YString& streamId) override;
    void BackupStreamClosed(const Zyn::YString& streamId) override;
    void Cancel(bool cancel) override;

private:
    Zyn::Thread::YMutex m_mutex;
    // The streams that have had the marker; only grows.
    std::set<Zyn::YString> m_servedStreams;
};
} // namespace File
} // namespace Corvane
