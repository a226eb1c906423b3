#pragma once

#include <cstddef>

#include <sqlite3.h>

#include "Zyn/Db/YQueryBase.h"

namespace Zyn
{
namespace Db
{
namespace SQLite
{

class YStatement;

// A query on SQLite. Unsigned values are stored as the signed integers of
// the same bits and read back unchanged. A step that meets a lock fails with
// RETRY (88), or DEADLOCK (89) when the connection's busy wait gave up; a
// constraint violation fails with CONSTRAINT (87); any other failure with
// SQLITE_FAILURE (155).
class YQuery : public YQueryBase
{
public:
    YQuery(YDbBase* db, Zyn::YString sql);
    // Reads a text without macros in place until Prepare (see YQueryBase).
    YQuery(YDbBase* db, const Zyn::YString& sql, BorrowText borrow);
    // Gives the statement back, which resets it; large bindings are dropped
    // first, small ones stay for the next query to overwrite.
    ~YQuery() override;

    // A query is made and dropped for each statement most callers run: its
    // memory comes from the per-thread block lists rather than the heap.
    static void* operator new(std::size_t size);
    static void operator delete(void* address, std::size_t size) noexcept;

    void BindNull() override;
    // An empty buffer binds an empty blob.
    void BindBlob(const Memory::YHeap<unsigned char>& blob) override;
    void BindString(const Zyn::YString& text) override;
    void BindUint32(const unsigned int& value) override;
    void BindUint64(const unsigned long long& value) override;
    // NULL reads as the empty text, 0 or the empty buffer.
    Zyn::YString GetString(unsigned int index) const override;
    unsigned int GetUint32(unsigned int index) const override;
    unsigned long long GetUint64(unsigned int index) const override;
    Memory::YHeap<unsigned char> GetBlob(unsigned int index) const override;

    // YError 58 "Statement is not set" before Prepare, "Statement not set"
    // when the text compiled to no statement.
    sqlite3_stmt* GetBackingStatement() const;
    sqlite3* GetBackingConnection() const;

protected:
    Zyn::YString GetFieldNameInternal(unsigned int index) const override;
    // Not supported: YError 86.
    unsigned int GetFieldIndexInternal(const Zyn::YString& name) const override;
    bool IsFieldNullInternal(unsigned int index) const override;
    void PrepareInternal() override;
    void StepInternal() override;
    void FinalizeInternal() override;
    void ResetInternal() override;

private:
    YStatement& GetStatement() const;
    // Runs one bind at the next parameter; a busy result polls and repeats.
    template <typename B>
    void Bind(const B& bind);
    // Gives the statement's parameters after the last bound one the value
    // NULL, once before the first step: a statement is given back to the
    // cache with its bindings in place (see m_boundBytes), and a parameter
    // this query did not bind must not keep the last query's value.
    void BindRestNull(sqlite3_stmt* handle);
    // Drops the statement's bindings when this query bound much text or
    // data, so that neither the cache nor the next user keeps a copy.
    void ReleaseLargeBindings() const;

    // Bytes of text and data this query bound. A statement given back keeps
    // small bindings, so that the next query's binds reuse their memory
    // instead of allocating it anew for each statement.
    unsigned long long m_boundBytes = 0;
    // BindRestNull ran since the last bind position reset.
    bool m_restBound = false;
};

} // namespace SQLite
} // namespace Db
} // namespace Zyn
