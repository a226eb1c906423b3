#pragma once

#include <list>

#include <boost/function.hpp>

#include "Corvane/File/IFileManager.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/File/YPath.h"
#include "Zyn/Log/LogPrefix.h"
#include "Zyn/Thread/YMutex.h"

namespace Corvane
{
namespace File
{
// The first pass of a file-system object: checks each explicitly selected
// item and reports one that no longer exists (526), or that was selected as
// a directory and is no longer a directory that can be followed (527), as a
// FILE_ERROR (selected as a file) or ENUM_ERROR (selected as a directory).
// Items that pass give no action. All streams share the one list; errors come
// in selection order, each once.
class YProtectedPathManager : public IFileManager
{
public:
    struct ProtectedPath
    {
        // The item's path as selected.
        Zyn::File::YPath path;
        // The selection's leaf is a directory component.
        bool selectedAsDirectory;
    };
    typedef boost::function<Zyn::File::YPath(Zyn::File::YPath)> PathTransform;

    // Checks nothing and touches no file. An empty cancellation query never
    // answers true.
    YProtectedPathManager(std::list<ProtectedPath> items, PathTransform transform,
                          Zyn::YString logPrefix, boost::function<bool()> isCancelled);
    ~YProtectedPathManager() override;

    Zyn::YString GetLogPrefix() const override { return m_logPrefix; }
    // Examines items until one has an error and returns its action;
    // NO_MORE_FILES ("protectedpath") once none is left. A cancelled job
    // raises the fatal 514 before an item is taken.
    YFileAction NextFile(const Zyn::YString& streamId) override;
    void BackupStreamClosed(const Zyn::YString& streamId) override;
    void Cancel(bool cancel) override;

    // The check of one item: an unset error when it passes.
    Zyn::Exception::YError GetErrorToSend(const ProtectedPath& item) const;

private:
    Zyn::Thread::YMutex m_mutex;
    std::list<ProtectedPath> m_items;
    PathTransform m_transform;
    Zyn::YString m_logPrefix;
    boost::function<bool()> m_isCancelled;
};
} // namespace File
} // namespace Corvane

namespace Zyn
{
namespace Log
{
template <>
inline YString GetLogPostfix<Corvane::File::YProtectedPathManager>(
    const Corvane::File::YProtectedPathManager& pass)
{
    return " " + pass.GetLogPrefix();
}
} // namespace Log
} // namespace Zyn
