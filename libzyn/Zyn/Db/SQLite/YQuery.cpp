/*
 * Runs one SQL statement through SQLite's prepare, bind, step and column calls. Binds fill the
 * parameters from left to right through a running position; the first step sets the remaining ones
 * to NULL, then each step either offers a row to the getters or ends the query. A reset rewinds
 * the position so that the same statement can be bound and run again. Engine results become the
 * framework's errors, with lock conflicts kept apart from real failures.
 */
#include "Zyn/Db/SQLite/YQuery.h"

#include <cstring>
#include <utility>

#include "Zyn/Db/DbError.h"
#include "Zyn/Db/SQLite/ResultRule.h"
#include "Zyn/Db/SQLite/YConnection.h"
#include "Zyn/Db/SQLite/YSQLiteError.h"
#include "Zyn/Db/SQLite/YStatement.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/Thread/Thread.h"
#include "Zyn/Thread/YTaskBlockPool.h"
#include "Zyn/ZynFoundation/boostapi.h"

namespace Zyn
{
namespace Db
{
namespace SQLite
{

namespace
{

const char* const s_file = "libzyn/Zyn/Db/SQLite/YQuery";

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

} // namespace

YQuery::YQuery(YDbBase* db, Zyn::YString sql)
    : YQueryBase(db, std::move(sql))
{
    // SQLite numbers parameters from 1, while result columns count from 0.
    m_bindPosition = 1;
}

YQuery::YQuery(YDbBase* db, const Zyn::YString& sql, BorrowText borrow)
    : YQueryBase(db, sql, borrow)
{
    m_bindPosition = 1;
}

namespace
{
// Bindings up to this many bytes stay with a statement given back.
const unsigned long long s_keptBindingBytes = 4096;
} // namespace

// Giving the statement back resets it: no reset of its own first.
YQuery::~YQuery()
{
    ReleaseLargeBindings();
}

void YQuery::ReleaseLargeBindings() const
{
    // sqlite3_reset leaves bindings in place, so a large text or blob would stay in memory with a
    // statement that is kept. A total of 4096 bytes is left alone, 4097 is cleared. The test of
    // m_statement keeps GetBackingStatement from throwing in the destructor.
    if (m_boundBytes > s_keptBindingBytes && m_statement)
        (void)sqlite3_clear_bindings(GetBackingStatement());
}

void YQuery::BindRestNull(sqlite3_stmt* handle)
{
    // Old values survive a reset, so without this a parameter left out of the new run would reuse
    // its value from the previous one. With 4 parameters and 2 bound, the position is 3 and
    // parameters 3 and 4 become NULL.
    m_restBound = true;
    const int count = sqlite3_bind_parameter_count(handle);
    for (int index = Util::NumericCast<int>(m_bindPosition); index <= count; ++index)
        (void)sqlite3_bind_null(handle, index);
}

void* YQuery::operator new(std::size_t size)
{
    // A class derived from this one, larger, comes from the heap.
    if (size != sizeof(YQuery))
        return ::operator new(size);
    // Blocks of exactly this size come from the task block pool; operator delete makes the same
    // size test, so a block returns to where it came from.
    return Thread::YTaskBlockAllocator<YQuery>().allocate(1);
}

void YQuery::operator delete(void* address, std::size_t size) noexcept
{
    if (size != sizeof(YQuery))
    {
        ::operator delete(address);
        return;
    }
    Thread::YTaskBlockAllocator<YQuery>().deallocate(static_cast<YQuery*>(address), 1);
}

YStatement& YQuery::GetStatement() const
{
    if (!m_statement)
        throw MakeError(LOG_CRITICAL, ZYNERR_INVALID_PARAM, __LINE__, "GetBackingStatement",
                        "Statement is not set");
    return static_cast<YStatement&>(*m_statement);
}

sqlite3_stmt* YQuery::GetBackingStatement() const
{
    return GetStatement().GetBackingStatement();
}

sqlite3* YQuery::GetBackingConnection() const
{
    return static_cast<YConnection*>(GetCurrentConnection())->GetBackingConnection();
}

template <typename B>
void YQuery::Bind(const B& bind)
{
    YStatement& statement = GetStatement();
    sqlite3_stmt* handle = statement.GetBackingStatement();
    // The position advances once per value, before the call, so a repeated bind goes to the same
    // parameter.
    const int index = Util::NumericCast<int>(m_bindPosition++);
    // A result other than SQLITE_OK goes to the shared result rule: when that returns false the
    // bind is repeated, when it returns true the loop ends.
    int result = bind(handle, index);
    // The rule's texts are made only when there is something to say.
    while (result != SQLITE_OK &&
           !ApplyResultRule(result, statement.GetBackingConnection(), Zyn::YString(),
                            Zyn::YString(), s_file, __LINE__, "Bind"))
        result = bind(handle, index);
}

void YQuery::BindNull()
{
    Bind([](sqlite3_stmt* handle, int index) { return sqlite3_bind_null(handle, index); });
}

void YQuery::BindBlob(const Memory::YHeap<unsigned char>& blob)
{
    const int size = Util::NumericCast<int>(blob.Size());
    if (size == 0)
    {
        // A null data pointer would make sqlite3_bind_blob store NULL; a zero-length zeroblob
        // keeps an empty blob distinct from NULL.
        Bind([](sqlite3_stmt* handle, int index) {
            return sqlite3_bind_zeroblob(handle, index, 0);
        });
        return;
    }
    const unsigned char* data = blob;
    Bind([data, size](sqlite3_stmt* handle, int index) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes before returning, so the caller may change
        // or free the blob before the step.
        return sqlite3_bind_blob(handle, index, data, size, SQLITE_TRANSIENT);
    });
    m_boundBytes += static_cast<unsigned long long>(size);
}

void YQuery::BindString(const Zyn::YString& text)
{
    // The length is passed explicitly, so zero bytes inside the text do not cut it short. SQLite
    // takes it as an int, hence the checked cast.
    const int size = Util::NumericCast<int>(text.size());
    (void)Util::NumericCast<unsigned int>(text.size() + 1);
    const char* data = text.c_str();
    Bind([data, size](sqlite3_stmt* handle, int index) {
        return sqlite3_bind_text(handle, index, data, size, SQLITE_TRANSIENT);
    });
    m_boundBytes += static_cast<unsigned long long>(size);
}

void YQuery::BindUint32(const unsigned int& value)
{
    // The bits are kept and the sign reinterpreted: 4294967295 is stored as -1, and GetUint32
    // turns it back. SQL itself sees the negative number when it compares or sorts.
    const int bits = static_cast<int>(value);
    Bind([bits](sqlite3_stmt* handle, int index) { return sqlite3_bind_int(handle, index, bits); });
}

void YQuery::BindUint64(const unsigned long long& value)
{
    // As with 32 bits, values from 9223372036854775808 up are stored as negative numbers, and
    // GetUint64 restores them.
    const sqlite3_int64 bits = static_cast<sqlite3_int64>(value);
    Bind([bits](sqlite3_stmt* handle, int index) {
        return sqlite3_bind_int64(handle, index, bits);
    });
}

Zyn::YString YQuery::GetString(unsigned int index) const
{
    sqlite3_stmt* handle = GetBackingStatement();
    // Text first, length second: the first call may convert the column to UTF-8, and the length
    // has to describe that result. A NULL column gives an empty string, so only
    // IsFieldNullInternal tells the two apart.
    const unsigned char* text = sqlite3_column_text(handle, static_cast<int>(index));
    if (text == nullptr)
        return Zyn::YString();
    return Zyn::YString(
        reinterpret_cast<const char*>(text),
        static_cast<std::size_t>(sqlite3_column_bytes(handle, static_cast<int>(index))));
}

unsigned int YQuery::GetUint32(unsigned int index) const
{
    // SQLite returns the low 32 bits of a larger integer: 4294967297 reads as 1.
    return static_cast<unsigned int>(
        sqlite3_column_int(GetBackingStatement(), static_cast<int>(index)));
}

unsigned long long YQuery::GetUint64(unsigned int index) const
{
    return static_cast<unsigned long long>(
        sqlite3_column_int64(GetBackingStatement(), static_cast<int>(index)));
}

Memory::YHeap<unsigned char> YQuery::GetBlob(unsigned int index) const
{
    sqlite3_stmt* handle = GetBackingStatement();
    const void* data = sqlite3_column_blob(handle, static_cast<int>(index));
    const int size = sqlite3_column_bytes(handle, static_cast<int>(index));
    Memory::YHeap<unsigned char> blob;
    // SQLite returns a null pointer for a zero-length blob too, so NULL and an empty blob both
    // come back as an empty heap.
    if (data == nullptr || size <= 0)
        return blob;
    blob.Resize(static_cast<unsigned long long>(size));
    // The column's memory belongs to SQLite and lasts only until the next step, reset or
    // conversion, so the bytes are copied out.
    blob.Copy(0, data, static_cast<unsigned long long>(size));
    return blob;
}

Zyn::YString YQuery::GetFieldNameInternal(unsigned int index) const
{
    return Zyn::YString(sqlite3_column_name(GetBackingStatement(), static_cast<int>(index)));
}

unsigned int YQuery::GetFieldIndexInternal(const Zyn::YString& /*name*/) const
{
    throw MakeError(LOG_CRITICAL, ZYNERR_NOT_SUPPORTED, __LINE__, "GetFieldIndexInternal",
                    "GetFieldIndexInternal not supported");
}

bool YQuery::IsFieldNullInternal(unsigned int index) const
{
    return sqlite3_column_type(GetBackingStatement(), static_cast<int>(index)) == SQLITE_NULL;
}

void YQuery::PrepareInternal() {}

void YQuery::FinalizeInternal()
{
    (void)sqlite3_reset(GetBackingStatement());
}

void YQuery::ResetInternal()
{
    sqlite3_stmt* handle = GetBackingStatement();
    (void)sqlite3_reset(handle);
    // The binds after the reset replace the old values in place; those the
    // query leaves out become NULL at its first step.
    ReleaseLargeBindings();
    // Counting starts anew for the next run; ReleaseLargeBindings above still needed the old
    // total.
    m_boundBytes = 0;
    m_bindPosition = 1;
    m_restBound = false;
}

void YQuery::StepInternal()
{
    YStatement& statement = GetStatement();
    sqlite3_stmt* handle = statement.GetBackingStatement();
    // The statement's own connection: the one whose busy wait and messages
    // belong to this step.
    YConnection& connection = *statement.GetConnection();
    // Done only before the first step of a run, since SQLite refuses binds on a statement that is
    // in the middle of its rows.
    if (!m_restBound)
        BindRestNull(handle);
    // Cleared so that a wait given up by an earlier statement on this connection cannot turn a
    // fresh SQLITE_BUSY into a deadlock error.
    connection.m_busyTimedOut = false;
    const int result = sqlite3_step(handle);
    switch (result)
    {
    case SQLITE_ROW:
        m_fieldCount = static_cast<unsigned int>(sqlite3_column_count(handle));
        return;
    case SQLITE_OK:
        return;
    case SQLITE_DONE:
        // Read directly after the step, because the next change made on this connection overwrites
        // the count.
        m_rowCount = static_cast<unsigned int>(sqlite3_changes(connection.GetBackingConnection()));
        m_state = STATE_END;
        return;
    case SQLITE_BUSY:
        // SQLITE_BUSY has two meanings here. If the busy handler waited out its limit, the error
        // is ZYNERR_DEADLOCK with the SQL text; if SQLite gave up without that, it is
        // ZYNERR_RETRY.
        if (connection.m_busyTimedOut)
            throw MakeError(LOG_CRITICAL, ZYNERR_DEADLOCK, result, __LINE__, "StepInternal",
                            GetSql());
        throw MakeError(LOG_ZYN_EXC, ZYNERR_RETRY, result, __LINE__, "StepInternal",
                        Zyn::YString());
    case SQLITE_LOCKED:
        // SQLITE_LOCKED is a conflict inside the same connection or a shared cache. The busy
        // handler is not what decides it, so the flag is not consulted.
        throw MakeError(LOG_ZYN_EXC, ZYNERR_RETRY, result, __LINE__, "StepInternal",
                        Zyn::YString());
    case SQLITE_CONSTRAINT:
        throw MakeError(LOG_CRITICAL, ZYNERR_CONSTRAINT, result, __LINE__, "StepInternal",
                        GetSql() + " " + sqlite3_errmsg(connection.GetBackingConnection()));
    default:
        break;
    }
    throw MakeError(LOG_CRITICAL, ZYNERR_SQLITE_FAILURE, result, __LINE__, "StepInternal",
                    Zyn::YString("Failed to step ") + GetSql() + " " + std::to_string(result) +
                        " " + sqlite3_errmsg(connection.GetBackingConnection()));
}

} // namespace SQLite
} // namespace Db
} // namespace Zyn
