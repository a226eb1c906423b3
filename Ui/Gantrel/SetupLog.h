#pragma once

#include "Zyn/File/YPath.h"
#include "Zyn/Log/YLog.h"

namespace Ui
{
namespace Gantrel
{

// The setup log's fixed name in /tmp.
extern const char* const kSetupLogPath;

// Whether the name holds something the logger would refuse: anything but
// a regular file owned by the effective user with one link (a missing name
// is fine).
bool IsForeignLogFile(const Zyn::File::YPath& path);

// Renames what lies at path to a new unique name beside it (never replacing
// anything), so that the name is free for a new log. Raises an errno error.
Zyn::File::YPath SetAsideLogFile(const Zyn::File::YPath& path);

// Opens log on param's path. In a world-writable directory anyone may put a
// link, a FIFO or a file of their own at the name first: what the logger
// would refuse there is set aside and the log created anew. When the name is
// taken again before the log is open, the logger's error is raised.
void OpenSetupLog(Zyn::Log::YLog& log, const Zyn::Log::YLog::Param& param);

} // namespace Gantrel
} // namespace Ui
