#pragma once

// What the shared main of the agent test programs sets up before any test runs
// (zyn_add_agent_test_dir links it in place of GoogleTest's own main):
// - the system's log types are registered by name (bkp_msg_register), first
//   thing, as the agent's host does; the error codes are registered at load by
//   the linked bkperr unit;
// - a private directory is made with mkdtemp (mode 0700) under TMPDIR or /tmp,
//   TMPDIR is pointed at it so that helper programs keep their files inside,
//   and the directory is removed with its contents when the program ends;
// - the path ids the agent reads point into that directory, each at a
//   subdirectory of its own made there (mode 0700), as the host sets them:
//   3 root is the directory itself, 11 core dumps shares 7 log, and 1 module
//   is the build's directory of the agent core library (read only).
//   GetAgentTestPathIds lists them.

#include <string>
#include <utility>
#include <vector>

namespace ZynTest
{
// The private directory of this test program, without a trailing slash.
const std::string& GetAgentTestDirectory();

// The path ids set inside the private directory and their directories, in the
// order they were set; id 1 is not among them.
const std::vector<std::pair<unsigned int, std::string>>& GetAgentTestPathIds();

// Makes the path ids' directories again (mode 0700, with any missing parent),
// after a tmpfs mounted over /tmp in a test's own mount namespace has hidden
// them.
void RemakeAgentTestDirectories();
} // namespace ZynTest
