#pragma once

#include <sqlite3.h>

#include "Corvane/Database/YFileRecord.h"
#include "Zyn/File/YPath.h"
#include "Zyn/String/YString.h"
#include "Zyn/Time/YDuration.h"

namespace Corvane
{
namespace Database
{
// A read-only connection of one thread to an agent database file, for the
// look-ups of file_info a walk makes one after another: one prepared SELECT
// and one read transaction held open across look-ups until EndRead, so that a
// look-up costs one index search and no lock or transaction of its own. The
// connection never writes (query_only). Used by one thread at a time.
class YLookupReader
{
public:
    // Opens the existing file; busyTimeLimit bounds the wait for a lock held
    // elsewhere. SQLite failures raise YSQLiteError 155 (89 when busy).
    YLookupReader(const Zyn::File::YPath& file, const Zyn::Time::YDuration& busyTimeLimit);
    // Ends the read and closes; errors are dropped.
    ~YLookupReader();

    YLookupReader(const YLookupReader&) = delete;
    YLookupReader& operator=(const YLookupReader&) = delete;

    // The row of storedPath (file_info's form of a path), begun a read
    // transaction first when none is open; false, and record untouched, when
    // there is none. The record gets the row's six columns, an empty stream
    // and group 0. Errors raise YSQLiteError (88 when the database is busy)
    // and end the read.
    bool Read(const Zyn::YString& storedPath, YFileRecord& record);
    // Ends the open read transaction, if any; never throws.
    void EndRead();
    bool InRead() const { return m_inRead; }
    // Look-ups since the read transaction began.
    unsigned int GetReads() const { return m_reads; }

private:
    // Raises the error of result, with what failed and SQLite's message.
    [[noreturn]] void Fail(int result, unsigned int line, const char* what) const;
    void Exec(const char* sql, unsigned int line);

    sqlite3* m_handle = nullptr;
    sqlite3_stmt* m_select = nullptr;
    // A read's BEGIN and COMMIT, prepared once: parsed afresh for every read
    // they took SQLite's allocator, whose mutex every connection shares.
    sqlite3_stmt* m_begin = nullptr;
    sqlite3_stmt* m_commit = nullptr;
    bool m_inRead = false;
    unsigned int m_reads = 0;
};
} // namespace Database
} // namespace Corvane
