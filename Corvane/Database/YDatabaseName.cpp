/*
 * Makes sure that a database name is well formed and in use at most once in the process. A
 * reservation validates the name, enters it in one process-wide set under a mutex and takes it out
 * again when it is destroyed, so the name stays taken as long as the reservation lives.
 */
#include <set>

#include "Corvane/Database/DatabaseLog.h"
#include "Corvane/Database/YDatabase.h"
#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Thread/YMutex.h"

namespace Corvane
{
namespace Database
{
namespace
{
// Room for the name, ".db" and SQLite's longest companion suffix
// ("-journal") within a file name of 255 bytes.
const Zyn::YString::size_type kMaxNameLength = 244;

// The names of the databases that live in the process.
struct LiveNames
{
    Zyn::Thread::YMutex mutex;
    std::set<Zyn::YString> names;
};

LiveNames& GetLiveNames()
{
    static LiveNames s_names;
    return s_names;
}

bool IsForbiddenByte(unsigned char c)
{
    // Takes the byte unsigned: as a signed char, 0xe4 would be negative and fall under the test
    // for values below 0x20.
    return c < 0x20 || c == 0x7f || c == '/' || c == '=' || c == '[' || c == ']';
}
} // namespace

void YDatabase::ValidateName(const Zyn::YString& name)
{
    bool valid = !name.empty() && name != "." && name != ".." && name.size() <= kMaxNameLength;
    for (Zyn::YString::size_type i = 0; valid && i < name.size(); ++i)
        valid = !IsForbiddenByte(static_cast<unsigned char>(name[i]));
    if (!valid)
    {
        throw MakeDatabaseError(Zyn::ZYNERR_INVALID_PARAM, kLogCritical, __LINE__, "ValidateName",
                                "Invalid agent database name");
    }
}

YDatabase::NameReservation::NameReservation(const Zyn::YString& name)
    : m_name(name)
{
    ValidateName(name);
    LiveNames& live = GetLiveNames();
    Zyn::Thread::YMutex::YLock lock = live.mutex.Lock();
    // A duplicate throws out of the constructor, so the destructor does not run and the first
    // holder's entry stays in the set.
    if (!live.names.insert(name).second)
    {
        throw MakeDatabaseError(kErrorObjectReserved, kLogCritical, __LINE__, "YDatabase",
                                "The agent database " + name + " is open already");
    }
}

YDatabase::NameReservation::~NameReservation()
{
    LiveNames& live = GetLiveNames();
    Zyn::Thread::YMutex::YLock lock = live.mutex.Lock();
    live.names.erase(m_name);
}

} // namespace Database
} // namespace Corvane
