#pragma once

#include <boost/function.hpp>

namespace Zyn
{
namespace Thread
{

// Runs the function when the calling operating-system thread exits, after its
// start routine returned (for the main thread: as the process exits). Serves
// threads that have no framework thread object; exceptions are swallowed.
void AddThreadExitCallback(boost::function<void()> callback);

} // namespace Thread
} // namespace Zyn
