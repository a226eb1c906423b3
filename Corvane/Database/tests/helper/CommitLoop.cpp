// Commits groups to an agent database in a loop until it is killed, and
// reports each commit on its standard output once CommitToDisk returned.
// Throughout, one look-up scope is open, and before each commit every record
// of the group committed before must be found (else it ends with status 3),
// so the kill also meets an open read.
//
// Usage: corvane_Database_helper_CommitLoop <directory> <name>
// The directory serves as the database and the configuration directory.

#include <cstdio>
#include <exception>
#include <string>

#include "Corvane/Database/YDatabase.h"
#include "Zyn/File/PathMap.h"
#include "Zyn/Thread/TaskLayer.h"

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    try
    {
        const Zyn::File::YPath directory{Zyn::YString(argv[1])};
        for (unsigned int id : {3u, 6u, 9u})
            Zyn::File::SetPathMap(id, directory);
        Zyn::Thread::InitializeTaskLayer();
        Corvane::Database::YDatabase database(
            argv[2], Corvane::Database::YDatabase::CorruptionCallback(), false);
        const Corvane::Database::YDatabase::YLookupScope lookups(database);
        for (unsigned int group = 1;; ++group)
        {
            for (unsigned int file = 0; group > 1 && file < 50; ++file)
            {
                Corvane::Database::YFileRecord found;
                const Zyn::File::YPath path(
                    Zyn::YString("/g" + std::to_string(group - 1) + "/f" + std::to_string(file)));
                if (!database.Find(path, found) || found.databaseId != (group - 1) * 1000ULL + file)
                {
                    std::fprintf(stderr, "CommitLoop: lost %s\n", path.AsUnixPath().c_str());
                    return 3;
                }
            }
            for (unsigned int file = 0; file < 50; ++file)
            {
                database.Update(Corvane::Database::YFileRecord(
                    Zyn::File::YPath(
                        Zyn::YString("/g" + std::to_string(group) + "/f" + std::to_string(file))),
                    false, Zyn::Time::YUtc(1700000000), 1, group * 1000ULL + file, "h", "s",
                    group));
            }
            char uuid[40];
            std::snprintf(uuid, sizeof uuid, "00000000-0000-0000-0000-%012u", group);
            database.CommitToDisk(Zyn::Time::YUtc(1700000000), "s", group,
                                  Zyn::Type::YUuid(Zyn::YString(uuid)));
            std::printf("committed %u\n", group);
            std::fflush(stdout);
        }
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "CommitLoop: %s\n", e.what());
        return 1;
    }
}
