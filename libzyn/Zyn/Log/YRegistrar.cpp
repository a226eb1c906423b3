/*
 * Keeps one enabled bit per log type and the table that maps type ids to names. The bits of an id
 * from 24 up choose a category, the lower ones a number within it. The mask consists of atomics
 * that are changed without the lock; the mutex guards the names alone. A name passed in to enable
 * or disable is tried as a module first, which switches a whole category, and then as a registered
 * type. The framework's own types enter the global registrar while the library loads.
 */
#include "Zyn/Log/YRegistrar.h"

#include <string>
#include <unordered_map>

#include "Zyn/String/Ascii.h"

#include "Zyn/Module/ModuleId.h"
#include "Zyn/Util/YScope.h"
#include "Zyn/Debug/Debug.h"

namespace Zyn
{
namespace Log
{
namespace
{
// The text with ASCII letters in lower case, as EqualsIgnoringAsciiCase
// compares.
std::string Folded(const YString& text)
{
    std::string folded(text.data(), text.size());
    for (char& c : folded)
        c = String::AsciiToLower(c);
    return folded;
}

struct LogTypeRow
{
    unsigned int id;
    const char* name;
};

// The ids are spelled out because they have gaps: 9 and 42 to 509 have no row here.
const LogTypeRow s_zynLogTypes[] = {{0, "ZYN"},          {1, "TREE"},       {2, "TEST"},
                                    {3, "RESOURCE"},     {4, "MODULE"},     {5, "SESSION"},
                                    {6, "IO"},           {7, "CONNECTION"}, {8, "OSEVNT"},
                                    {10, "SOCKET"},      {11, "INIT"},      {12, "OSC"},
                                    {13, "TIMER"},       {14, "FUNCTION"},  {15, "ZYN_EXC"},
                                    {16, "FILE"},        {17, "PROF"},      {18, "MEMORY_INFO"},
                                    {19, "REG"},         {20, "VOLUME"},    {21, "VOLUME_NTPATH"},
                                    {22, "TASK"},        {23, "THREAD"},    {24, "BONJOUR"},
                                    {25, "STACK_TRACE"}, {26, "ZIP"},       {27, "DIRWATCH"},
                                    {28, "CURL"},        {29, "QT"},        {30, "APP"},
                                    {31, "FUSE"},        {32, "MOUNT"},     {33, "PROCESS"},
                                    {34, "DB"},          {35, "DBT"},       {36, "DBD"},
                                    {37, "DB_EXC"},      {38, "STDDEBUG"},  {39, "MUTEX_WATCH"},
                                    {40, "BOOST_EXC"},   {41, "LDAP"},      {510, "CRITICAL"},
                                    {511, "ALL"}};

void RegisterZynLogTypes()
{
    YRegistrar& registrar = GetGlobalRegistrar();
    for (const LogTypeRow& row : s_zynLogTypes)
        registrar.RegisterLogType(row.id, YString(row.name));
}
} // namespace

YRegistrar::YRegistrar()
{
    for (auto& group : m_mask)
        for (auto& word : group)
            word.store(0, std::memory_order_relaxed);
    // CRITICAL is the one type enabled from the start, so such messages pass before any
    // configuration.
    SetBit(LOG_TYPE_CRITICAL, true);
}

YRegistrar::~YRegistrar() = default;

void YRegistrar::RegisterLogType(unsigned int id, const YString& name)
{
    Thread::YMutex::YLock lock = m_mutex.Lock();
    // Registering an id again replaces its name. Two ids may share a name, since nothing checks
    // for that.
    m_names[id] = name;
}

YString YRegistrar::TypeToString(unsigned int id) const
{
    Thread::YMutex::YLock lock = m_mutex.Lock();
    auto it = m_names.find(id);
    return it == m_names.end() ? YString("UNKNOWN") : it->second;
}

unsigned int YRegistrar::StringToType(YString name) const
{
    // An unknown name becomes CRITICAL, so enabling a misspelt type turns on nothing else. Callers
    // that must tell the two cases apart use FindType.
    unsigned int id = LOG_TYPE_CRITICAL;
    if (!FindType(std::move(name), id))
        return LOG_TYPE_CRITICAL;
    return id;
}

bool YRegistrar::FindType(YString name, unsigned int& id) const
{
    name.TrimWhiteSpacesLeft();
    name.TrimWhiteSpacesRight();
    Thread::YMutex::YLock lock = m_mutex.Lock();
    // The map is ordered by id, so the lowest id wins when types share a name. On no match id
    // keeps the caller's value.
    for (const auto& entry : m_names)
    {
        if (String::EqualsIgnoringAsciiCase(entry.second, name))
        {
            id = entry.first;
            return true;
        }
    }
    return false;
}

bool YRegistrar::IsValid(unsigned int id)
{
    // SetBit indexes the mask with both parts of the id unchecked, so an id from outside has to
    // pass this test first.
    return id <= s_maxId && (id & s_numberMask) <= s_maxNumber;
}

void YRegistrar::SetBit(unsigned int id, bool enabled)
{
    // For example, id 510 lies in category 0, word 7 (510 >> 6), bit 62 (510 & 63). The atomic
    // or/and keeps concurrent changes to other bits of the same word from being lost.
    const unsigned int number = id & s_numberMask;
    const std::uint64_t bit = std::uint64_t(1) << (number & 63);
    std::atomic<std::uint64_t>& word = m_mask[id >> 24][number >> 6];
    if (enabled)
        word.fetch_or(bit, std::memory_order_relaxed);
    else
        word.fetch_and(~bit, std::memory_order_relaxed);
}

void YRegistrar::SetCategory(unsigned int category, bool enabled)
{
    // Covers every number, registered or not, so a type registered later in an enabled category is
    // on at once. The words change one by one, and a concurrent reader may see a mixture.
    for (auto& word : m_mask[category])
        word.store(enabled ? ~std::uint64_t(0) : 0, std::memory_order_relaxed);
}

void YRegistrar::EnableMessage(unsigned int id)
{
    if (!IsValid(id))
        return;
    SetBit(id, true);
    // Works as a one-time command: the bit is on during the dump and cleared right after it.
    if (id == LOG_TYPE_MEMORY_INFO)
    {
        Debug::DumpMemoryUsage();
        SetBit(id, false);
    }
}

void YRegistrar::EnableMessage(const YString& name)
{
    const ModuleId module = Module::GetModuleIdFromName(name);
    // A module name takes precedence over a log type of the same name; a value below MODULE_NONE
    // serves directly as the category index.
    if (module < MODULE_NONE)
    {
        SetCategory(module, true);
        return;
    }
    EnableMessage(StringToType(name));
}

void YRegistrar::DisableMessage(unsigned int id)
{
    if (!IsValid(id))
        return;
    SetBit(id, false);
}

void YRegistrar::DisableMessage(const YString& name)
{
    const ModuleId module = Module::GetModuleIdFromName(name);
    if (module < MODULE_NONE)
    {
        SetCategory(module, false);
        return;
    }
    // An unknown name must not silence CRITICAL.
    unsigned int id = 0;
    if (FindType(name, id))
        DisableMessage(id);
}

void YRegistrar::SetEnabledMessages(const std::vector<YString>& names)
{
    // One index of the registered names (ASCII letters folded, each to the
    // lowest id, the one FindType finds) for the whole list, rather than a
    // walk over every registered type per name.
    std::unordered_map<std::string, unsigned int> index;
    {
        // Held only while the names are copied, so the memory dump that EnableMessage may start
        // runs without it. A type registered after this block counts as unknown here. Since
        // emplace keeps the first entry, the lowest id stays for a shared name.
        Thread::YMutex::YLock lock = m_mutex.Lock();
        index.reserve(m_names.size());
        for (const auto& entry : m_names)
            index.emplace(Folded(entry.second), entry.first);
    }
    // Clearing first makes the list replace the old selection instead of adding to it; with an
    // empty list CRITICAL alone remains.
    for (unsigned int category = 0; category < s_categories; ++category)
        SetCategory(category, false);
    SetBit(LOG_TYPE_CRITICAL, true);
    for (const YString& name : names)
    {
        const ModuleId module = Module::GetModuleIdFromName(name);
        if (module < MODULE_NONE)
        {
            SetCategory(module, true);
            continue;
        }
        YString trimmed = name;
        trimmed.TrimWhiteSpacesLeft();
        trimmed.TrimWhiteSpacesRight();
        const auto found = index.find(Folded(trimmed));
        EnableMessage(found == index.end() ? LOG_TYPE_CRITICAL : found->second);
    }
}

std::vector<YString> YRegistrar::GetEnabledMessages() const
{
    std::vector<YString> names;
    for (unsigned int category = 0; category < s_categories; ++category)
    {
        // Walks the bits, not the names, so an enabled number without a registered type appears as
        // "UNKNOWN". TypeToString takes the lock for each set bit, so the result is no snapshot if
        // other threads change things meanwhile.
        for (unsigned int number = 0; number <= s_maxNumber; ++number)
        {
            if ((m_mask[category][number >> 6].load(std::memory_order_relaxed) >> (number & 63)) &
                1u)
                names.push_back(TypeToString(category << 24 | number));
        }
    }
    return names;
}

std::map<unsigned int, YString> YRegistrar::GetLogTypes() const
{
    Thread::YMutex::YLock lock = m_mutex.Lock();
    return m_names;
}

YRegistrar& GetGlobalRegistrar()
{
    // Constructed on first use, so registration during static initialisation finds it ready
    // whatever the order of the source files.
    static YRegistrar registrar;
    return registrar;
}
} // namespace Log
} // namespace Zyn

// Registers the framework's log types while libZyn loads; they stay until exit.
Zyn::Util::YScope g_zynCoreLogScope(&Zyn::Log::RegisterZynLogTypes, [] {});
