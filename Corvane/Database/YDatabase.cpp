#include "Corvane/Database/YDatabase.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include <sqlite3.h>

#include "Corvane/Database/DatabaseLog.h"
#include "Corvane/Database/Unix/DatabaseFiles.h"
#include "Zyn/Db/SQLite/Memory.h"
#include "Zyn/Db/SQLite/YSQLiteError.h"
#include "Zyn/Db/YQueryBase.h"
#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/File/Attributes.h"
#include "Zyn/File/PathMap.h"
#include "Zyn/File/Primitives.h"
#include "Zyn/Log/Log.h"
#include "Zyn/Profile/SharedProfiles.h"
#include "zovIzizod/Volume/YVolume.h"
#include "zovIzizod/Volume/YVolumeManager.h"

namespace Corvane
{
namespace Database
{
namespace
{
const char* const kOpenTest[] = {"SELECT * FROM sqlite_master",
                                 "CREATE TABLE IF NOT EXISTS temp(id uint64 NOT NULL UNIQUE, "
                                 "PRIMARY KEY(id))",
                                 "DROP TABLE temp"};

const char* const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS file_info(path varchar NOT NULL UNIQUE, isDirectory boolean NOT "
    "NULL, backupSessionTime uint64 NOT NULL, metadataSize uint64 NOT NULL, databaseId uint64 NOT "
    "NULL, metadataHash varchar NOT NULL, PRIMARY KEY(path))",
    "CREATE INDEX IF NOT EXISTS backupSessionTime_index on file_info(backupSessionTime);",
    "CREATE TABLE IF NOT EXISTS commit_info(backupSessionTime uint64 NOT NULL, streamId varchar "
    "NOT "
    "NULL, commitId varchar NOT NULL,PRIMARY KEY(backupSessionTime, streamId))"};

const unsigned long long kDefaultBusyLimitNs = 60ULL * 1000 * 1000 * 1000;
std::atomic<unsigned long long> s_busyLimitNs{kDefaultBusyLimitNs};

// Reads every page of the file's tables and indexes (SQLite's quick check);
// raises SQLite's corruption result with the first findings when it finds
// anything amiss. A page SQLite cannot read at all fails the check's own
// step with the same result.
void CheckPages(const Zyn::Db::IDb& db, const Zyn::File::YPath& path)
{
    std::unique_ptr<Zyn::Db::YQueryBase> check = db.ExecQuery("PRAGMA quick_check(8)");
    Zyn::YString findings;
    for (; !check->IsEnd(); check->Step())
    {
        const Zyn::YString finding = check->GetString(0);
        if (finding == "ok")
            continue;
        findings += (findings.empty() ? "" : "; ") + finding;
    }
    if (!findings.empty())
        throw Zyn::Db::SQLite::MakeSQLiteError(kLogCritical, Zyn::ZYNERR_SQLITE_FAILURE,
                                               SQLITE_CORRUPT, kSourceFile, __LINE__,
                                               "OpenInternal", path.AsUnixPath() + ": " + findings);
}

// Runs each statement of a list through ExecQuery.
template <size_t N>
void ExecAll(const Zyn::Db::IDb& db, const char* const (&statements)[N])
{
    for (const char* sql : statements)
        db.ExecQuery(sql);
}
} // namespace

YDatabase::YDatabase(Zyn::YString name, const CorruptionCallback& callback, bool allowMove)
    : m_name(std::move(name))
    , m_reservation(m_name)
    , m_callback(callback)
    , m_moved(false)
{
    if (allowMove && Zyn::File::DoesFileExist(GetCurrentPath()))
    {
        TryMoveToOriginalVolume();
        (void)MoveDatabaseIfNeeded(false);
    }
    Open();
}

YDatabase::~YDatabase()
{
    try
    {
        Close();
    }
    catch (const Zyn::Exception::YError& error)
    {
        ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this), "Close failed: " << error);
    }
}

void YDatabase::Open()
{
    Zyn::Thread::YReadWriteMutex::YLock lock = m_lock.WriteLock();
    if (m_damaged.load())
    {
        // Reported when it was found; the file is set aside now.
        ReopenEmpty(true);
        return;
    }
    try
    {
        OpenBacking(true);
    }
    catch (const Zyn::Exception::YError& error)
    {
        // Only SQLite's own verdict is corruption: a full disk, a read-only
        // file or a lock held elsewhere must never cost the rows.
        if (!Zyn::Db::SQLite::IsDamagedDatabaseError(error))
            throw;
        ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                "Error while opening SQLite database,  treating database as corrupt: " << error);
        PurgeCorruptedDatabase(error);
    }
}

void YDatabase::OpenInternal()
{
    OpenBacking(false);
}

