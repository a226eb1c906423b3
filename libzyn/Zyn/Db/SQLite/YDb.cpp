/*
 * Ties the generic database object to SQLite: queries are created as YQuery, and a new connection
 * gets a progress handler when a dispatch interval is set. The setter and the handler share one
 * Dispatch of atomics, which the connection keeps alive. The handler reads the pause afresh at
 * each call, but the step interval is fixed when a connection is set up, so a change has to reset
 * the instance's connections.
 */
#include "Zyn/Db/SQLite/YDb.h"

#include <utility>

#include <boost/make_shared.hpp>

#include "Zyn/Db/SQLite/YConnection.h"
#include "Zyn/Db/SQLite/YInstance.h"
#include "Zyn/Db/SQLite/YQuery.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/Thread/Thread.h"
#include "Zyn/Thread/ThreadId.h"
#include "Zyn/ZynFoundation/boostapi.h"

namespace Zyn
{
namespace Db
{
namespace SQLite
{

YDb::YDb(boost::shared_ptr<YInstanceBase> instance, Zyn::YString table)
    : YDbBase(std::move(instance), std::move(table))
    , m_dispatch(boost::make_shared<Dispatch>())
{
}

YDb::YDb(const Zyn::File::YPath& path, Zyn::YString table)
    : YDbBase(boost::make_shared<YInstance>(path), std::move(table))
    , m_dispatch(boost::make_shared<Dispatch>())
{
}

YDb::~YDb()
{
    // An exception leaving a destructor would end the process, so a YError from the shutdown stops
    // here.
    try
    {
        // The reference is taken before Deinitialize and held locally, so the instance is still at
        // hand for the reset afterwards.
        boost::shared_ptr<YInstanceBase> instance;
        if (m_dispatch->interval != 0)
            instance = GetBackingInstance();
        Deinitialize();
        if (instance)
            instance->ResetConnections();
    }
    catch (const Exception::YError&)
    {
    }
}

std::unique_ptr<YQueryBase> YDb::InstantiateQuery(const Zyn::YString& sql) const
{
    return std::unique_ptr<YQueryBase>(
        new YQuery(const_cast<YDb*>(this), sql, YQueryBase::BorrowText()));
}

void YDb::OnConnectionCreated(YConnectionBase* connection)
{
    CreateFunctions(static_cast<YConnection*>(connection));
}

void YDb::CreateFunctions(YConnection* connection)
{
    // Read once, so the zero test and the registration see the same value even if another thread
    // changes it in between.
    const unsigned int interval = m_dispatch->interval;
    if (interval == 0)
    {
        connection->RegisterProgressHandler(0, nullptr, nullptr);
        return;
    }
    connection->RegisterProgressHandler(Util::NumericCast<int>(interval),
                                        &ProgressHandler_Bootstrap, m_dispatch.get(), m_dispatch);
}

void YDb::SetPerformanceDispatch(unsigned int interval, const Time::YDuration& pause)
{
    const unsigned int pauseMs = Util::NumericCast<unsigned int>(pause.AsMilliseconds(false));
    if (interval == m_dispatch->interval && pauseMs == m_dispatch->pauseMs)
        return;
    // Both values are stored before the reset, so a connection made after it is set up with them.
    // One still carrying the handler shares this Dispatch and meets the new pause at its next
    // call.
    m_dispatch->interval.exchange(interval);
    m_dispatch->pauseMs.exchange(pauseMs);
    GetBackingInstance()->ResetConnections();
}

int YDb::ProgressHandler_Bootstrap(void* context)
{
    const Dispatch* dispatch = static_cast<const Dispatch*>(context);
    try
    {
        Thread::TerminateCheck();
        if (dispatch->interval == 0)
            return 0;
        const unsigned int pauseMs = dispatch->pauseMs;
        if (pauseMs == 0)
            Thread::Yield();
        else if (pauseMs == 1)
            Thread::Poll();
        else if (pauseMs < 50)
            Thread::Sleep(Time::YDuration(Time::PRECISION_MILLISECOND, pauseMs));
        else
            Thread::TerminateCheckSleep(Time::YDuration(Time::PRECISION_MILLISECOND, pauseMs));
    }
    catch (const Exception::YError&)
    {
        // No exception may cross SQLite's C frames, so it becomes a non-zero result. The step then
        // ends with SQLITE_INTERRUPT, which YQuery::StepInternal raises as ZYNERR_SQLITE_FAILURE.
        return 1;
    }
    return 0;
}

std::list<Zyn::YString> YDb::GetColumnList(const Zyn::YString& table)
{
    return Perform(
        [this, &table]() {
            std::list<Zyn::YString> columns;
            std::unique_ptr<YQueryBase> query =
                AllocateQuery("SELECT name FROM pragma_table_info(?)");
            query->BindString(table);
            query->Step();
            while (!query->IsEnd())
            {
                columns.push_back(query->IsFieldNull(0) ? Zyn::YString() : query->GetString(0));
                query->Step();
            }
            return columns;
        },
        DEFERRED);
}

long long YDb::GetValueInt64(sqlite3_value* value)
{
    return sqlite3_value_int64(value);
}

int YDb::GetValueInt(sqlite3_value* value)
{
    return sqlite3_value_int(value);
}

Zyn::YString YDb::GetValueString(sqlite3_value* value)
{
    // The text call may convert the value, so the byte count must come after it: the integer 42
    // becomes "42" with 2 bytes. NULL and empty text both give an empty string.
    const unsigned char* text = sqlite3_value_text(value);
    if (text == nullptr)
        return Zyn::YString();
    return Zyn::YString(reinterpret_cast<const char*>(text),
                        static_cast<std::size_t>(sqlite3_value_bytes(value)));
}

void* YDb::GetUserData(sqlite3_context* context)
{
    return sqlite3_user_data(context);
}

} // namespace SQLite
} // namespace Db
} // namespace Zyn
