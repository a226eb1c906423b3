/*
 * Looks up single rows of file_info by path over a connection of its own and keeps one read
 * transaction open across the look-ups. The constructor opens the file and prepares the three
 * statements; Read begins the transaction when none is open, and EndRead, an error in Read or the
 * destructor ends it. Until then the look-ups see one state of the database, so a caller that
 * wants newer commits has to call EndRead first. Failures after opening go through Fail, which
 * tells lock conflicts from other errors.
 */
#include "Corvane/Database/YLookupReader.h"

#include <climits>
#include <utility>

#include "Corvane/Database/DatabaseLog.h"
#include "Zyn/Db/SQLite/YSQLiteError.h"
#include "Zyn/Exception/ErrorCodes.h"

namespace Corvane
{
namespace Database
{
namespace
{
// The columns in the order Read takes them.
const char kSelect[] = "SELECT path, isDirectory, backupSessionTime, metadataSize, databaseId, "
                       "metadataHash FROM file_info WHERE path = ?;";
const char kBegin[] = "BEGIN DEFERRED TRANSACTION;";
const char kCommit[] = "COMMIT TRANSACTION;";
// A look-up touches a few pages; the backing connections keep the big cache.
const char kSettings[] = "PRAGMA query_only = ON; PRAGMA cache_size = -1024;";

Zyn::YString ColumnText(sqlite3_stmt* statement, int column)
{
    // The text is fetched before its length, since that call may convert the value and
    // sqlite3_column_bytes then counts the converted form; the copy outlives the reset of the
    // statement.
    const unsigned char* text = sqlite3_column_text(statement, column);
    if (text == nullptr)
        return Zyn::YString();
    return Zyn::YString(reinterpret_cast<const char*>(text),
                        static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

unsigned long long ColumnUint64(sqlite3_stmt* statement, int column)
{
    return static_cast<unsigned long long>(sqlite3_column_int64(statement, column));
}
} // namespace

YLookupReader::YLookupReader(const Zyn::File::YPath& file,
                             const Zyn::Time::YDuration& busyTimeLimit)
{
    // No CREATE: a file that went away is an error, never a new empty one.
    const int result = sqlite3_open_v2(file.AsUnixPath().c_str(), &m_handle,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (result != SQLITE_OK)
    {
        // SQLite can hand out a handle even when opening fails; its message is copied before the
        // close that releases it.
        const Zyn::YString message(m_handle != nullptr ? sqlite3_errmsg(m_handle)
                                                       : sqlite3_errstr(result));
        sqlite3_close(m_handle);
        m_handle = nullptr;
        throw Zyn::Db::SQLite::MakeSQLiteError(kLogCritical, Zyn::ZYNERR_SQLITE_FAILURE, result,
                                               kSourceFile, __LINE__, "YLookupReader",
                                               file.AsUnixPath() + ": " + message);
    }
    try
    {
        // Rounds down to whole milliseconds: 2500000 ns become 2 ms, and less than 1 ms becomes 0,
        // with which SQLite does not wait at all.
        const unsigned long long ms = busyTimeLimit.AsNanoseconds() / 1000000;
        sqlite3_busy_timeout(m_handle, ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
        Exec(kSettings, __LINE__);
        for (const auto& statement :
             {std::make_pair(kSelect, &m_select), std::make_pair(kBegin, &m_begin),
              std::make_pair(kCommit, &m_commit)})
        {
            const int prepared =
                sqlite3_prepare_v2(m_handle, statement.first, -1, statement.second, nullptr);
            if (prepared != SQLITE_OK)
                Fail(prepared, __LINE__, "prepare");
        }
    }
    catch (...)
    {
        // A throwing constructor runs no destructor, so the statements and the handle are released
        // here; finalizing a statement not yet prepared does nothing.
        sqlite3_finalize(m_select);
        sqlite3_finalize(m_begin);
        sqlite3_finalize(m_commit);
        sqlite3_close(m_handle);
        throw;
    }
}

YLookupReader::~YLookupReader()
{
    // The transaction ends while its COMMIT statement still exists, and the statements go before
    // the handle, because sqlite3_close refuses to close with statements left.
    EndRead();
    sqlite3_finalize(m_select);
    sqlite3_finalize(m_begin);
    sqlite3_finalize(m_commit);
    sqlite3_close(m_handle);
}

bool YLookupReader::Read(const Zyn::YString& storedPath, YFileRecord& record)
{
    try
    {
        if (!m_inRead)
        {
            const int begun = sqlite3_step(m_begin);
            sqlite3_reset(m_begin);
            if (begun != SQLITE_DONE)
                Fail(begun, __LINE__, kBegin);
            m_inRead = true;
            m_reads = 0;
        }
        ++m_reads;
        sqlite3_reset(m_select);
        // SQLITE_STATIC makes no copy: the path's bytes must stay put until the step below is
        // done.
        int result = sqlite3_bind_text(m_select, 1, storedPath.data(),
                                       static_cast<int>(storedPath.size()), SQLITE_STATIC);
        if (result != SQLITE_OK)
            Fail(result, __LINE__, "bind");
        result = sqlite3_step(m_select);
        if (result == SQLITE_DONE)
        {
            sqlite3_reset(m_select);
            return false;
        }
        if (result != SQLITE_ROW)
            Fail(result, __LINE__, "step");
        YFileRecord row;
        row.path = Zyn::File::YPath(ColumnText(m_select, 0));
        row.isDirectory = sqlite3_column_int(m_select, 1) != 0;
        row.backupSessionTime = Zyn::Time::YUtc(static_cast<long long>(ColumnUint64(m_select, 2)));
        row.metadataSize = ColumnUint64(m_select, 3);
        row.databaseId = ColumnUint64(m_select, 4);
        row.metadataHash = ColumnText(m_select, 5);
        sqlite3_reset(m_select);
        record = row;
        return true;
    }
    catch (...)
    {
        EndRead();
        throw;
    }
}

void YLookupReader::EndRead()
{
    if (m_select != nullptr)
    {
        // A SELECT left in mid-row would hold its read lock beyond the COMMIT; clearing the
        // binding drops the pointer to the caller's text.
        sqlite3_reset(m_select);
        sqlite3_clear_bindings(m_select);
    }
    if (!m_inRead)
        return;
    m_inRead = false;
    // A read has nothing to keep; when COMMIT fails the read still ends.
    const int committed = sqlite3_step(m_commit);
    sqlite3_reset(m_commit);
    // A transaction left open would make the next BEGIN fail, so it is rolled back.
    if (committed != SQLITE_DONE && sqlite3_get_autocommit(m_handle) == 0)
        sqlite3_exec(m_handle, "ROLLBACK;", nullptr, nullptr, nullptr);
}

void YLookupReader::Exec(const char* sql, unsigned int line)
{
    const int result = sqlite3_exec(m_handle, sql, nullptr, nullptr, nullptr);
    if (result != SQLITE_OK)
        Fail(result, line, sql);
}

void YLookupReader::Fail(int result, unsigned int line, const char* what) const
{
    // The low byte is the primary code: SQLITE_BUSY_SNAPSHOT, 517, gives 5, SQLITE_BUSY, and so
    // counts as worth a retry.
    const int primary = result & 0xff;
    unsigned int code = Zyn::ZYNERR_SQLITE_FAILURE;
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED)
        code = Zyn::ZYNERR_RETRY;
    throw Zyn::Db::SQLite::MakeSQLiteError(kLogFstore, code, result, kSourceFile, line,
                                           "YLookupReader",
                                           Zyn::YString(what) + ": " + sqlite3_errmsg(m_handle));
}
} // namespace Database
} // namespace Corvane
