#pragma once

#include "Zyn/File/YPath.h"
#include "Zyn/String/YString.h"

namespace Corvane
{
namespace Database
{
// File steps of the agent database that need more than the framework's file
// primitives give: atomic replacement, durable copies, checked directories.
// No state; any thread. Failures raise YError with the errno mapped.

// The suffixes SQLite gives the companions of a database file.
extern const char* const g_companionSuffixes[3];

// Size in bytes of the file at path; 0 when nothing is there.
unsigned long long GetFileSizeOrZero(const Zyn::File::YPath& path);
// Whether both paths name the same existing file (same device and inode).
bool IsSameFile(const Zyn::File::YPath& first, const Zyn::File::YPath& second);
// Renames from to to, replacing what stands at to (rename(2)).
void ReplaceFile(const Zyn::File::YPath& from, const Zyn::File::YPath& to);
// Removes the "-wal", "-shm" and "-journal" companions of database; missing
// ones are no error.
void RemoveCompanions(const Zyn::File::YPath& database);
// Makes directory (and its missing parents) and checks that it is a real
// directory, not reached through a symbolic link, owned by root, mode 0700
// (set so when it was just made). YError 58 when it is not.
void CreatePrivateDirectory(const Zyn::File::YPath& directory);
// Copies from into a temporary file beside to, syncs it, renames it over to
// and syncs the directory. On failure the temporary file is removed and to
// is untouched.
void CopyFileDurably(const Zyn::File::YPath& from, const Zyn::File::YPath& to);

// What a read-only look at an existing database file found.
enum class FileInspection
{
    // Nothing there, an empty file, the agent's own tables, or a look that
    // could not be taken (busy, a log that needs recovery ...): the ordinary
    // open decides.
    Usable,
    // SQLite judged the file damaged or not a database (detail has its text,
    // result its primary code).
    Damaged,
    // A database, but not the agent's: tables without file_info or
    // commit_info, a trigger, or the agent's tables with other columns.
    Foreign
};
// Opens the file read-only (nothing written: no journal mode change, no
// recovery), reads its schema and compares it with the agent's.
FileInspection InspectDatabaseFile(const Zyn::File::YPath& path, Zyn::YString& detail, int& result);
} // namespace Database
} // namespace Corvane
