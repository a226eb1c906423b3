#pragma once

#include <utility>
#include <vector>

#include "Zyn/String/YString.h"

namespace Zyn
{
namespace Environment
{
// The process's recorded command line. Recording appends and has no lock: it
// runs on the main thread before other threads start; afterwards the list is
// only read.

// Appends argv[0..argc) to the recorded list, then sets path id 3 to the
// directory of the running executable (GetPathToSelf's failure propagates;
// the arguments stay recorded).
void SetCommandline(int argc, char** argv);
// A copy of the recorded arguments, the program path first.
std::vector<Zyn::YString> GetCommandlineArgs();
// The recorded arguments joined by single blanks, unquoted.
Zyn::YString GetCommandline();
// The text after the first "=" of the first argument that starts with
// "-" key "=" (ASCII case ignored); empty when none does.
Zyn::YString GetCommandlineKeyValue(const Zyn::YString& key);
// Whether an argument equals option byte for byte.
bool IsCommandlineOptionPresent(const Zyn::YString& option);
// The file name of the running executable.
Zyn::YString GetExecutableName();
// Splits a command text into the program and its arguments: double quotes
// group words (blanks inside kept), there are no escapes. Never fails.
std::pair<Zyn::YString, std::vector<Zyn::YString>> ParseCommandLine(const Zyn::YString& text);
} // namespace Environment
} // namespace Zyn
