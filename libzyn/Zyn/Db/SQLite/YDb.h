#pragma once

#include <atomic>
#include <list>

#include <boost/shared_ptr.hpp>
#include <sqlite3.h>

#include "Zyn/Db/YDbBase.h"
#include "Zyn/File/YPath.h"
#include "Zyn/Time/YDuration.h"

namespace Zyn
{
namespace Db
{
namespace SQLite
{

class YConnection;

// The SQLite database object. Creates SQLite queries, sets every new
// connection up through CreateFunctions, and offers the performance
// dispatch: a progress handler through which long statements become
// cancellable and paced.
class YDb : public YDbBase
{
public:
    // What the progress handler reads. Every connection that carries the
    // handler holds a reference, so the handler never outlives it, whatever
    // becomes of the database object.
    struct Dispatch
    {
        std::atomic<unsigned int> interval{0};
        std::atomic<unsigned int> pauseMs{0};
    };

    YDb(boost::shared_ptr<YInstanceBase> instance, Zyn::YString table);
    // Makes its own instance on the file; Initialize() follows.
    YDb(const Zyn::File::YPath& path, Zyn::YString table);
    // Deinitialises; with a dispatch set, also retires the instance's idle
    // connections.
    ~YDb() override;

    // From connections made after the call on, SQLite calls the progress
    // handler every interval instructions, and it pauses pause each time
    // (0 yields, 1 ms polls, up to 49 ms sleeps, longer sleeps in cancellable
    // slices); interval 0 means no handler. Unchanged values do nothing.
    // A pause above 32 bits of milliseconds raises YError 111.
    void SetPerformanceDispatch(unsigned int interval, const Time::YDuration& pause);
    // The table's column names in column order, read in one unit of work.
    std::list<Zyn::YString> GetColumnList(const Zyn::YString& table);

    // The progress handler: a cancelled thread interrupts the statement.
    static int ProgressHandler_Bootstrap(void* context);

    // Accessors for the bodies of SQL functions.
    static long long GetValueInt64(sqlite3_value* value);
    static int GetValueInt(sqlite3_value* value);
    static Zyn::YString GetValueString(sqlite3_value* value);
    static void* GetUserData(sqlite3_context* context);

protected:
    std::unique_ptr<YQueryBase> InstantiateQuery(const Zyn::YString& sql) const override;
    void OnConnectionCreated(YConnectionBase* connection) override;
    // Sets a new connection up: registers the progress handler.
    virtual void CreateFunctions(YConnection* connection);

private:
    boost::shared_ptr<Dispatch> m_dispatch;
};

} // namespace SQLite
} // namespace Db
} // namespace Zyn
