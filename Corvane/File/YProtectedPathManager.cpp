/*
 * Works through a list of selected items and turns the ones that fail their check into error
 * actions. NextFile takes items off the front under the mutex until GetErrorToSend finds an error,
 * so concurrent streams each get different items. Once the list is empty, every further call
 * answers NO_MORE_FILES.
 */
#include "Corvane/File/YProtectedPathManager.h"

#include <utility>

#include "Corvane/File/FileLog.h"
#include "Zyn/File/Attributes.h"
#include "Zyn/String/YStream.h"
#include "zovIzizod/File/FileStatus.h"

namespace Corvane
{
namespace File
{
namespace
{
constexpr const char kSourceFile[] = "Corvane/File/YProtectedPathManager";
// The attribute value that GetErrorToSend takes to mean that the item is gone.
constexpr unsigned int kNoAttributes = 0xFFFFFFFFu;
} // namespace

YProtectedPathManager::YProtectedPathManager(std::list<ProtectedPath> items,
                                             PathTransform transform, Zyn::YString logPrefix,
                                             boost::function<bool()> isCancelled)
    : m_items(std::move(items))
    , m_transform(std::move(transform))
    , m_logPrefix(std::move(logPrefix))
    , m_isCancelled(std::move(isCancelled))
{
    if (!m_isCancelled)
        m_isCancelled = [] { return false; };
}

YProtectedPathManager::~YProtectedPathManager() = default;

YFileAction YProtectedPathManager::NextFile(const Zyn::YString& /*streamId*/)
{
    // Held through the attribute lookup as well, so items are checked one at a time and their
    // errors leave in list order.
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    while (!m_items.empty())
    {
        // Tested before the item is popped, so a cancelled call loses nothing from the list.
        if (m_isCancelled())
            throw MakeCancellationError(Zyn::Log::GetLogPrefix(*this),
                                        "Aborting protected path enumeration due to job "
                                        "cancellation.",
                                        __LINE__, kSourceFile, "NextFile");
        const ProtectedPath item = m_items.front();
        m_items.pop_front();
        const Zyn::Exception::YError error = GetErrorToSend(item);
        if (!error.IsErrorSet())
            continue;
        // The kind of action follows how the item was selected, not what is on disk now: a
        // vanished directory still gives an ENUM_ERROR.
        if (item.selectedAsDirectory)
            return YFileAction::EnumError(item.path, error, "protectedpath");
        return YFileAction::FileError(item.path, false, error, "protectedpath");
    }
    return YFileAction::NoMoreFiles("protectedpath");
}

Zyn::Exception::YError YProtectedPathManager::GetErrorToSend(const ProtectedPath& item) const
{
    // Only the lookups use the transformed path; messages and actions name the path as selected.
    const Zyn::File::YPath transformed = m_transform ? m_transform(item.path) : item.path;
    const unsigned int attributes = Zyn::File::GetAttributesNoException(transformed);
    if (attributes == kNoAttributes)
    {
        Zyn::YStream text;
        text << "The selected item no longer exists: " << item.path;
        return Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, kLogCritical,
                                          kErrorSelectedItemNoLongerExists, __LINE__, kSourceFile,
                                          "GetErrorToSend", text);
    }
    const bool followable =
        Backup::File::IsFollowableDirectoryFromZynAttributes(transformed, attributes);
    // One direction only: a directory that became a file is an error, while an item selected as a
    // file passes even if it is a directory now.
    if (!item.selectedAsDirectory || followable)
        return Zyn::Exception::YError();
    Zyn::YStream text;
    text << "The selected item changed from directory to file: " << item.path;
    return Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, kLogCritical,
                                      kErrorSelectedAsDirExistsAsFile, __LINE__, kSourceFile,
                                      "GetErrorToSend", text);
}

// Nothing is kept per stream, so closing one needs no work.
void YProtectedPathManager::BackupStreamClosed(const Zyn::YString& /*streamId*/) {}

// Does nothing; NextFile learns of a cancellation through m_isCancelled.
void YProtectedPathManager::Cancel(bool /*cancel*/) {}
} // namespace File
} // namespace Corvane
