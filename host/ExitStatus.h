#pragma once

#include "Zyn/Application/ExitStatus.h"

namespace Tollimer
{
// One mapping for the host and the setup program.
using Zyn::Application::ExitStatusForCode;
} // namespace Tollimer
