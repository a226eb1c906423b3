/*
 * Represents the already running main thread as a YThread, giving the base an empty function.
 */
#include "Zyn/Thread/YMainThread.h"

namespace Zyn
{
namespace Thread
{

YMainThread::YMainThread()
    : YThread("Main thread", boost::function<void()>())
{
}

YMainThread::~YMainThread() = default;

void YMainThread::Start() {}

bool YMainThread::IsMain() const
{
    return true;
}

} // namespace Thread
} // namespace Zyn
