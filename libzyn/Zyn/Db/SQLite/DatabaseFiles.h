#pragma once

#include "Zyn/File/YPath.h"
#include "Zyn/String/YString.h"

namespace Zyn
{
namespace Db
{
namespace SQLite
{

// The path of a database file's companion: the file's path with suffix
// ("-wal", "-shm") appended.
Zyn::File::YPath GetCompanionPath(const Zyn::File::YPath& database, const char* suffix);

// Removes a closed database file with its "-wal" and "-shm" companions. A
// main file that cannot be deleted is moved aside to a unique sibling name,
// so the path is free; other failures propagate.
void RemoveDatabaseFiles(const Zyn::File::YPath& database);

// Moves a database file with its companions from one path to another. The
// database is checkpointed first, so its write-ahead log is empty or gone;
// every target is checked before anything moves (YError 33 when one exists);
// moves that were done are undone when a later one fails. Connections to the
// database must be closed: a path (from or to) that an instance of this
// process has open raises YError 58 "Database is open in this process: "
// and the path, and nothing moves.
void RenameDatabaseFile(const Zyn::File::YPath& from, const Zyn::File::YPath& to);

} // namespace SQLite
} // namespace Db
} // namespace Zyn
