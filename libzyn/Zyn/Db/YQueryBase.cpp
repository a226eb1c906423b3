/*
 * Drives a query through its states while derived classes do the engine's work in the Internal
 * methods. A constructor settles the text, Prepare trades it for a statement of the current
 * connection, and Step runs or advances that statement. Reset leads back to prepared, so the same
 * statement can be bound and run again. Each public call checks m_state before it reaches an
 * Internal method, and m_sql is repointed along the way so that it refers to a text that is still
 * alive.
 */
#include "Zyn/Db/YQueryBase.h"

#include <utility>

#include "Zyn/Db/DbError.h"
#include "Zyn/Db/YConnectionBase.h"
#include "Zyn/Db/YDbBase.h"
#include "Zyn/Db/YInstanceBase.h"
#include "Zyn/Db/YStatementBase.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/Log/Log.h"
#include "Zyn/Stats/Stats.h"
#include "Zyn/Time/YDuration.h"
#include "Zyn/Time/YPrecise.h"

namespace Zyn
{
namespace Db
{

namespace
{

const char* const s_file = "libzyn/Zyn/Db/YQueryBase";
// A first step slower than this is logged.
const unsigned long long s_slowStepNs = 1500ULL * 1000;

// Returns the error instead of throwing it, so that each call site keeps its own throw and passes
// its own __LINE__.
Exception::YError InvalidParam(unsigned int line, const char* function, const char* text)
{
    return MakeDbError(LOG_CRITICAL, ZYNERR_INVALID_PARAM, s_file, line, function, text);
}

bool IsDbLogEnabled()
{
    return Log::GetGlobalLogger() != nullptr && Log::GetGlobalRegistrar().IsMessageEnabled(LOG_DB);
}

} // namespace

YQueryBase::YQueryBase(YDbBase* db, Zyn::YString sql)
    : Util::YChildOf<YDbBase>(db)
    , m_state(STATE_NEW)
    , m_rowCount(0)
    , m_fieldCount(0)
    , m_bindPosition(0)
    , m_sql(&m_ownSql)
    , m_ownSql(db->PrepareQuery(std::move(sql)))
{
    // Counted last: if expanding the text throws, the destructor does not run either, and the
    // statistic stays balanced.
    ++Stats::Get(Stats::db_queries);
}

YQueryBase::YQueryBase(YDbBase* db, const Zyn::YString& sql, BorrowText)
    : Util::YChildOf<YDbBase>(db)
    , m_state(STATE_NEW)
    , m_rowCount(0)
    , m_fieldCount(0)
    , m_bindPosition(0)
    , m_sql(&sql)
{
    // Expansion needs a string of its own, so only a text with macros costs a copy; otherwise
    // m_sql goes on pointing at the caller's string.
    if (YDbBase::HasMacros(sql))
    {
        m_ownSql = db->PrepareQuery(sql);
        m_sql = &m_ownSql;
    }
    ++Stats::Get(Stats::db_queries);
}

YQueryBase::~YQueryBase()
{
    m_statement.reset();
    --Stats::Get(Stats::db_queries);
}

void YQueryBase::Prepare()
{
    if (m_state != STATE_NEW)
        throw InvalidParam(__LINE__, "Prepare", "Invalid state of query");
    m_statement = GetCurrentConnection()->PrepareStatement(*m_sql);
    // The statement's text lives as long as the statement: the caller's
    // string, or the query's own copy, is not needed any more.
    m_sql = &m_statement->GetSql();
    PrepareInternal();
    // Set last, so a failure in either step above leaves the query new and Step still refuses it.
    m_state = STATE_PREPARED;
}

void YQueryBase::Step()
{
    switch (m_state)
    {
    case STATE_END:
        return;
    case STATE_ACTIVE:
        StepInternal();
        return;
    case STATE_PREPARED:
        break;
    default:
        throw InvalidParam(__LINE__, "Step", "Invalid state of query");
    }

    if (!IsDbLogEnabled())
    {
        // Active is set before StepInternal, not after it, so that a state StepInternal sets
        // itself, such as end, is not overwritten.
        m_state = STATE_ACTIVE;
        StepInternal();
        return;
    }
    ZYN_LOG(LOG_DB, Log::GetLogPrefix(*this), *m_sql);
    const Time::YPrecise start = Time::YPrecise::Now();
    m_state = STATE_ACTIVE;
    StepInternal();
    const unsigned long long end = Time::YPrecise::Now().GetTicks();
    // The ticks are unsigned: without the comparison, a clock that did not advance would wrap to a
    // huge duration and be logged as slow.
    const unsigned long long took = end > start.GetTicks() ? end - start.GetTicks() : 0;
    if (took > s_slowStepNs)
        ZYN_LOG(LOG_DB, Log::GetLogPrefix(*this),
                "Execution took " << Time::YDuration(Time::YPrecise::Now().GetTicks() -
                                                     start.GetTicks()));
}

void YQueryBase::Finalize()
{
    if (m_state == STATE_NEW)
        return;
    FinalizeInternal();
}

void YQueryBase::Reset()
{
    if (m_state == STATE_NEW)
        throw InvalidParam(__LINE__, "Reset", "Invalid state of query");
    // The engine goes first: if it throws, state and counts stay as they were. Afterwards even a
    // query at its end can be stepped again.
    ResetInternal();
    m_state = STATE_PREPARED;
    m_rowCount = 0;
    m_fieldCount = 0;
}

bool YQueryBase::IsFieldNull(unsigned int index) const
{
    if (m_state != STATE_ACTIVE)
        throw InvalidParam(__LINE__, "IsFieldNull", "Invalid state of query");
    return IsFieldNullInternal(index);
}

// Takes the caller's line and function, so the error names the accessor that was misused and not
// this helper.
void YQueryBase::RequireActive(unsigned int line, const char* function, const char* text) const
{
    if (m_state != STATE_ACTIVE)
        throw InvalidParam(line, function, text);
}

Zyn::YString YQueryBase::GetFieldName(unsigned int index) const
{
    RequireActive(__LINE__, "GetFieldName", "Query state is not active");
    // Valid indexes run from 0 to m_fieldCount - 1: with 3 fields, 2 passes and 3 throws.
    if (index >= m_fieldCount)
        throw InvalidParam(__LINE__, "GetFieldName", "Field index out of range");
    return GetFieldNameInternal(index);
}

unsigned int YQueryBase::GetFieldIndex(const Zyn::YString& name) const
{
    RequireActive(__LINE__, "GetFieldIndex", "Query state is not active");
    return GetFieldIndexInternal(name);
}

YConnectionBase* YQueryBase::GetCurrentConnection() const
{
    // Looked up at each call and not stored, because the answer depends on the calling thread's
    // lease.
    return GetParent()->GetBackingInstance()->GetCurrentConnection();
}

YTransactionBase* YQueryBase::GetCurrentTransaction() const
{
    return GetCurrentConnection()->GetCurrentTransaction();
}

} // namespace Db
} // namespace Zyn
