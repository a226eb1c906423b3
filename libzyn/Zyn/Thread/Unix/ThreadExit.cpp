/*
 * Runs stored functions when an operating-system thread ends, by keeping them in a thread-local
 * object whose destructor calls them in the order they were added. Each thread has its own list,
 * so no lock is needed.
 */
#include "Zyn/Thread/Unix/ThreadExit.h"

#include <vector>

namespace Zyn
{
namespace Thread
{

namespace
{

struct ThreadExitCallbacks
{
    ~ThreadExitCallbacks()
    {
        // Callbacks may add more while they run.
        while (!m_callbacks.empty())
        {
            std::vector<boost::function<void()>> callbacks;
            // Swapped out first, because a callback that adds another would otherwise grow the
            // vector being iterated. The outer loop picks up the additions.
            callbacks.swap(m_callbacks);
            for (boost::function<void()>& callback : callbacks)
            {
                try
                {
                    callback();
                }
                catch (...)
                {
                }
            }
        }
    }

    std::vector<boost::function<void()>> m_callbacks;
};

thread_local ThreadExitCallbacks t_exitCallbacks;

} // namespace

void AddThreadExitCallback(boost::function<void()> callback)
{
    t_exitCallbacks.m_callbacks.push_back(std::move(callback));
}

} // namespace Thread
} // namespace Zyn
