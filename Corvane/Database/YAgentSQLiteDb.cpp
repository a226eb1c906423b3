#include "Corvane/Database/YAgentSQLiteDb.h"

#include <boost/make_shared.hpp>

#include "Corvane/Database/DatabaseLog.h"
#include "Zyn/Db/SQLite/YInstance.h"
#include "Zyn/Db/YConnectionBase.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/Log/Log.h"

namespace Corvane
{
namespace Database
{
namespace
{
const char* const kConnectionSettings[] = {
    "PRAGMA cache_size = -10240", "PRAGMA auto_vacuum = NONE", "PRAGMA case_sensitive_like = ON"};
} // namespace

YAgentSQLiteDb::YAgentSQLiteDb(const Zyn::File::YPath& path,
                               const Zyn::Time::YDuration& busyTimeLimit)
    : Zyn::Db::SQLite::YDb(boost::make_shared<Zyn::Db::SQLite::YInstance>(path, busyTimeLimit),
                           Zyn::YString())
{
    // Again, now that this class's OnConnectionCreated is the one called.
    Initialize();
}

YAgentSQLiteDb::~YAgentSQLiteDb() = default;

void YAgentSQLiteDb::OnConnectionCreated(Zyn::Db::YConnectionBase* connection)
{
    Zyn::Db::SQLite::YDb::OnConnectionCreated(connection);
    for (const char* sql : kConnectionSettings)
        LoggedExec(connection, sql);
}

void YAgentSQLiteDb::LoggedExec(Zyn::Db::YConnectionBase* connection, const Zyn::YString& sql)
{
    try
    {
        connection->Exec(sql);
    }
    catch (const Zyn::Exception::YError& error)
    {
        ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix("YAgentSQLiteDb"),
                "Error in OnConnectionCreated, while executing: " << sql
                                                                  << " Error was: " << error);
    }
}

} // namespace Database
} // namespace Corvane
