#pragma once

#include <boost/shared_ptr.hpp>

#include "Zyn/Thread/YTaskManager.h"

namespace Corvane
{
namespace Pieces
{
// The task manager of the stream hashes, "Stream hash tasks": one worker per
// core. Its tasks only hash a buffer and wait for nothing, so the batches
// that wait for them (on a manager of their own, never the master task
// manager) cannot stall it. Shared by its holders: made by the first call
// while none holds it, deinitialised and destroyed when the last holder lets
// go (which must not happen on one of its own workers).
boost::shared_ptr<Zyn::Thread::YTaskManager> AcquireHashTaskManager();
} // namespace Pieces
} // namespace Corvane
