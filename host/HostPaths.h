#pragma once

#include <vector>

#include "Zyn/String/YString.h"

namespace Tollimer
{
// One path id the agent reads: the name under which the command line (and the
// agent's tool commands) refer to it, and its directory in the installed
// layout; an empty default leaves the id to answer with id 3.
struct PathIdDefault
{
    unsigned int m_id;
    const char* m_name;
    Zyn::YString m_directory;
};

// The path ids of the installed agent, in the order they are set: 1 module and
// 3 root are the directory of the running executable (exeDirectory), 11 core
// dumps follows 7 log unless it is given itself.
std::vector<PathIdDefault> GetPathIdDefaults(const Zyn::YString& exeDirectory);

// Sets every path id of GetPathIdDefaults: a "-<name>=<directory>" argument of
// the recorded command line wins over the default. Needs the command line
// recorded (Zyn::Environment::SetCommandline). Main thread, at start-up.
void SetPathIds();
} // namespace Tollimer
