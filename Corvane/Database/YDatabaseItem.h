#pragma once

#include "Zyn/File/YPath.h"
#include "Zyn/Time/YUtc.h"

// The items of a walk over the stored records of an agent database. The
// database class names them as its own (YDatabase::ItemType and
// YDatabase::PathDbId are these types).

namespace Corvane
{
namespace Database
{
// The kind of item walked, held in 32 bits: ITEM_DIRECTORY selects
// directories, every other value (ITEM_FILE in practice) selects files.
enum ItemType : unsigned int
{
    ITEM_FILE = 0,
    ITEM_DIRECTORY = 1
};

// One item of a page of stored records.
struct PathDbId
{
    // Normalised: "/" separators, no trailing separator.
    Zyn::File::YPath path;
    unsigned long long databaseId;
    bool isDirectory;
    Zyn::Time::YUtc backupSessionTime;
};
} // namespace Database
} // namespace Corvane
