#pragma once

#include <boost/shared_ptr.hpp>

#include "Zyn/Thread/YTaskManager.h"

namespace Corvane
{
namespace File
{
// The task manager of the backup streams' batches, "Backup stream tasks":
// never the master task manager, whose workers serve the commands. A batch
// waits for its hashes and for its object's progress, so every open stream
// needs a worker of its own: each holder counts as one stream and the
// manager's maximum follows the number of holders. Made by the first holder,
// deinitialised and destroyed when the last lets go (which must not happen
// on one of its own workers).
class YStreamTaskSlot
{
public:
    YStreamTaskSlot();
    ~YStreamTaskSlot();
    YStreamTaskSlot(const YStreamTaskSlot&) = delete;
    YStreamTaskSlot& operator=(const YStreamTaskSlot&) = delete;

    Zyn::Thread::YTaskManager* GetManager() const { return m_manager.get(); }

private:
    boost::shared_ptr<Zyn::Thread::YTaskManager> m_manager;
};
} // namespace File
} // namespace Corvane
