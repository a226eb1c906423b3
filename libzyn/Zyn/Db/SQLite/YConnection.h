#pragma once

#include <atomic>

#include <boost/shared_ptr.hpp>
#include <sqlite3.h>

#include "Zyn/Db/YConnectionBase.h"
#include "Zyn/File/YPath.h"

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

// A connection to one SQLite database file, opened with the framework's
// settings: a bounded busy handler, synchronous NORMAL, foreign keys on, the
// WAL journal and UTF-8 text. A call that meets a lock held elsewhere either
// waits and repeats (open, PRAGMAs, close, compilation) or fails with RETRY
// (88), or with DEADLOCK (89) once the busy handler waited the instance's busy
// time limit in vain. The open and its PRAGMAs repeat only until that limit
// has passed since the open began, then fail with DEADLOCK as well.
class YConnection : public YConnectionBase
{
public:
    // Opens the file; an open that fails raises its error and no connection
    // results.
    YConnection(YInstanceBase* instance, Zyn::File::YPath path);
    // Closes (waiting for statements still held elsewhere); errors dropped.
    ~YConnection() override;

    boost::shared_ptr<YTransactionBase> AllocateTransaction(TransactionType type) override;
    boost::shared_ptr<YConnectionBase> Duplicate() const override;
    // Runs SQL text (several statements allowed) without rows.
    void Exec(const Zyn::YString& sql) override;

    // The texts that begin and end transactions.
    enum TransactionStatement : unsigned int
    {
        BEGIN_DEFERRED = 0,  // "BEGIN DEFERRED TRANSACTION;"
        BEGIN_EXCLUSIVE = 1, // "BEGIN EXCLUSIVE TRANSACTION;"
        COMMIT = 2,          // "COMMIT TRANSACTION;"
        ROLLBACK = 3,        // "ROLLBACK;"
        TRANSACTION_STATEMENT_COUNT = 4
    };
    // Runs the text as Exec does, with Exec's errors, through a statement
    // this connection compiles on first use and keeps until it closes.
    void ExecTransactionStatement(TransactionStatement which);
    unsigned long long GetLastInsertedRowId() const override;

    Zyn::File::YPath GetPath() const { return m_path; }
    // The engine handle; YError 22 "Connection not established to sqlite3"
    // when closed.
    sqlite3* GetBackingConnection() const;
    bool IsOpen() const { return m_handle != nullptr; }

    // Registers a scalar SQL function; YError 155 on failure.
    void AddFunction(const Zyn::YString& name, unsigned int argumentCount,
                     void (*function)(sqlite3_context*, int, sqlite3_value**), void* userData);
    // Registers a collation; the comparator is borrowed and must outlive the
    // connection. YError 155 on failure.
    void AddCollation(const Zyn::YString& name, Zyn::String::IComparator* comparator);
    void ReleaseMemory();
    // SQLite calls handler(context) every instructions virtual-machine steps
    // of a statement; a non-zero result interrupts it. 0 removes the handler.
    // keepAlive is held for as long as the handler may be called.
    void RegisterProgressHandler(int instructions, int (*handler)(void*), void* context,
                                 boost::shared_ptr<void> keepAlive = boost::shared_ptr<void>());

    static int BusyHandler_Bootstrap(void* connection, int calls);
    static int CollationCompare_Bootstrap(void* comparator, int firstLength, const void* first,
                                          int secondLength, const void* second);

    // The number of open SQLite connections of the process.
    static unsigned int GetConnectionCount();

    // Set when the busy handler gave up waiting; cleared when a wait starts,
    // by Exec and by a query before each step.
    bool m_busyTimedOut;

protected:
    void InitializeInternal() override;
    void DeinitializeInternal() override;
    boost::shared_ptr<YStatementBase> PrepareStatementInternal(const Zyn::YString& sql) override;

private:
    // Applies the result rule of the open, the settings and the close: 0
    // returns true, SQLITE_BUSY polls and returns false (repeat), anything else
    // raises.
    bool CheckSetupResult(int result, unsigned int line, const char* function) const;
    // Between repeats of a busy open step begun at start (monotonic ticks):
    // OPERATOR_CANCEL (68) for a thread asked to stop, DEADLOCK (89) naming
    // what once the instance's busy time limit has passed.
    void CheckSetupWait(unsigned long long start, const Zyn::YString& what,
                        unsigned int line) const;
    void CloseFailedOpen();
    // Raises Exec's error for an engine result other than SQLITE_OK.
    void CheckExecResult(int result, const Zyn::YString& sql) const;
    // Before the handle closes.
    void FinalizeTransactionStatements();

    unsigned long long m_busyStart;
    Zyn::File::YPath m_path;
    sqlite3* m_handle;
    sqlite3_stmt* m_transactionStatements[TRANSACTION_STATEMENT_COUNT];
    boost::shared_ptr<void> m_progressContext;

    static std::atomic<unsigned int> s_connectionCount;
};

} // namespace SQLite
} // namespace Db
} // namespace Zyn
