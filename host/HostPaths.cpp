/*
 * Decides the directory behind each path id and records it in the framework's path map. A table
 * supplies ids, argument names and defaults; a loop then takes the command line's value first and
 * the default second. The table's order matters, because one entry reads back what an earlier one
 * stored.
 */
#include "HostPaths.h"

#include "Zyn/Environment/CommandLine.h"
#include "Zyn/Environment/HostInfo.h"
#include "Zyn/File/PathMap.h"

namespace Tollimer
{
namespace
{
// The installed layout: the application bundle under /opt, its configuration
// under /etc/opt, and the system's database, log and temporary directories.
const char* const kProductRoot = "/opt/Tarvik Backup Agent.app";
const char* const kConfigDirectory = "/etc/opt/Tarvik Backup Agent/config";
const char* const kDatabaseDirectory = "/var/lib/qov/database";
const char* const kLogDirectory = "/var/log";
const char* const kTempDirectory = "/tmp";

constexpr unsigned int kLogId = 7;
constexpr unsigned int kCoreDumpId = 11;
} // namespace

std::vector<PathIdDefault> GetPathIdDefaults(const Zyn::YString& exeDirectory)
{
    const Zyn::YString resources =
        Zyn::File::YPath(kProductRoot).Append("Contents/Resources/resource").AsUnixPath();
    return {
        {1, "module", exeDirectory},
        {3, "root", exeDirectory},
        {4, "resources", resources},
        {5, "temp", kTempDirectory},
        {6, "config", kConfigDirectory},
        {kLogId, "log", kLogDirectory},
        {9, "database", kDatabaseDirectory},
        {10, "user_home", Zyn::YString()},
        {kCoreDumpId, "core_dump", Zyn::YString()},
        {12, "parts", Zyn::YString()},
        {32, "user_base", Zyn::YString()},
    };
}

void SetPathIds()
{
    const Zyn::YString exeDirectory = Zyn::Environment::GetPathToSelf().RemoveFile().AsUnixPath();
    for (const PathIdDefault& entry : GetPathIdDefaults(exeDirectory))
    {
        Zyn::YString directory = Zyn::Environment::GetCommandlineKeyValue(entry.m_name);
        // Reads the log id just stored, so the log entry has to precede this one in the table:
        // with -log=/data/log and no -core_dump, id 11 becomes /data/log too.
        if (directory.empty() && entry.m_id == kCoreDumpId)
            directory = Zyn::File::GetPathMap(kLogId).AsUnixPath();
        if (directory.empty())
            directory = entry.m_directory;
        // Entries with an empty default, such as user_home and parts, are not set at all unless an
        // argument names them.
        if (!directory.empty())
            Zyn::File::SetPathMap(entry.m_id, Zyn::File::YPath(directory));
    }
}
} // namespace Tollimer
