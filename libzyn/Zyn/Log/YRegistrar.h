#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <vector>

#include "Zyn/String/YString.h"
#include "Zyn/Thread/YMutex.h"

namespace Zyn
{
namespace Log
{
// Knows the name of every log type and which types are enabled.
//
// A log-type id holds the number 0 to 511 in bits 0 to 23 and the category
// (the ModuleId of the defining module) in bits 24 to 26; other ids are
// invalid and never enabled. 510 is CRITICAL (enabled from the start), 511
// ALL (when enabled, every valid id counts as enabled).
//
// The name map is guarded by a mutex. The enable mask is a set of atomic
// words: IsMessageEnabled never blocks and never allocates.
class YRegistrar
{
public:
    enum : unsigned int
    {
        LOG_TYPE_MEMORY_INFO = 18,
        LOG_TYPE_CRITICAL = 510,
        LOG_TYPE_ALL = 511
    };

    // Empty name map; only CRITICAL enabled.
    YRegistrar();
    ~YRegistrar();

    YRegistrar(const YRegistrar&) = delete;
    YRegistrar& operator=(const YRegistrar&) = delete;
    YRegistrar(YRegistrar&&) = delete;
    YRegistrar& operator=(YRegistrar&&) = delete;

    // Sets (or replaces) the name of an id. The id is not checked.
    void RegisterLogType(unsigned int id, const YString& name);
    // The registered name of id, or "UNKNOWN".
    YString TypeToString(unsigned int id) const;
    // The lowest id whose name equals the trimmed name ignoring ASCII case, or
    // 510 (CRITICAL) when none does.
    unsigned int StringToType(YString name) const;

    // Enabling id 18 (MEMORY_INFO) is a request: it runs the memory-usage dump
    // and leaves the type disabled. Invalid ids are ignored.
    void EnableMessage(unsigned int id);
    // A module name enables every type of that module; otherwise the type of
    // StringToType(name) is enabled (an unknown name enables CRITICAL).
    void EnableMessage(const YString& name);
    // Invalid ids are ignored.
    void DisableMessage(unsigned int id);
    // A module name disables every type of that module; a type name disables
    // that type; a name that is neither is ignored.
    void DisableMessage(const YString& name);

    // True when id is valid and ALL or the id itself is enabled. Lock-free.
    bool IsMessageEnabled(unsigned int id) const
    {
        if (id > s_maxId || (id & s_numberMask) > s_maxNumber)
            return false;
        if ((m_mask[0][LOG_TYPE_ALL >> 6].load(std::memory_order_relaxed) >> (LOG_TYPE_ALL & 63)) &
            1u)
            return true;
        const unsigned int number = id & s_numberMask;
        return (m_mask[id >> 24][number >> 6].load(std::memory_order_relaxed) >> (number & 63)) &
               1u;
    }

    // Clears every type, enables CRITICAL, then enables each name in order.
    void SetEnabledMessages(const std::vector<YString>& names);
    // The names of the enabled types, by category and number ("UNKNOWN" for a
    // set bit without a name).
    std::vector<YString> GetEnabledMessages() const;
    // A copy of the name map.
    std::map<unsigned int, YString> GetLogTypes() const;

private:
    static const unsigned int s_maxId = 0x7FFFFFF;
    static const unsigned int s_numberMask = 0xFFFFFF;
    static const unsigned int s_maxNumber = 511;
    static const unsigned int s_categories = 8;
    static const unsigned int s_words = 8;

    static bool IsValid(unsigned int id);
    // Finds the type of a (trimmed) name; false when no type bears it.
    bool FindType(YString name, unsigned int& id) const;
    void SetBit(unsigned int id, bool enabled);
    void SetCategory(unsigned int category, bool enabled);

    Thread::YMutex m_mutex;
    std::map<unsigned int, YString> m_names;
    std::atomic<std::uint64_t> m_mask[s_categories][s_words];
};

// The process-wide registrar, constructed on first use; safe from any thread.
YRegistrar& GetGlobalRegistrar();
} // namespace Log
} // namespace Zyn
