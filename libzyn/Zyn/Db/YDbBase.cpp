/*
 * Ties a database object to its instance and turns SQL text into prepared queries. The table name
 * and other macros go into the object's own set; the table name can change only while no instance
 * is stored, so it is set first. Initialize then subscribes the object to the connections its
 * instance creates. Calls about the current connection go through the instance, so they need both
 * a stored instance and a lease held by the calling thread.
 */
#include "Zyn/Db/YDbBase.h"

#include <utility>

#include "Zyn/Db/DbError.h"
#include "Zyn/Db/YConnectionBase.h"
#include "Zyn/Db/YQueryBase.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/Log/Log.h"
#include "Zyn/Stats/Stats.h"

namespace Zyn
{
namespace Db
{

namespace
{

const char* const s_file = "libzyn/Zyn/Db/YDbBase";

} // namespace

namespace Detail
{
// Counts the retry and returns the error for the caller to throw. The error names IDb and Perform
// as its origin and carries no text.
Exception::YError MakeHandedOverRetry()
{
    ++Stats::Get(Stats::db_retries);
    return MakeDbError(LOG_ZYN_EXC, ZYNERR_RETRY, "libzyn/Zyn/Db/IDb", __LINE__, "Perform",
                       Zyn::YString());
}
} // namespace Detail

YDbBase::YDbBase(Zyn::YString table)
{
    if (!table.empty())
        SetTableName(table);
}

// The delegated constructor sets the table name while m_instance is still null. Storing the
// instance any earlier would make SetTableName refuse a non-empty name.
YDbBase::YDbBase(boost::shared_ptr<YInstanceBase> instance, Zyn::YString table)
    : YDbBase(std::move(table))
{
    m_instance = std::move(instance);
}

YDbBase::~YDbBase() = default;

void YDbBase::SetTableName(const Zyn::YString& name)
{
    if (m_instance)
    {
        const Zyn::YString text =
            Zyn::YString("Cannot set table name after db was initialized ") + name;
        ZYN_LOG(LOG_CRITICAL, Log::GetLogPrefix(*this),
                "Assertion failed for (!m_instance); " << text);
        throw MakeDbError(LOG_CRITICAL, ZYNERR_ASSERTION_FAILURE, s_file, __LINE__, "SetTableName",
                          text);
    }
    m_macros.Add("table", name);
}

void YDbBase::RegisterMacro(const Zyn::YString& name, const Zyn::YString& value)
{
    m_macros.Add(name, value);
}

bool YDbBase::IsMacroSet(const Zyn::YString& key) const
{
    return m_macros.Exists(key);
}

Zyn::YString YDbBase::ExpandMacros(const Zyn::YString& text) const
{
    return m_macros.Expand(text);
}

Zyn::YString YDbBase::PrepareQuery(Zyn::YString sql) const
{
    // Every macro of this object is a fixed text: a text without '$' comes
    // out as it went in, without the set's lock.
    if (!HasMacros(sql))
        return sql;
    return m_macros.Expand(std::move(sql));
}

bool YDbBase::HasMacros(const Zyn::YString& sql)
{
    return sql.std::string::find('$') != std::string::npos;
}

Zyn::YString YDbBase::GetTableName() const
{
    return ExpandMacros("$table$");
}

boost::shared_ptr<YInstanceBase> YDbBase::GetBackingInstance() const
{
    if (!m_instance)
        throw MakeDbError(LOG_ZYN_EXC, ZYNERR_NOT_INITIALIZED, s_file, __LINE__,
                          "GetBackingInstance", "Backing instance not set");
    return m_instance;
}

void YDbBase::Initialize(boost::shared_ptr<YInstanceBase> instance)
{
    m_instance = std::move(instance);
    Initialize();
}

void YDbBase::Initialize()
{
    boost::shared_ptr<YInstanceBase> instance = GetBackingInstance();
    // The slot holds a bare this, so the object must stay in place while connected. Connections
    // created before this call are not announced to it.
    m_slot = instance->m_connectionCreated.Connect(
        [this](YConnectionBase* connection) { OnConnectionCreated(connection); });
}

void YDbBase::Deinitialize()
{
    // The signal is a member of the instance, so the slot is dropped while this object still holds
    // the instance.
    m_slot.reset();
    m_instance.reset();
}

YConnectionBase* YDbBase::GetCurrentConnection() const
{
    return GetBackingInstance()->GetCurrentConnection();
}

unsigned long long YDbBase::GetLastInsertedRowId() const
{
    return GetCurrentConnection()->GetLastInsertedRowId();
}

std::unique_ptr<YQueryBase> YDbBase::AllocateQuery(const Zyn::YString& sql) const
{
    std::unique_ptr<YQueryBase> query = InstantiateQuery(sql);
    // If preparing throws, the unique_ptr frees the query and the caller gets none.
    query->Prepare();
    return query;
}

std::unique_ptr<YQueryBase> YDbBase::ExecQuery(const Zyn::YString& sql) const
{
    std::unique_ptr<YQueryBase> query = AllocateQuery(sql);
    query->Step();
    return query;
}

void YDbBase::OnConnectionCreated(YConnectionBase* /*connection*/) {}

} // namespace Db
} // namespace Zyn