void YDatabase::OpenBacking(bool checkPages)
{
    Zyn::Thread::YReadWriteMutex::YLock lock = m_lock.WriteLock();
    const YFileTurn turn(*this);
    // The old connections close before the file is opened again.
    CloseLookups();
    m_backing.reset();
    const Zyn::File::YPath path = GetCurrentPath();
    // Read-only checks first: a file that is not the agent's database is
    // refused before a connection changes a byte of it (the framework's
    // connections switch the file to WAL).
    Zyn::YString detail;
    int result = 0;
    switch (InspectDatabaseFile(path, detail, result))
    {
    case FileInspection::Damaged:
        throw Zyn::Db::SQLite::MakeSQLiteError(kLogCritical, Zyn::ZYNERR_SQLITE_FAILURE, result,
                                               kSourceFile, __LINE__, "OpenInternal",
                                               path.AsUnixPath() + ": " + detail);
    case FileInspection::Foreign:
        throw MakeDatabaseError(Zyn::ZYNERR_SQLITE_FAILURE, kLogCritical, __LINE__, "OpenInternal",
                                "Not an agent database (" + detail + "): " + path.AsUnixPath());
    case FileInspection::Usable:
        break;
    }
    std::unique_ptr<YAgentSQLiteDb> backing(new YAgentSQLiteDb(path, GetBusyTimeLimit()));
    backing->Perform(
        [&backing, &path, checkPages] {
            backing->ExecQuery(kOpenTest[0]);
            // Damage the schema does not show (an index page, say) would
            // otherwise surface only in the statements that meet it, on
            // every open again.
            if (checkPages)
                CheckPages(*backing, path);
            backing->ExecQuery(kOpenTest[1]);
            backing->ExecQuery(kOpenTest[2]);
        },
        Zyn::Db::DEFERRED);
    m_backing = std::move(backing);
    m_openPath = path;
    try
    {
        BuildTables();
    }
    catch (...)
    {
        m_backing.reset();
        throw;
    }
}

void YDatabase::BuildTables()
{
    Zyn::Thread::YReadWriteMutex::YLock lock = m_lock.WriteLock();
    const Zyn::Db::IDb& db = GetBackingDb();
    PerformChecked(
        db, [&db] { ExecAll(db, kSchema); }, Zyn::Db::DEFERRED);
}

void YDatabase::PurgeCorruptedDatabase(const Zyn::Exception::YError& error)
{
    Zyn::Thread::YReadWriteMutex::YLock lock = m_lock.WriteLock();
    if (m_callback)
    {
        const Zyn::YString text = error.GetDescription() + "; " + error.GetInfo();
        m_callback(text);
        ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                "Database is corrupt, forcing a rebuild: " << text);
    }
    ReopenEmpty(true);
}

void YDatabase::DeleteAndReopen()
{
    // A damaged file is kept aside rather than deleted.
    ReopenEmpty(m_damaged.load());
}

void YDatabase::NoteDamage(const Zyn::Exception::YError& error) const
{
    if (!Zyn::Db::SQLite::IsDamagedDatabaseError(error) || m_damaged.exchange(true))
        return;
    ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
            "SQLite reports the open database damaged, treating database as corrupt: " << error);
    if (m_callback)
    {
        const Zyn::YString text = error.GetDescription() + "; " + error.GetInfo();
        m_callback(text);
        ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                "Database is corrupt, forcing a rebuild: " << text);
    }
}

void YDatabase::ReopenEmpty(bool keepAside)
{
    Zyn::Thread::YReadWriteMutex::YLock lock = m_lock.WriteLock();
    const YFileTurn turn(*this);
    const Zyn::File::YPath path = GetCurrentPath();
    ZYN_LOG(kLogFstore, Zyn::Log::GetLogPrefix(*this),
            "Deleting and reopening sqlite db at path: " << path.AsUnixPath());
    Close();
    m_damaged.store(false);
    try
    {
        if (keepAside)
            ReplaceFile(path, Zyn::File::YPath(path.AsUnixPath() + ".corrupt"));
        else
            Zyn::File::DeleteFile(path);
    }
    catch (const Zyn::Exception::YError& error)
    {
        // The reopen runs on whatever is left; a second failure propagates.
        ZYN_LOG(kLogFstore, Zyn::Log::GetLogPrefix(*this),
                "Could not remove " << path.AsUnixPath() << ": " << error);
    }
    // A stale write-ahead log must never replay into the new file.
    RemoveCompanions(path);
    OpenInternal();
}

void YDatabase::Close()
{
    Zyn::Thread::YReadWriteMutex::YLock lock = m_lock.WriteLock();
    const YFileTurn turn(*this);
    const long long peak = Zyn::Db::SQLite::MemoryHighWater(false);
    // The readers first: the last connection folds the log into the file.
    CloseLookups();
    m_backing.reset();
    ZYN_LOG(kLogFstore, Zyn::Log::GetLogPrefix(*this),
            "SQLite Memory Peak: " << Zyn::DisplaySize << peak);
}

void YDatabase::SetBusyTimeLimit(const Zyn::Time::YDuration& limit)
{
    s_busyLimitNs.store(limit.AsNanoseconds());
}

