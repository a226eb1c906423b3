#pragma once

#include <vector>

#include "Zyn/String/YString.h"

namespace Zyn
{
namespace Application
{
// Takes the framework down (YInitContext::Deinitialize), starts the running
// executable again as a new process and ends this one with exit(0). The new
// process receives the extra arguments, after this process's own arguments
// (the recorded command line without its program entry) when
// keepCommandLine is set; its standard streams are on /dev/null and it holds
// no other descriptor. Does not return; a failure to start the new process
// passes to the caller with the framework already down.
[[noreturn]] void Daemonize(bool keepCommandLine, const std::vector<Zyn::YString>& extraArguments);
} // namespace Application
} // namespace Zyn
