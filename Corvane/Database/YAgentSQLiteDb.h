#pragma once

#include "Zyn/Db/SQLite/YDb.h"
#include "Zyn/File/YPath.h"
#include "Zyn/String/YString.h"
#include "Zyn/Time/YDuration.h"

namespace Corvane
{
namespace Database
{
// The SQLite database object of one agent database file. Every connection
// its instance opens gets the agent's settings: a page cache of 10240 KiB,
// no automatic vacuuming and case-sensitive LIKE. Adds no data.
class YAgentSQLiteDb : public Zyn::Db::SQLite::YDb
{
public:
    // Opens (and creates) the file through its own instance, whose
    // connections wait busyTimeLimit for a lock held elsewhere before they
    // fail with 89. The open's errors propagate (155 for SQLite failures).
    YAgentSQLiteDb(const Zyn::File::YPath& path, const Zyn::Time::YDuration& busyTimeLimit);
    ~YAgentSQLiteDb() override;

    YAgentSQLiteDb(const YAgentSQLiteDb&) = delete;
    YAgentSQLiteDb& operator=(const YAgentSQLiteDb&) = delete;

    // Runs sql on connection; an error is logged (CRITICAL) and dropped, so
    // the connection is used without that setting.
    static void LoggedExec(Zyn::Db::YConnectionBase* connection, const Zyn::YString& sql);

protected:
    void OnConnectionCreated(Zyn::Db::YConnectionBase* connection) override;
};
} // namespace Database
} // namespace Corvane
