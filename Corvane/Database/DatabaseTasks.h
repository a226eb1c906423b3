#pragma once

#include <boost/shared_ptr.hpp>

#include "Zyn/Thread/YTaskManager.h"

namespace Corvane
{
namespace Database
{
// The task manager of the agent database's background work (the iterators'
// page loads), "Agent database tasks": never the master task manager, whose
// workers wait for those loads and must not be the ones to run them. Shared
// by its holders: made by the first call while none holds it, deinitialised
// and destroyed when the last holder lets go (which must not happen on one
// of its own workers). Needs the task layer while it lives.
boost::shared_ptr<Zyn::Thread::YTaskManager> AcquireDatabaseTaskManager();
} // namespace Database
} // namespace Corvane
