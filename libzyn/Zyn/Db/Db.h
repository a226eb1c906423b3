#pragma once

// The database layer: instances with their connection pools, connections with
// their statement caches, nested transactions, database objects with retried
// units of work, and queries; all on SQLite.

#include "Zyn/Db/IDb.h"
#include "Zyn/Db/SQLite/DatabaseFiles.h"
#include "Zyn/Db/SQLite/Memory.h"
#include "Zyn/Db/SQLite/YConnection.h"
#include "Zyn/Db/SQLite/YDb.h"
#include "Zyn/Db/SQLite/YInstance.h"
#include "Zyn/Db/SQLite/YQuery.h"
#include "Zyn/Db/SQLite/YStatement.h"
#include "Zyn/Db/SQLite/YTransaction.h"
#include "Zyn/Db/TransactionType.h"
#include "Zyn/Db/YConnectionBase.h"
#include "Zyn/Db/YDbBase.h"
#include "Zyn/Db/YInstanceBase.h"
#include "Zyn/Db/YQueryBase.h"
#include "Zyn/Db/YStatementBase.h"
#include "Zyn/Db/YTransactionBase.h"
#include "Zyn/File/YPath.h"
#include "Zyn/String/YString.h"

namespace Zyn
{
namespace Db
{

// The escape character of LIKE patterns.
static const Zyn::YString SQL_ESCAPE_STRING("\\");

namespace SQLite
{
// A database in memory, shared by every connection of the process.
static const Zyn::File::YPath MEMORY_PATH(Zyn::YString("file::memory:?cache=shared"));
static const Zyn::YString CASE_SENSITIVE_COLLATION("BINARY");
static const Zyn::YString CASE_INSENSITIVE_COLLATION("NOCASE");
} // namespace SQLite

} // namespace Db
} // namespace Zyn
