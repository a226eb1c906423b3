#pragma once

#include <vector>

#include "Zyn/File/YPath.h"
#include "Zyn/String/YString.h"

namespace Zyn
{
namespace Environment
{
// Codes of an elevation the user refused or cancelled (framework-kind errors
// of log type 15 whose code is the status, as the platform reports them).
constexpr int kElevationDenied = -60005;
constexpr int kElevationCanceled = -60006;

// True when the effective user id is 0.
bool IsProcessElevated();

// Runs program with administrator rights: directly when the process is
// elevated already, otherwise through sudo. The authorisation is tried
// without asking first ("sudo -n -v": a rule without a password passes);
// else on the terminal ("sudo -v") when standard input is one; else through
// the askpass program that SUDO_ASKPASS names ("sudo -A -v"); else it is
// refused. The program is then started without asking again ("sudo -n
// [XAUTHORITY=<home>/.Xauthority] --", the file passed when XAUTHORITY is
// unset and the user has one, so that root can open the user's display) and
// receives exactly the given arguments. With wait, returns its exit status
// (0 when a signal ended it), waiting on that child only; without, returns 0
// once it runs (it is reaped when it ends). Raises an errno error (ENOENT,
// log type 510) when sudo is not there, kElevationDenied when the user is
// refused or nothing can ask for the password (the error's info says which),
// kElevationCanceled when the authorisation was interrupted, and an errno
// error of log type 510 when the program cannot be started.
unsigned int ExecuteProcessElevated(const File::YPath& program,
                                    const std::vector<Zyn::YString>& arguments, bool wait);

// The id of the first other, non-zombie process whose name is name
// (case-sensitive). The kernel keeps 15 characters of a name: a longer name
// matches a process whose short name is its 15-character prefix and whose
// first argument has name as its file name. The flag has no effect. Raises
// ZYNERR_NOT_FOUND (66, log type 15) when there is none, an errno error when
// the process table cannot be read.
unsigned int FindProcessByName(const Zyn::YString& name, bool unused);

// Ends the desktop's file-manager shell ("Finder") so that the system starts
// it again. Nothing of that name runs here, so the lookup's error is logged
// (log type 510, "Error restarting shell " and the error) and the call
// returns; it never raises.
void RestartShell();
} // namespace Environment
} // namespace Zyn
