#pragma once

#include <boost/shared_ptr.hpp>

#include "Zyn/Memory/YHeap.h"
#include "Zyn/String/YString.h"
#include "Zyn/Util/YChildOf.h"

namespace Zyn
{
namespace Db
{

class YConnectionBase;
class YDbBase;
class YStatementBase;
class YTransactionBase;

// One SQL statement run on the calling thread's current connection of its
// database object's instance: prepared once, bound parameter by parameter,
// stepped row by row, fields read by index. States: 0 new, 1 prepared,
// 2 active, 3 end. A query belongs to the thread that holds the lease it was
// prepared in, and must be destroyed before its database object. While it
// lives it has its statement to itself.
class YQueryBase : public Util::YChildOf<YDbBase>
{
public:
    enum State : unsigned int
    {
        STATE_NEW = 0,
        STATE_PREPARED = 1,
        STATE_ACTIVE = 2,
        STATE_END = 3
    };

    // The text is expanded with the database object's macros, once, here;
    // the query keeps it.
    YQueryBase(YDbBase* db, Zyn::YString sql);
    // For a maker that prepares the query before it returns (AllocateQuery):
    // a text without macros is read in place, not copied, and must live until
    // Prepare. From then on the query runs, and GetSql gives, the text its
    // statement keeps.
    struct BorrowText
    {
    };
    YQueryBase(YDbBase* db, const Zyn::YString& sql, BorrowText);
    // Gives the statement back to its connection.
    virtual ~YQueryBase();

    YQueryBase(const YQueryBase&) = delete;
    YQueryBase& operator=(const YQueryBase&) = delete;

    // Takes the statement for the text from the current connection. State 0
    // only, else YError 58 "Invalid state of query".
    void Prepare();
    // The first step starts the statement (timed and logged under log type
    // DB), later ones move to the next row; at the end nothing happens. In
    // state 0, YError 58 "Invalid state of query".
    void Step();
    // Resets the engine's statement (the state stays); nothing in state 0.
    void Finalize();
    // Makes the query ready to run again on the same statement: the engine's
    // statement is reset and its bindings cleared, the next bind fills
    // parameter 1 and the state is prepared (1). In state 0, YError 58
    // "Invalid state of query".
    void Reset();

    bool IsEnd() const { return m_state == STATE_END; }
    State GetState() const { return m_state; }
    // State 2 only.
    bool IsFieldNull(unsigned int index) const;
    unsigned int GetFieldCount() const { return m_fieldCount; }
    // The rows the statement changed, once it completed.
    unsigned int GetRowCount() const { return m_rowCount; }
    // State 2 and an index below the field count.
    Zyn::YString GetFieldName(unsigned int index) const;
    unsigned int GetFieldIndex(const Zyn::YString& name) const;
    const Zyn::YString& GetSql() const { return *m_sql; }

    // The calling thread's connection; YError 66 without a lease.
    YConnectionBase* GetCurrentConnection() const;
    // Its outermost transaction; YError 66 without one.
    YTransactionBase* GetCurrentTransaction() const;

    // Each bind fills the next parameter, from 1 on.
    virtual void BindNull() = 0;
    virtual void BindBlob(const Memory::YHeap<unsigned char>& blob) = 0;
    virtual void BindString(const Zyn::YString& text) = 0;
    virtual void BindUint32(const unsigned int& value) = 0;
    virtual void BindUint64(const unsigned long long& value) = 0;
    // Fields of the current row.
    virtual Zyn::YString GetString(unsigned int index) const = 0;
    virtual unsigned int GetUint32(unsigned int index) const = 0;
    virtual unsigned long long GetUint64(unsigned int index) const = 0;
    virtual Memory::YHeap<unsigned char> GetBlob(unsigned int index) const = 0;

protected:
    virtual Zyn::YString GetFieldNameInternal(unsigned int index) const = 0;
    virtual unsigned int GetFieldIndexInternal(const Zyn::YString& name) const = 0;
    virtual bool IsFieldNullInternal(unsigned int index) const = 0;
    virtual void PrepareInternal() = 0;
    virtual void StepInternal() = 0;
    virtual void FinalizeInternal() = 0;
    // Resets the engine's statement and starts the binds again at the first
    // parameter; a parameter not bound again is NULL at the next step.
    virtual void ResetInternal() = 0;

    void RequireActive(unsigned int line, const char* function, const char* text) const;

    State m_state;
    unsigned int m_rowCount;
    unsigned int m_fieldCount;
    unsigned int m_bindPosition;
    // The text the query runs: m_ownSql, the caller's until Prepare, or the
    // statement's from Prepare on.
    const Zyn::YString* m_sql;
    // The expanded text, or the text a query made to keep it was given.
    Zyn::YString m_ownSql;
    boost::shared_ptr<YStatementBase> m_statement;
};

} // namespace Db
} // namespace Zyn
