#pragma once

#include <memory>

#include <boost/shared_ptr.hpp>

#include "Zyn/Db/IDb.h"
#include "Zyn/Signal/YConnection.h"
#include "Zyn/String/YString.h"
#include "Zyn/Util/YMacroManager.h"

namespace Zyn
{
namespace Db
{

// The engine-independent database object: backing instance, a private macro
// set through which every SQL text of the object is expanded (the table name
// is the macro "$table$"), query creation, and the link to the instance's
// connection-created signal. Constructors, Initialize and Deinitialize are
// not synchronised with users: call them before and after other threads use
// the object.
class YDbBase : public virtual IDb
{
public:
    explicit YDbBase(Zyn::YString table);
    YDbBase(boost::shared_ptr<YInstanceBase> instance, Zyn::YString table);
    // Does not deinitialise.
    ~YDbBase() override;

    YDbBase(const YDbBase&) = delete;
    YDbBase& operator=(const YDbBase&) = delete;

    std::unique_ptr<YQueryBase> AllocateQuery(const Zyn::YString& sql) const override;
    std::unique_ptr<YQueryBase> ExecQuery(const Zyn::YString& sql) const override;
    boost::shared_ptr<YInstanceBase> GetBackingInstance() const override;
    // Stores the instance, then Initialize().
    void Initialize(boost::shared_ptr<YInstanceBase> instance) override;
    // Connects OnConnectionCreated to the instance's connection-created
    // signal, replacing an earlier connection. YError 22 without an instance.
    void Initialize() override;
    // Disconnects, then drops the instance.
    void Deinitialize() override;
    YConnectionBase* GetCurrentConnection() const override;
    Zyn::YString GetTableName() const override;

    // The text with this object's macros expanded; every query's text passes
    // through it. Every key is "$name$": a text for which HasMacros is false
    // comes out as it went in.
    Zyn::YString PrepareQuery(Zyn::YString sql) const;
    static bool HasMacros(const Zyn::YString& sql);

    // Sets the macro "table"; refused with YError 17 once an instance is set.
    void SetTableName(const Zyn::YString& name);
    void RegisterMacro(const Zyn::YString& name, const Zyn::YString& value);
    // key written as the set stores it ("$name$").
    bool IsMacroSet(const Zyn::YString& key) const;
    Zyn::YString ExpandMacros(const Zyn::YString& text) const;
    unsigned long long GetLastInsertedRowId() const;

protected:
    // A new query for sql, not prepared; sql must live until the query's
    // Prepare, which AllocateQuery runs at once (the query need not copy it).
    virtual std::unique_ptr<YQueryBase> InstantiateQuery(const Zyn::YString& sql) const = 0;
    // Called for every connection the instance creates, before its first use.
    virtual void OnConnectionCreated(YConnectionBase* connection);

private:
    boost::shared_ptr<Signal::YConnection> m_slot;
    boost::shared_ptr<YInstanceBase> m_instance;
    Util::YMacroManager m_macros;
};

} // namespace Db
} // namespace Zyn
