#pragma once

#include "Zyn/File/YPath.h"

namespace Zyn
{
namespace File
{

// Numbered base directories of the process (1 modules, 3 root, 5 temp,
// 6 config, 7 log, 9 database, 10 user home, 11 core dumps). Every function
// may run on any thread.

// Whether id has an entry of its own (no fallback to id 3).
bool IsPathMapSet(unsigned int id);
// Stores path under id, replacing what is there. Setting id 6 first empties
// the cache of shared profiles.
void SetPathMap(unsigned int id, const YPath& path);
// The path of id; an unset id answers with id 3. With id 3 unset raises
// ZYNERR_NOT_FOUND (66) "No path map for path id 3".
YPath GetPathMap(unsigned int id);
// Start-up of the file module: registers the macros "lc_database",
// "lc_root" and "lc_user_home" (ids 9, 3, 10, looked up at each expansion).
// Repeating it is harmless.
void Initialize();

} // namespace File
} // namespace Zyn
