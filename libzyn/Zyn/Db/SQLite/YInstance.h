#pragma once

#include <vector>

#include <boost/shared_ptr.hpp>
#include <sqlite3.h>

#include "Zyn/Db/YInstanceBase.h"
#include "Zyn/File/YPath.h"
#include "Zyn/String/YString.h"

namespace Zyn
{
namespace String
{
class IComparator;
}
namespace Db
{
namespace SQLite
{

// One SQLite database file and its connection pool. Carries the SQL
// functions and collations that every pooled connection must have.
class YInstance : public YInstanceBase
{
public:
    struct FunctionInfo
    {
        Zyn::YString name;
        unsigned int argumentCount;
        void (*function)(sqlite3_context*, int, sqlite3_value**);
        void* userData;
    };
    struct CollationInfo
    {
        Zyn::YString name;
        boost::shared_ptr<Zyn::String::IComparator> comparator;
    };

    // Opens the prototype connection on path (creating the file), then
    // registers the instance.
    explicit YInstance(Zyn::File::YPath path);
    // The same with the busy time limit set before the prototype opens, so
    // that the open itself gives up after busyTimeLimit.
    YInstance(Zyn::File::YPath path, const Time::YDuration& busyTimeLimit);
    ~YInstance() override;

    // Under the instance lock (written) and the pool lock: retires today's
    // connections, registers the function on the prototype and remembers it
    // for every connection made from now on. A failure propagates and leaves
    // the list unchanged. A thread that holds a lease on this instance (inside
    // a unit of work, say) may not register: YError 58, as it would wait for
    // itself.
    void RegisterFunction(const Zyn::YString& name, unsigned int argumentCount,
                          void (*function)(sqlite3_context*, int, sqlite3_value**), void* userData);
    // The same for a collation; the instance keeps the comparator alive.
    void RegisterCollation(const Zyn::YString& name,
                           boost::shared_ptr<Zyn::String::IComparator> comparator);

    // Empties the database: waits until no unit of work runs and every leased
    // connection has come back, closes every connection, removes the file with
    // its "-wal" and "-shm" companions and opens a new, empty database at the
    // path. A thread that holds a lease on this instance may not truncate it
    // (YError 58). When the file cannot be deleted it is moved aside.
    void Truncate() override;

    Zyn::File::YPath GetPath() const { return m_path; }

protected:
    void InitializeConnection(boost::shared_ptr<YConnectionBase> connection) override;

private:
    // Opens the prototype connection and registers the instance.
    void OpenPrototype();
    // Raises 58 when the calling thread holds a lease on this instance.
    void RefuseWhileLeased(const char* function, unsigned int line) const;

    Zyn::File::YPath m_path;
    std::vector<FunctionInfo> m_functions;
    std::vector<CollationInfo> m_collations;
};

} // namespace SQLite
} // namespace Db
} // namespace Zyn
