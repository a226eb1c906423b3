/*
 * Keeps two threads from restoring names of the same hard-linked file at once. A key computed from
 * all the file's names is held in m_keys for the life of the returned scope, and others with that
 * key wait on m_keyRemoved until it is released or the restore stops.
 */
#include "Corvane/File/YFileRestoreMixinBase.h"

#include <algorithm>
#include <chrono>

#include "Zyn/Crypto/YSha1Hasher.h"
#include "Zyn/Exception/YError.h"
#include "zovIzizod/Core/YFatalError.h"
#include "zovIzizod/File/YMetadataBase.h"

namespace Corvane
{
namespace File
{
namespace
{
const char* const kSource = "Corvane/File/YFileRestoreMixinBase";
}

YFileRestoreMixinBase::YFileRestoreMixinBase(WarningCallback warning)
    : m_warning(std::move(warning))
{
}

YFileRestoreMixinBase::~YFileRestoreMixinBase() = default;

Zyn::YString
YFileRestoreMixinBase::GetHardLinkKey(const Backup::File::YMetadataBase& metadata) const
{
    const unsigned long count = metadata.GetJobPathCount();
    // A single name has nothing to wait for; the empty key tells the caller so.
    if (count < 2)
        return Zyn::YString();
    std::vector<std::string> paths;
    for (unsigned long index = 0; index < count; ++index)
        paths.push_back(GetFilePathFromJobPath(metadata.GetJobPath(index)).AsUnixPath());
    // Sorted so that the key does not depend on the order in which the metadata lists the names.
    std::sort(paths.begin(), paths.end());
    Zyn::Crypto::YSha1Hasher hasher;
    for (const std::string& path : paths)
        hasher.Update(path.data(), path.size());
    return hasher.Finalize().AsHex();
}

Zyn::Util::YScope YFileRestoreMixinBase::WaitIfOtherHardlinksAreBeingRestored(
    const Backup::File::YMetadataBase& metadata)
{
    const std::string key = GetHardLinkKey(metadata);
    if (key.empty())
        return Zyn::Util::YScope(boost::function<void()>([] {}));
    std::unique_lock<std::mutex> lock(m_keysMutex);
    while (m_keys.count(key) != 0)
    {
        const unsigned int stop = GetRestoreStopCode();
        if (stop != 0)
            throw Backup::YFatalError(Zyn::Exception::MakeYError(
                Zyn::Exception::EXCEPTION_TYPE_CCODE, 15, stop, __LINE__, kSource,
                "WaitIfOtherHardlinksAreBeingRestored",
                "Stopped while waiting for another name of a hard-linked file"));
        // The wait is limited to a second so that the stop code is read again even if no key is
        // released.
        m_keyRemoved.wait_for(lock, std::chrono::seconds(1));
    }
    m_keys.insert(key);
    // The scope captures this, so it must not outlive the object.
    return Zyn::Util::YScope(boost::function<void()>([this, key] { ReleaseKey(key); }));
}

bool YFileRestoreMixinBase::IsHardLinkKeyHeld(const Zyn::YString& key) const
{
    std::lock_guard<std::mutex> lock(m_keysMutex);
    return m_keys.count(key) != 0;
}

void YFileRestoreMixinBase::ReleaseKey(const std::string& key)
{
    {
        std::lock_guard<std::mutex> lock(m_keysMutex);
        m_keys.erase(key);
    }
    // Waiters may want different keys, so waking just one could miss the right one.
    m_keyRemoved.notify_all();
}

void YFileRestoreMixinBase::Warn(YWarning::Code code, std::vector<Zyn::YString> params) const
{
    if (m_warning)
        m_warning(code, std::move(params));
}
} // namespace File
} // namespace Corvane
