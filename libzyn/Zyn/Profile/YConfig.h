#pragma once

#include <map>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "Zyn/Profile/YProfile.h"
#include "Zyn/Signal/YConnection.h"
#include "Zyn/Signal/YSignal.h"
#include "Zyn/String/IString.h"
#include "Zyn/String/YString.h"
#include "Zyn/Thread/YMutex.h"

namespace Zyn
{
namespace Profile
{

// A named set of keys with defaults whose stored values live in the section
// of that name of the system profile, registered process-wide by name.
//
// Lock order: the registry lock (RegistryLock()) is always taken before the
// profile lock. Operations that reach the registry (PutConfig, DeleteConfigKey,
// ApplyPolicy, NotifyNewDefault, ClearShared) take it first; so must callers
// that hold the profile lock across them.
class YConfig
{
public:
    class YPolicy
    {
    public:
        using Settings = std::map<Zyn::YString, Zyn::YString>;
        using Sections = std::map<Zyn::YString, Settings>;

        // Policy names, ascending.
        std::vector<Zyn::YString> GetKeys() const;
        // Sections the policy affects, ascending; a missing policy raises
        // ZYNERR_NOT_FOUND (66) "Policy <policy> not found".
        std::vector<Zyn::YString> GetSectionsForPolicy(const Zyn::YString& policy) const;
        // The key values imposed on section; 66 for a missing policy or
        // "Section <section> not found in policy <policy>".
        Settings GetConfigsForSection(const Zyn::YString& policy,
                                      const Zyn::YString& section) const;
        bool IsAffectedByConfig(const Zyn::YString& policy, const Zyn::YString& section,
                                const Zyn::YString& key, Zyn::YString& value) const;

        std::map<Zyn::YString, Sections> m_policies;
        Zyn::YString m_text;
    };

    // Opens the system profile, connects the value-cache clearer to it and
    // registers the configuration under sectionName.
    explicit YConfig(Zyn::YString sectionName);
    virtual ~YConfig();
    YConfig(const YConfig&) = delete;
    YConfig& operator=(const YConfig&) = delete;

    virtual Zyn::YString GetDefaultSectionName() const;
    // Deletes every key that has a default from the section, commits, and
    // empties the value cache.
    virtual void ResetConfigDefaults();
    virtual void LoadConfigDefaults();
    // Raises the change signal with the profile lock released.
    virtual void ConfigChanged(const Zyn::YString& key, const Zyn::YString& value);

    // The system profile, with the value-cache clearer connected to it.
    boost::shared_ptr<YProfile> GetProfile() const;
    void ClearChangeSignal();

    // The cached value, else the stored one (overrides first), macros
    // expanded, else the default; a stored value that cannot be read gives
    // the default and is left in the file. No value raises ZYNERR_NOT_FOUND
    // (66) "Config has no default value for key <key>".
    template <typename T>
    T GetConfig(const Zyn::YString& key) const;
    bool IsConfigSet(const Zyn::YString& key) const;
    // Stores the value (applying a policy key's policy first); "{default}"
    // returns the key to its default. A key without a default raises 66
    // "Key <key> not found in config".
    template <typename T>
    void PutConfig(const Zyn::YString& key, T value);
    void DeleteConfigKey(const Zyn::YString& key);
    void ApplyPolicy(const Zyn::YString& key, const Zyn::YString& policy);
    // 66 "No policy registered by name <key>" for a key without a policy.
    YPolicy GetPolicy(const Zyn::YString& key) const;
    void NotifyNewDefault(const Zyn::YString& section, const Zyn::YString& key);

    // Gives key a default and announces it to the other configurations.
    void AddDefault(const Zyn::YString& key, boost::shared_ptr<Zyn::String::IString> value,
                    const Zyn::YString& text = Zyn::YString());
    // Makes key (which has a default) a policy key.
    void AddPolicy(const Zyn::YString& key, const YPolicy& policy);

    Zyn::Signal::YSignal<void(const Zyn::YString&, const Zyn::YString&)> m_changeSignal;
    Zyn::Signal::YSignal<void(const Zyn::YString&)> m_newDefaultSignal;
    const Zyn::YString m_defaultMarker;

private:
    mutable boost::shared_ptr<Zyn::Signal::YConnection> m_profileConnection;
    std::map<Zyn::YString, std::pair<boost::shared_ptr<Zyn::String::IString>, Zyn::YString>>
        m_defaults;
    std::map<Zyn::YString, YPolicy> m_policies;
    // Typed values read before; emptied whenever the system profile changes.
    mutable std::map<Zyn::YString, boost::shared_ptr<Zyn::String::IString>> m_valueCache;
    Zyn::YString m_sectionName;
};

template <>
Zyn::YString YConfig::GetConfig<Zyn::YString>(const Zyn::YString& key) const;
template <>
void YConfig::PutConfig<Zyn::YString>(const Zyn::YString& key, Zyn::YString value);

// The registry. The registry lock is recursive and comes before the profile
// lock.
Zyn::Thread::YMutex::YLock RegistryLock();
void RegisterConfig(YConfig* config);
void DeRegisterConfig(YConfig* config);
// Every configuration by ascending name, equal names in registration order.
std::vector<YConfig*> GetConfigs();
// Those registered under name; none raises ZYNERR_NOT_FOUND (66)
// "No config named <name> has been registered".
std::vector<YConfig*> GetConfigs(const Zyn::YString& name);
YConfig* GetConfig(const Zyn::YString& name);
std::vector<Zyn::YString> GetPolicyKeys(const Zyn::YString& name, const Zyn::YString& key);
bool IsPolicy(const Zyn::YString& name, const Zyn::YString& key);
// Sets key in every configuration registered under name.
template <typename T>
void PutConfig(const Zyn::YString& name, const Zyn::YString& key, const T& value);
template <>
void PutConfig<Zyn::YString>(const Zyn::YString& name, const Zyn::YString& key,
                             const Zyn::YString& value);

// Raised with (section, key, value) after a key of any configuration changed.
extern Zyn::Signal::YSignal<void(const Zyn::YString&, const Zyn::YString&, const Zyn::YString&)>
    ConfigChangedSignal;

} // namespace Profile
} // namespace Zyn
