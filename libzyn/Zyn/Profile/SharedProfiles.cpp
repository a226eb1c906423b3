/*
 * Caches one profile per path for the whole process and opens profiles on demand. Open and
 * OpenSystem both go through OpenShared, which looks in the cache, reads the file without taking
 * the lock, and looks again before storing. Arguments and timeout matter only when a new profile
 * is read. The cache and the system file name are shared state under the profile lock.
 */
#include "Zyn/Profile/SharedProfiles.h"

#include <map>

#include "Zyn/Environment/CommandLine.h"
#include "Zyn/File/PathMap.h"
#include "Zyn/Profile/ProfileLock.h"
#include "Zyn/Profile/YConfig.h"

namespace Zyn
{
namespace Profile
{

namespace
{
constexpr unsigned long long kSharedTimeoutSeconds = 10;

struct SharedState
{
    YString m_systemName{"config.ini"};
    // Guarded by the profile lock.
    std::map<File::YPath, boost::shared_ptr<YProfile>> m_profiles;
};

SharedState& State()
{
    // Never deleted, so it can still be used while static objects are being destroyed.
    static SharedState* const s_state = new SharedState();
    return *s_state;
}

Time::YDuration SharedTimeout()
{
    return Time::YDuration(Time::PRECISION_SECOND, kSharedTimeoutSeconds);
}

// The caller must hold the profile lock. An entry with an empty path counts as released and is not
// returned.
boost::shared_ptr<YProfile> FindLive(const File::YPath& path)
{
    const auto found = State().m_profiles.find(path);
    if (found != State().m_profiles.end() && !found->second->GetPath().IsEmpty())
        return found->second;
    return boost::shared_ptr<YProfile>();
}
} // namespace

boost::shared_ptr<YProfile>
OpenShared(const File::YPath& path, const std::vector<YString>& arguments, Time::YDuration timeout)
{
    {
        Thread::YMutex::YLock lock = Lock();
        if (boost::shared_ptr<YProfile> cached = FindLive(path))
            return cached;
    }
    boost::shared_ptr<YProfile> profile(new YProfile(path, arguments, timeout));
    Thread::YMutex::YLock lock = Lock();
    if (boost::shared_ptr<YProfile> cached = FindLive(path))
        return cached;
    // This also replaces a released entry that FindLive passed over.
    State().m_profiles[path] = profile;
    return profile;
}

boost::shared_ptr<YProfile> Open(const File::YPath& path)
{
    return OpenShared(path, std::vector<YString>(), SharedTimeout());
}

boost::shared_ptr<YProfile> OpenSystem()
{
    const File::YPath file = File::GetPathMap(6) + GetSystemProfileName();
    return OpenShared(file, Environment::GetCommandlineArgs(), SharedTimeout());
}

void ClearShared()
{
    // The registry lock comes before the profile lock.
    Thread::YMutex::YLock registry = RegistryLock();
    Thread::YMutex::YLock lock = Lock();
    State().m_profiles.clear();
    // The registry lock held above keeps these pointers valid, since a configuration being
    // destroyed must take it to deregister.
    for (YConfig* config : GetConfigs())
        config->ClearChangeSignal();
}

YString GetSystemProfileName()
{
    Thread::YMutex::YLock lock = Lock();
    return State().m_systemName;
}

void SetSystemProfileName(YString name)
{
    Thread::YMutex::YLock lock = Lock();
    State().m_systemName = std::move(name);
}

} // namespace Profile
} // namespace Zyn