Zyn::Time::YDuration YDatabase::GetBusyTimeLimit()
{
    return Zyn::Time::YDuration(s_busyLimitNs.load());
}

YDatabase::YFileTurn::YFileTurn(const YDatabase& database, bool deferred)
    : m_database(database)
{
    {
        std::lock_guard<std::mutex> guard(m_database.m_turnMutex);
        if (m_database.m_turnDepth > 0 && m_database.m_turnOwner == std::this_thread::get_id())
        {
            ++m_database.m_turnDepth;
            m_nested = true;
            return;
        }
        m_ticket = m_database.m_nextTicket++;
    }
    if (!deferred)
        Wait();
}

void YDatabase::YFileTurn::Wait()
{
    if (m_nested || m_inTurn)
        return;
    std::unique_lock<std::mutex> guard(m_database.m_turnMutex);
    m_database.m_turnChanged.wait(guard, [this] { return m_database.m_turn == m_ticket; });
    m_database.m_turnOwner = std::this_thread::get_id();
    m_database.m_turnDepth = 1;
    m_inTurn = true;
}

YDatabase::YFileTurn::~YFileTurn()
{
    std::lock_guard<std::mutex> guard(m_database.m_turnMutex);
    if (m_nested)
    {
        --m_database.m_turnDepth;
        return;
    }
    if (m_inTurn)
    {
        m_database.m_turnDepth = 0;
        m_database.m_turnOwner = std::thread::id();
    }
    if (m_database.m_turn != m_ticket)
    {
        // Given up before its turn: skipped when the turn reaches it.
        m_database.m_ticketsGivenUp.insert(m_ticket);
        return;
    }
    ++m_database.m_turn;
    while (m_database.m_ticketsGivenUp.erase(m_database.m_turn) != 0)
        ++m_database.m_turn;
    m_database.m_turnChanged.notify_all();
}

Zyn::Thread::YReadWriteMutex::YLock YDatabase::WriteLock()
{
    return m_lock.WriteLock();
}

Zyn::Db::IDb& YDatabase::GetBackingDb() const
{
    if (!m_backing)
    {
        throw MakeDatabaseError(Zyn::ZYNERR_NOT_INITIALIZED, kLogCritical, __LINE__, "GetBackingDb",
                                "The agent database is closed");
    }
    return *m_backing;
}

unsigned long long YDatabase::GetSize() const
{
    return GetFileSizeOrZero(GetCurrentPath());
}

Zyn::YString YDatabase::GetDatabaseName() const
{
    return m_name;
}

bool YDatabase::WasMoved() const
{
    return m_moved;
}

Zyn::File::YPath YDatabase::GetOriginalPath() const
{
    return Zyn::File::GetPathMap(9) + (m_name + ".db");
}

Zyn::File::YPath YDatabase::GetCurrentPath() const
{
    const Zyn::File::YPath original = GetOriginalPath();
    const Zyn::YString value =
        Zyn::Profile::OpenSystem()->Get<Zyn::YString>("fileStores", m_name, original.AsUnixPath());
    if (value == original.AsUnixPath())
        return original;
    const Zyn::File::YPath stored(value);
    if (IsOwnStorePath(stored))
        return stored;
    {
        std::lock_guard<std::mutex> logged(m_ignoredStoreMutex);
        if (m_ignoredStoreValue == value)
            return original;
        m_ignoredStoreValue = value;
    }
    ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
            "Ignoring [fileStores] " << m_name << " = \"" << value
                                     << "\": not this database's file; using "
                                     << original.AsUnixPath());
    return original;
}

bool YDatabase::IsOwnStorePath(const Zyn::File::YPath& path) const
{
    const Zyn::YString& text = path.AsUnixPath();
    if (text.empty() || text[0] != '/')
        return false;
    // Every component a plain name: no empty, "." or ".." component.
    Zyn::YString::size_type start = 1;
    while (start <= text.size())
    {
        Zyn::YString::size_type end = text.find('/', start);
        if (end == Zyn::YString::npos)
            end = text.size();
        const Zyn::YString component = text.substr(start, end - start);
        if (component.empty() || component == "." || component == "..")
            return false;
        start = end + 1;
    }
    if (Zyn::File::YPath::GetFileFromPath(text, "/") != m_name + ".db")
        return false;
    const Zyn::File::YPath directory = path.GetParent();
    if (directory == GetOriginalPath().GetParent())
        return true;
    if (Zyn::File::YPath::GetFileFromPath(directory.AsUnixPath(), "/") != kMovedDirectoryName)
        return false;
    try
    {
        const boost::shared_ptr<Backup::Volume::YVolume> volume =
            GetVolumeManager().VolumeOfFilename(path);
        return volume->GetPath(false) == directory.GetParent();
    }
    catch (const Zyn::Exception::YError&)
    {
        return false;
    }
}

} // namespace Database
} // namespace Corvane
