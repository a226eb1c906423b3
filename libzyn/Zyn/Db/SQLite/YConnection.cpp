/*
 * Runs one SQLite connection: opens and configures the handle, executes SQL, and maps engine
 * results to the layer's errors. Setup waits for locks against one time budget, and the handle
 * counts as open only when all settings have succeeded. Later statements wait inside the engine's
 * busy handler, which records in shared members when the wait began and whether it ran out; the
 * result check reads that flag to tell a deadlock from a retry. Transaction statements are
 * compiled once and must be finalized before the handle closes.
 */
#include "Zyn/Db/SQLite/YConnection.h"

#include <utility>

#include <boost/make_shared.hpp>

#include "Zyn/Db/DbError.h"
#include "Zyn/Db/SQLite/ResultRule.h"
#include "Zyn/Db/SQLite/YSQLiteError.h"
#include "Zyn/Db/SQLite/YStatement.h"
#include "Zyn/Db/SQLite/YTransaction.h"
#include "Zyn/Db/YInstanceBase.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/Log/Log.h"
#include "Zyn/String/IComparator.h"
#include "Zyn/Thread/Thread.h"
#include "Zyn/Thread/ThreadId.h"
#include "Zyn/Time/YPrecise.h"
#include "Zyn/Debug/Debug.h"

