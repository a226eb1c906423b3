/*
 * Gives each configuration object defaults over one section of the shared system profile, and lets
 * one setting drive others through policies. A write passes from PutConfig through the policy and
 * the default's type check to the profile file, then to listeners through the object's change
 * signal and on to ConfigChangedSignal. A process-wide registry finds objects by section name and
 * tells the others when one gains a default. Where both locks are needed, the registry lock is
 * taken before the profile lock, and methods that use the profile call GetProfile before taking
 * the profile lock.
 */
#include "Zyn/Profile/YConfig.h"

#include <set>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/File/FileError.h"
#include "Zyn/Profile/ProfileLock.h"
#include "Zyn/Profile/SharedProfiles.h"
#include "Zyn/Util/YMacroManager.h"

namespace Zyn
{
namespace Profile
{

Signal::YSignal<void(const YString&, const YString&, const YString&)> ConfigChangedSignal;

namespace
{

[[noreturn]] void RaiseNotFound(const char* function, unsigned int line, unsigned int mask,
                                const YString& text)
{
    File::Detail::RaiseCode(ZYNERR_NOT_FOUND, mask,
                            File::Detail::ErrorSite{"libzyn/Zyn/Profile/YConfig", function, line},
                            text);
}

struct Registry
{
    Thread::YMutex m_lock;
    // A multimap, because several configurations may use one section name. The pointers are not
    // owned; DeRegisterConfig removes them before the object is gone.
    std::multimap<YString, YConfig*> m_configs;
    std::set<boost::shared_ptr<Signal::YConnection>, Signal::ConnectionComparator> m_connections;
};

Registry& GetRegistry()
{
    // Never deleted, so a configuration destroyed during static destruction can still deregister.
    static Registry* const s_registry = new Registry();
    return *s_registry;
}

} // namespace

// YPolicy

std::vector<YString> YConfig::YPolicy::GetKeys() const
{
    std::vector<YString> keys;
    for (const auto& policy : m_policies)
        keys.push_back(policy.first);
    return keys;
}

std::vector<YString> YConfig::YPolicy::GetSectionsForPolicy(const YString& policy) const
{
    const auto found = m_policies.find(policy);
    if (found == m_policies.end())
        RaiseNotFound("GetSectionsForPolicy", __LINE__, File::Detail::kLogCritical,
                      "Policy " + policy + " not found");
    std::vector<YString> sections;
    for (const auto& section : found->second)
        sections.push_back(section.first);
    return sections;
}

YConfig::YPolicy::Settings YConfig::YPolicy::GetConfigsForSection(const YString& policy,
                                                                  const YString& section) const
{
    const auto found = m_policies.find(policy);
    if (found == m_policies.end())
        RaiseNotFound("GetConfigsForSection", __LINE__, File::Detail::kLogCritical,
                      "Policy " + policy + " not found");
    const auto settings = found->second.find(section);
    if (settings == found->second.end())
        RaiseNotFound("GetConfigsForSection", __LINE__, File::Detail::kLogCritical,
                      "Section " + section + " not found in policy " + policy);
    return settings->second;
}

// Unlike the two getters above, an unknown policy, section or key gives false instead of an error.
// The value argument is written only when the result is true.
bool YConfig::YPolicy::IsAffectedByConfig(const YString& policy, const YString& section,
                                          const YString& key, YString& value) const
{
    const auto found = m_policies.find(policy);
    if (found == m_policies.end())
        return false;
    const auto settings = found->second.find(section);
    if (settings == found->second.end())
        return false;
    const auto setting = settings->second.find(key);
    if (setting == settings->second.end())
        return false;
    value = setting->second;
    return true;
}

// YConfig

YConfig::YConfig(YString sectionName)
    : m_defaultMarker("{default}")
    , m_sectionName(std::move(sectionName))
{
    // Connects the value cache to the system profile before other threads can reach the object
    // through the registry.
    GetProfile();
    RegisterConfig(this);
}

YConfig::~YConfig()
{
    try
    {
        ClearChangeSignal();
    }
    catch (const std::exception&)
    {
        // The connection is dropped with the member below in any case.
    }
    // Runs while the signals are still alive, because DeRegisterConfig finds this object's
    // connections by the addresses of its signals.
    DeRegisterConfig(this);
}

YString YConfig::GetDefaultSectionName() const
{
    Thread::YMutex::YLock lock = Lock();
    return m_sectionName;
}

void YConfig::ResetConfigDefaults()
{
    const boost::shared_ptr<YProfile> profile = GetProfile();
    Thread::YMutex::YLock lock = Lock();
    // Only keys that have a default here are removed; other keys of the section stay. The single
    // Commit after the loop writes the file once.
    for (const auto& entry : m_defaults)
        profile->DeleteKey(m_sectionName, entry.first);
    profile->Commit();
    m_valueCache.clear();
}

void YConfig::LoadConfigDefaults() {}

void YConfig::ConfigChanged(const YString& key, const YString& value)
{
    // Listeners run with neither lock held: one may wait for another thread
    // that changes a configuration. The levels come back in lock order.
    Thread::YMutex::YLock registry = RegistryLock();
    Thread::YMutex::YLock lock = Lock();
    // Rewind also gives up the levels held by callers such as PutConfig, which comes here with
    // both locks taken. Anything those locks guard may have changed by the time this returns, so
    // the policy code works on copies of its tables.
    lock.Rewind();
    registry.Rewind();
    try
    {
        m_changeSignal(key, value);
    }
    catch (...)
    {
        registry.FastForward();
        lock.FastForward();
        throw;
    }
    registry.FastForward();
    lock.FastForward();
}

boost::shared_ptr<YProfile> YConfig::GetProfile() const
{
    const boost::shared_ptr<YProfile> profile = OpenSystem();
    Thread::YMutex::YLock lock = Lock();
    // A connection is reused only while it is live and belongs to the current system profile's
    // signal. After SetSystemProfileName, for instance, OpenSystem can return another object; the
    // signal addresses then differ and a new connection replaces the old one.
    if (m_profileConnection && m_profileConnection->IsConnected() &&
        m_profileConnection->GetSignal() == &profile->m_changeSignal)
        return profile;
    // The lambda holds a reference to this object's cache, so the connection must not outlive the
    // object. The destructor drops it through ClearChangeSignal.
    auto& cache = m_valueCache;
    m_profileConnection =
        profile->m_changeSignal.Connect([&cache](const YString&, const YString&, const YString&) {
            Thread::YMutex::YLock held = Lock();
            cache.clear();
        });
    return profile;
}

void YConfig::ClearChangeSignal()
{
    Thread::YMutex::YLock lock = Lock();
    m_profileConnection.reset();
}

template <>
YString YConfig::GetConfig<YString>(const YString& key) const
{
    // Fetched before the lock, because OpenSystem may wait for a locked file and other profile
    // users should go on meanwhile.
    const boost::shared_ptr<YProfile> profile = GetProfile();
    Thread::YMutex::YLock lock = Lock();
    const auto cached = m_valueCache.find(key);
    if (cached != m_valueCache.end())
        return Util::ExpandMacros(cached->second->GetText());
    if (profile->IsSet(m_sectionName, key))
    {
        try
        {
            return profile->GetKeyValue(m_sectionName, key);
        }
        catch (const Exception::YError&)
        {
            // A value that cannot be read falls back to the default; the
            // setting stays in the file for a later read.
        }
    }
    // Reached when the key is unset or unreadable. A key without a default is an error, not an
    // empty text.
    const auto found = m_defaults.find(key);
    if (found == m_defaults.end())
        RaiseNotFound("GetConfig", __LINE__, File::Detail::kLogCritical,
                      "Config has no default value for key " + key);
    return found->second.first->GetText();
}

bool YConfig::IsConfigSet(const YString& key) const
{
    const boost::shared_ptr<YProfile> profile = GetProfile();
    return profile->IsSet(GetDefaultSectionName(), key);
}

template <>
void YConfig::PutConfig<YString>(const YString& key, YString value)
{
    Thread::YMutex::YLock registry = RegistryLock();
    const boost::shared_ptr<YProfile> profile = GetProfile();
    Thread::YMutex::YLock lock = Lock();
    // Only keys with a registered default can be written; others raise before any setting is
    // changed.
    const auto found = m_defaults.find(key);
    if (found == m_defaults.end())
        RaiseNotFound("PutConfig", __LINE__, File::Detail::kLogCritical,
                      "Key " + key + " not found in config");
    // Governed settings are written before the key itself. A value missing from the key's policy
    // table raises here, so the key keeps its old value.
    ApplyPolicy(key, value);
    if (value == m_defaultMarker)
    {
        DeleteConfigKey(key);
        return;
    }
    // The default's type checks the text; nothing is written when it raises.
    found->second.first->CheckText(value);
    // False means the key already held this text, so there is neither a file write nor a signal.
    if (!profile->PutKeyValue(m_sectionName, key, value))
        return;
    profile->Commit();
    ConfigChanged(key, value);
}

void YConfig::DeleteConfigKey(const YString& key)
{
    Thread::YMutex::YLock registry = RegistryLock();
    const boost::shared_ptr<YProfile> profile = GetProfile();
    Thread::YMutex::YLock lock = Lock();
    if (profile->IsSet(m_sectionName, key))
    {
        const auto policy = m_policies.find(key);
        if (policy != m_policies.end())
        {
            // Must be read before the key is deleted, because the current value picks which
            // governed settings go back to their defaults.
            const YString current = GetConfig<YString>(key);
            const YPolicy table = policy->second;
            // Writing the marker makes PutConfig delete the governed key rather than store the
            // text.
            for (const YString& section : table.GetSectionsForPolicy(current))
                for (const auto& setting : table.GetConfigsForSection(current, section))
                    Profile::PutConfig<YString>(section, setting.first, m_defaultMarker);
        }
        profile->DeleteKey(m_sectionName, key);
        profile->Commit();
    }
    // Listeners get the default's text, or an empty text for a key without one, even when nothing
    // was deleted.
    const auto found = m_defaults.find(key);
    ConfigChanged(key, found != m_defaults.end() ? found->second.first->GetText() : YString());
}

void YConfig::ApplyPolicy(const YString& key, const YString& policy)
{
    Thread::YMutex::YLock registry = RegistryLock();
    Thread::YMutex::YLock lock = Lock();
    const auto found = m_policies.find(key);
    if (found == m_policies.end())
        return;
    // A copy, because PutConfig below lets go of the locks while listeners run and m_policies may
    // change meanwhile.
    const YPolicy table = found->second;
    for (const YString& section : table.GetSectionsForPolicy(policy))
        for (const auto& setting : table.GetConfigsForSection(policy, section))
        {
            std::vector<YConfig*> configs;
            try
            {
                configs = Profile::GetConfigs(section);
            }
            catch (const Exception::YError&)
            {
                continue; // no configuration of that name
            }
            for (YConfig* config : configs)
                config->PutConfig<YString>(setting.first, setting.second);
        }
}

YConfig::YPolicy YConfig::GetPolicy(const YString& key) const
{
    Thread::YMutex::YLock lock = Lock();
    const auto found = m_policies.find(key);
    if (found == m_policies.end())
        RaiseNotFound("GetPolicy", __LINE__, File::Detail::kLogCritical,
                      "No policy registered by name " + key);
    return found->second;
}

// Lets a policy reach settings whose defaults are added after the policy was chosen. If policy key
// "mode" is now "fast", and "fast" sets key "limit" of section "Net" to "5", then adding a default
// for "limit" in "Net" writes "5" there at once.
void YConfig::NotifyNewDefault(const YString& section, const YString& key)
{
    Thread::YMutex::YLock registry = RegistryLock();
    Thread::YMutex::YLock lock = Lock();
    const std::map<YString, YPolicy> policies = m_policies;
    for (const auto& policy : policies)
    {
        const YString current = GetConfig<YString>(policy.first);
        YString value;
        if (policy.second.IsAffectedByConfig(current, section, key, value))
            Profile::PutConfig<YString>(section, key, value);
    }
}

void YConfig::AddDefault(const YString& key, boost::shared_ptr<String::IString> value,
                         const YString& text)
{
    {
        Thread::YMutex::YLock lock = Lock();
        m_defaults[key] = std::make_pair(std::move(value), text);
    }
    // Sent after the profile lock taken above is released, because the registry's handler takes
    // the registry lock, which has to come first.
    m_newDefaultSignal(key);
}

void YConfig::AddPolicy(const YString& key, const YPolicy& policy)
{
    Thread::YMutex::YLock lock = Lock();
    m_policies[key] = policy;
}

// The registry

Thread::YMutex::YLock RegistryLock()
{
    return GetRegistry().m_lock.Lock();
}

void RegisterConfig(YConfig* config)
{
    Thread::YMutex::YLock lock = RegistryLock();
    Registry& registry = GetRegistry();
    registry.m_configs.emplace(config->GetDefaultSectionName(), config);
    // Both lambdas keep the bare pointer; this holds only because DeRegisterConfig drops the two
    // connections before the object dies.
    registry.m_connections.insert(config->m_newDefaultSignal.Connect([config](const YString& key) {
        Thread::YMutex::YLock held = RegistryLock();
        const YString section = config->GetDefaultSectionName();
        for (const auto& entry : GetRegistry().m_configs)
            if (entry.second != config)
                entry.second->NotifyNewDefault(section, key);
    }));
    registry.m_connections.insert(
        config->m_changeSignal.Connect([config](const YString& key, const YString& value) {
            ConfigChangedSignal(config->GetDefaultSectionName(), key, value);
        }));
}

void DeRegisterConfig(YConfig* config)
{
    Thread::YMutex::YLock lock = RegistryLock();
    Registry& registry = GetRegistry();
    const auto range = registry.m_configs.equal_range(config->GetDefaultSectionName());
    for (auto entry = range.first; entry != range.second;)
        entry = entry->second == config ? registry.m_configs.erase(entry) : std::next(entry);
    // The set is not keyed by configuration, so connections are matched by signal address.
    for (auto connection = registry.m_connections.begin();
         connection != registry.m_connections.end();)
    {
        const void* signal = (*connection)->GetSignal();
        if (signal == &config->m_changeSignal || signal == &config->m_newDefaultSignal)
            connection = registry.m_connections.erase(connection);
        else
            ++connection;
    }
}

std::vector<YConfig*> GetConfigs()
{
    Thread::YMutex::YLock lock = RegistryLock();
    std::vector<YConfig*> configs;
    for (const auto& entry : GetRegistry().m_configs)
        configs.push_back(entry.second);
    return configs;
}

std::vector<YConfig*> GetConfigs(const YString& name)
{
    Thread::YMutex::YLock lock = RegistryLock();
    std::vector<YConfig*> configs;
    const auto range = GetRegistry().m_configs.equal_range(name);
    for (auto entry = range.first; entry != range.second; ++entry)
        configs.push_back(entry->second);
    if (configs.empty())
        RaiseNotFound("GetConfigs", __LINE__, File::Detail::kLogZynExc,
                      "No config named " + name + " has been registered");
    return configs;
}

YConfig* GetConfig(const YString& name)
{
    // front is valid because GetConfigs raises rather than return an empty list. Of several
    // configurations with one name, this is the earliest registered that remains.
    return GetConfigs(name).front();
}

std::vector<YString> GetPolicyKeys(const YString& name, const YString& key)
{
    return GetConfig(name)->GetPolicy(key).GetKeys();
}

bool IsPolicy(const YString& name, const YString& key)
{
    // An unknown configuration name raises from here; only a missing policy key leads to false.
    for (YConfig* config : GetConfigs(name))
    {
        try
        {
            config->GetPolicy(key);
            return true;
        }
        catch (const Exception::YError&)
        {
            // not a policy key of this one
        }
    }
    return false;
}

template <>
void PutConfig<YString>(const YString& name, const YString& key, const YString& value)
{
    Thread::YMutex::YLock lock = RegistryLock();
    // An unknown name raises, and the first configuration that rejects the value ends the loop, so
    // later ones are not asked.
    for (YConfig* config : GetConfigs(name))
        config->PutConfig<YString>(key, value);
}

} // namespace Profile
} // namespace Zyn
