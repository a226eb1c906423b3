#pragma once

// What the shared main of the agent test programs sets up before any test runs
// (zyn_add_agent_test_dir links it in place of GoogleTest's own main):
// - the system's log types are registered by name (bkp_msg_register), first
//   thing, as the agent's host does; the error codes are registered at load by
//   the linked bkperr unit;
// - a private directory is made with mkdtemp (mode 0700) under TMPDIR or /tmp,
//   TMPDIR is pointed at it so that helper programs keep their files inside,
//   and the directory is removed with its contents when the program ends.
// The program's path ids are to be pointed into the same directory once the
// file layer provides them, so that no agent test writes outside it.

#include <string>

namespace ZynTest
{
// The private directory of this test program, without a trailing slash.
const std::string& GetAgentTestDirectory();
} // namespace ZynTest