namespace Zyn
{
namespace Db
{
namespace SQLite
{

namespace
{

const char* const s_file = "libzyn/Zyn/Db/SQLite/YConnection";

// One second in nanoseconds, the unit of the elapsed times it is compared with.
const unsigned long long s_spinPhaseNs = 1000ULL * 1000 * 1000;

// The texts of YConnection::TransactionStatement, in its order.
const char* const s_transactionTexts[] = {"BEGIN DEFERRED TRANSACTION;",
                                          "BEGIN EXCLUSIVE TRANSACTION;", "COMMIT TRANSACTION;",
                                          "ROLLBACK;"};

// Run for each new connection, because synchronous and foreign_keys are settings of the connection
// and are not stored in the database file.
const char* const s_settings[] = {"PRAGMA synchronous = NORMAL", "PRAGMA foreign_keys = ON",
                                  "PRAGMA journal_mode=WAL", "PRAGMA encoding = \"UTF-8\""};

Exception::YError MakeError(unsigned int logType, unsigned int code, unsigned int line,
                            const char* function, const Zyn::YString& text)
{
    return MakeDbError(logType, code, s_file, line, function, text);
}

YSQLiteError MakeError(unsigned int logType, unsigned int code, int result, unsigned int line,
                       const char* function, const Zyn::YString& text)
{
    return MakeSQLiteError(logType, code, result, s_file, line, function, text);
}

// During the first second of a wait: sleeps that grow from 50 us to 1 ms, so
// a lock freed soon is taken soon without spinning on the processor.
void BackOff(int calls)
{
    // The sleep doubles with each call: 50 us for call 0, 100 for call 1, 800 for call 4. Call 5
    // would give 1600 and is cut to 1000; capping the shift at 5 keeps it small however long the
    // wait gets.
    const unsigned int shift = calls < 5 ? static_cast<unsigned int>(calls) : 5;
    unsigned long long us = 50ULL << shift;
    if (us > 1000)
        us = 1000;
    Thread::Sleep(Time::YDuration(Time::PRECISION_MICROSECOND, us));
}

} // namespace

// Counts connections whose setup succeeded; atomic because connections may open and close on
// different threads.
std::atomic<unsigned int> YConnection::s_connectionCount(0);

YConnection::YConnection(YInstanceBase* instance, Zyn::File::YPath path)
    : YConnectionBase(instance)
    , m_busyTimedOut(false)
    , m_busyStart(0)
    , m_path(std::move(path))
    , m_handle(nullptr)
    , m_transactionStatements{}
{
    Initialize();
    ZYN_LOG(LOG_DB, Log::GetLogPrefix(*this),
            "SQLite connection opened " << m_path << " total connections "
                                        << static_cast<unsigned long long>(s_connectionCount));
}

YConnection::~YConnection()
{
    // An exception leaving a destructor would end the process, so a YError from closing is dropped
    // here.
    try
    {
        Deinitialize();
    }
    catch (const Exception::YError&)
    {
    }
}

unsigned int YConnection::GetConnectionCount()
{
    return s_connectionCount.load();
}

// False means that the engine was busy and one poll has passed, so the caller must repeat the
// call.
bool YConnection::CheckSetupResult(int result, unsigned int line, const char* function) const
{
    return ApplyResultRule(result, GetBackingConnection(), Zyn::YString(), Zyn::YString(), s_file,
                           line, function);
}

// Cleans up after a setup that failed between the open and the last setting. The connection was
// not counted yet, so the count stays as it is, and the close result is ignored because the setup
// error is already on its way.
void YConnection::CloseFailedOpen()
{
    if (m_handle == nullptr)
        return;
    FinalizeTransactionStatements();
    (void)sqlite3_close(m_handle);
    m_handle = nullptr;
    ZYN_LOG(LOG_DB, Log::GetLogPrefix(*this),
            "SQLite connection closed " << m_path << " total connections "
                                        << static_cast<unsigned long long>(s_connectionCount));
}

// Opens the file, installs the busy handler, then applies the settings. The start time is taken
// once, so the busy limit covers these steps together and does not begin anew for each.
void YConnection::InitializeInternal()
{
    const unsigned long long start = Time::YPrecise::Now().GetTicks();
    // SQLITE_OPEN_URI lets a path such as "file::memory:?cache=shared" be read as a URI rather
    // than as a file name.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI;
    for (;;)
    {
        sqlite3* handle = nullptr;
        const int result = sqlite3_open_v2(m_path.AsUnixPath().c_str(), &handle, flags, nullptr);
        if (result == SQLITE_OK)
        {
            // The member is set only for a successful open, so a failed attempt leaves no handle
            // for later calls to use.
            m_handle = handle;
            break;
        }
        // The engine may hand out a handle even when the open failed: its
        // message is read, then it is freed.
        const Zyn::YString message(handle != nullptr ? sqlite3_errmsg(handle) : "");
        (void)sqlite3_close(handle);
        if (result == SQLITE_BUSY)
        {
            Thread::Poll();
            CheckSetupWait(start, m_path.AsUnixPath(), __LINE__);
            continue;
        }
        if (result == SQLITE_LOCKED)
            throw MakeError(LOG_CRITICAL, ZYNERR_RETRY, result, __LINE__, "InitializeInternal",
                            Zyn::YString());
        if (result == SQLITE_CONSTRAINT)
            throw MakeError(LOG_CRITICAL, ZYNERR_CONSTRAINT, result, __LINE__, "InitializeInternal",
                            Zyn::YString());
        // SQLite gives no handle when it cannot allocate one, so there is no engine message to
        // report.
        if (handle == nullptr)
            throw MakeError(LOG_CRITICAL, ZYNERR_NOT_INITIALIZED, __LINE__, "InitializeInternal",
                            "Connection not established to sqlite3");
        throw MakeError(LOG_CRITICAL, ZYNERR_SQLITE_FAILURE, result, __LINE__, "InitializeInternal",
                        Zyn::YString(" ") + message);
    }

    try
    {
        // The handler goes in before the settings, so that a setting such as the switch to WAL can
        // wait for a lock inside the engine.
        while (!CheckSetupResult(sqlite3_busy_handler(m_handle, &BusyHandler_Bootstrap, this),
                                 __LINE__, "InitializeInternal"))
        {
            CheckSetupWait(start, "sqlite3_busy_handler", __LINE__);
        }
        for (const char* setting : s_settings)
        {
            // A setting that meets a lock has waited in the busy handler
            // already; it is repeated only while the busy limit lasts.
            while (!CheckSetupResult(sqlite3_exec(m_handle, setting, nullptr, nullptr, nullptr),
                                     __LINE__, "InitializeInternal"))
            {
                CheckSetupWait(start, setting, __LINE__);
            }
        }
    }
    catch (...)
    {
        // When setup fails inside the constructor, this class's destructor does not run; without
        // this call the handle would leak.
        CloseFailedOpen();
        throw;
    }
    ++s_connectionCount;
}

// Returns while setup may go on waiting and raises DEADLOCK once the busy limit is used up. The
// stop request is looked at first, so a thread being ended does not report a deadlock.
void YConnection::CheckSetupWait(unsigned long long start, const Zyn::YString& what,
                                 unsigned int line) const
{
    Thread::TerminateCheck();
    const unsigned long long now = Time::YPrecise::Now().GetTicks();
    // The values are unsigned: if the clock stepped back from 7 to 5, the plain difference would
    // wrap to a huge number and end the wait at once. It counts as 0 instead.
    const unsigned long long elapsed = now > start ? now - start : 0;
    if (elapsed < GetParent()->GetBusyTimeLimit().AsNanoseconds())
        return;
    Debug::EnterDebugger();
    throw MakeError(LOG_CRITICAL, ZYNERR_DEADLOCK, SQLITE_BUSY, line, "InitializeInternal", what);
}

void YConnection::DeinitializeInternal()
{
    // A connection that is already closed, or whose setup failed, has no handle, so a repeated
    // call does nothing.
    if (m_handle == nullptr)
        return;
    // sqlite3_close refuses with SQLITE_BUSY while compiled statements remain, so the connection's
    // own are released first.
    FinalizeTransactionStatements();
    // SQLITE_BUSY: statements of this connection are still held somewhere.
    while (!CheckSetupResult(sqlite3_close(m_handle), __LINE__, "DeinitializeInternal"))
    {
    }
    m_handle = nullptr;
    // The value comes from the decrement itself, so the log line shows the count as this close
    // left it, even if another thread changes it meanwhile.
    const unsigned int count = --s_connectionCount;
    ZYN_LOG(LOG_DB, Log::GetLogPrefix(*this),
            "SQLite connection closed " << m_path << " total connections "
                                        << static_cast<unsigned long long>(count));
}

sqlite3* YConnection::GetBackingConnection() const
{
    if (m_handle == nullptr)
        throw MakeError(LOG_CRITICAL, ZYNERR_NOT_INITIALIZED, __LINE__, "GetBackingConnection",
                        "Connection not established to sqlite3");
    return m_handle;
}

boost::shared_ptr<YTransactionBase> YConnection::AllocateTransaction(TransactionType type)
{
    return boost::make_shared<YTransaction>(this, type);
}

// Opens a second handle on the same path for the same instance, with the full setup. The new
// connection has its own busy state and transaction statements.
boost::shared_ptr<YConnectionBase> YConnection::Duplicate() const
{
    return boost::make_shared<YConnection>(GetParent(), m_path);
}

void YConnection::Exec(const Zyn::YString& sql)
{
    sqlite3* handle = GetBackingConnection();
    // The engine can return SQLITE_BUSY without calling the busy handler, for instance when
    // waiting could not resolve the conflict. A flag left over from an earlier wait would then
    // turn a retry into a deadlock error.
    m_busyTimedOut = false;
    CheckExecResult(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr), sql);
}

// Runs a transaction statement from a per-connection slot, compiled at its first use and reused
// after that. which indexes both the texts and the slots, so the enumeration and the text table
// must keep the same order.
void YConnection::ExecTransactionStatement(TransactionStatement which)
{
    sqlite3* handle = GetBackingConnection();
    const char* const sql = s_transactionTexts[which];
    sqlite3_stmt*& statement = m_transactionStatements[which];
    if (statement == nullptr &&
        sqlite3_prepare_v2(handle, sql, -1, &statement, nullptr) != SQLITE_OK)
    {
        // The text run the long way gives the error the compilation met.
        statement = nullptr;
        Exec(sql);
        return;
    }
    m_busyTimedOut = false;
    // A successful run ends in SQLITE_DONE, as these statements return no rows; it is mapped to
    // SQLITE_OK below so that both ways of executing share one check. Without the reset the
    // statement could not be run afresh next time.
    const int result = sqlite3_step(statement);
    // The reset keeps the step's error and message for the check.
    (void)sqlite3_reset(statement);
    CheckExecResult(result == SQLITE_DONE ? SQLITE_OK : result, sql);
}

void YConnection::FinalizeTransactionStatements()
{
    // Finalizing null does nothing, so unused slots need no test. Clearing the slot prevents a
    // second finalize and makes a later use compile again.
    for (sqlite3_stmt*& statement : m_transactionStatements)
    {
        (void)sqlite3_finalize(statement);
        statement = nullptr;
    }
}

// Unlike the setup rule, this one does not poll and repeat: a lock conflict becomes RETRY, so that
// the caller can restart its whole unit of work with its transaction rolled back.
void YConnection::CheckExecResult(int result, const Zyn::YString& sql) const
{
    switch (result)
    {
    case SQLITE_OK:
        return;
    case SQLITE_LOCKED:
        throw MakeError(LOG_ZYN_EXC, ZYNERR_RETRY, result, __LINE__, "Exec", Zyn::YString());
    case SQLITE_BUSY:
        // The flag is set when the handler used up the busy limit. Otherwise the engine skipped
        // the handler or the thread was asked to stop, and RETRY lets the unit of work check for
        // the stop.
        if (m_busyTimedOut)
        {
            Debug::EnterDebugger();
            throw MakeError(LOG_CRITICAL, ZYNERR_DEADLOCK, result, __LINE__, "Exec", sql);
        }
        throw MakeError(LOG_ZYN_EXC, ZYNERR_RETRY, result, __LINE__, "Exec", Zyn::YString());
    case SQLITE_CONSTRAINT:
        throw MakeError(LOG_CRITICAL, ZYNERR_CONSTRAINT, result, __LINE__, "Exec", Zyn::YString());
    default:
        break;
    }
    // Extended result codes are off: the primary code is the result itself.
    throw MakeError(LOG_CRITICAL, ZYNERR_SQLITE_FAILURE, result, __LINE__, "Exec",
                    Zyn::YString("Failed to step ") + std::to_string(result) + " " +
                        sqlite3_errmsg(m_handle));
}

unsigned long long YConnection::GetLastInsertedRowId() const
{
    // The engine's row ids are signed, so a negative one comes out as a large number: -1 becomes
    // 18446744073709551615.
    return static_cast<unsigned long long>(sqlite3_last_insert_rowid(GetBackingConnection()));
}

boost::shared_ptr<YStatementBase> YConnection::PrepareStatementInternal(const Zyn::YString& sql)
{
    return boost::make_shared<YStatement>(this, sql);
}

// No cleanup callback is registered for userData, so the caller keeps ownership and must keep it
// alive while the function can be called.
void YConnection::AddFunction(const Zyn::YString& name, unsigned int argumentCount,
                              void (*function)(sqlite3_context*, int, sqlite3_value**),
                              void* userData)
{
    sqlite3* handle = GetBackingConnection();
    const int result =
        sqlite3_create_function(handle, name.c_str(), static_cast<int>(argumentCount), SQLITE_UTF8,
                                userData, function, nullptr, nullptr);
    if (result != SQLITE_OK)
        throw MakeError(LOG_CRITICAL, ZYNERR_SQLITE_FAILURE, result, __LINE__, "AddFunction",
                        Zyn::YString("Failed to create function ") + name + ": " +
                            sqlite3_errmsg(handle));
}

// The engine stores the bare pointer without a destructor, so comparator must stay alive as long
// as this connection may use the collation.
void YConnection::AddCollation(const Zyn::YString& name, Zyn::String::IComparator* comparator)
{
    sqlite3* handle = GetBackingConnection();
    const int result = sqlite3_create_collation(handle, name.c_str(), SQLITE_UTF8, comparator,
                                                &CollationCompare_Bootstrap);
    if (result != SQLITE_OK)
        throw MakeError(LOG_CRITICAL, ZYNERR_SQLITE_FAILURE, result, __LINE__, "AddCollation",
                        Zyn::YString("Failed to create collation ") + name + ": " +
                            sqlite3_errmsg(handle));
}

// Adapts the engine's callback to the comparator: the engine passes length before text, Compare
// takes text before length. The lengths are needed because the texts need not end in a zero byte.
int YConnection::CollationCompare_Bootstrap(void* comparator, int firstLength, const void* first,
                                            int secondLength, const void* second)
{
    return static_cast<Zyn::String::IComparator*>(comparator)
        ->Compare(first, firstLength, second, secondLength);
}

void YConnection::ReleaseMemory()
{
    (void)sqlite3_db_release_memory(GetBackingConnection());
}

void YConnection::RegisterProgressHandler(int instructions, int (*handler)(void*), void* context,
                                          boost::shared_ptr<void> keepAlive)
{
    // The new handler is installed before the assignment lets go of the previous context, so the
    // engine is not left pointing at a context that has just been freed.
    sqlite3_progress_handler(GetBackingConnection(), instructions, handler, context);
    m_progressContext = std::move(keepAlive);
}

// Called by the engine while a lock is held elsewhere; a nonzero return tries the lock again, 0
// gives up with SQLITE_BUSY. calls counts from 0 within one wait, so 0 marks the start of a new
// one and resets the shared state.
int YConnection::BusyHandler_Bootstrap(void* argument, int calls)
{
    YConnection* connection = static_cast<YConnection*>(argument);
    const unsigned long long now = Time::YPrecise::Now().GetTicks();
    if (calls == 0)
    {
        connection->m_busyStart = now;
        connection->m_busyTimedOut = false;
    }
    const unsigned long long elapsed =
        now > connection->m_busyStart ? now - connection->m_busyStart : 0;
    if (elapsed >= connection->GetParent()->GetBusyTimeLimit().AsNanoseconds())
    {
        connection->m_busyTimedOut = true;
        return 0;
    }
    // Short growing sleeps serve the first second; after that the longer poll keeps a long wait
    // cheap.
    if (elapsed < s_spinPhaseNs)
        BackOff(calls);
    else
        Thread::Poll();
    // Giving up for a stop request leaves the timeout flag false, so the check after the statement
    // raises RETRY and not DEADLOCK.
    return Thread::IsTerminated() ? 0 : 1;
}

} // namespace SQLite
} // namespace Db
} // namespace Zyn
