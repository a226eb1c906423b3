#pragma once

#include <boost/shared_ptr.hpp>

#include "Zyn/Thread/YTaskManager.h"

namespace Corvane
{
namespace File
{
// The task managers of the streams, never the master task manager, whose
// workers serve the commands:
// - "Backup stream tasks" run the batches. A batch waits for its hashes and
//   for its object's progress, so every open stream needs a worker of its own.
// - "Stream database tasks" run a backup stream's database commands (ids and
//   commits), which wait on the disk and on the object's lock; a stream has at
//   most one command at a time, so one worker per stream is enough.
// Each holder counts as one stream and a manager's maximum follows the number
// of its holders. A manager is made by its first holder, deinitialised and
// destroyed when the last lets go (which must not happen on one of its own
// workers).
class YStreamTaskSlot
{
public:
    enum class Kind
    {
        Batches,
        DatabaseCommands
    };

    explicit YStreamTaskSlot(Kind kind = Kind::Batches);
    ~YStreamTaskSlot();
    YStreamTaskSlot(const YStreamTaskSlot&) = delete;
    YStreamTaskSlot& operator=(const YStreamTaskSlot&) = delete;

    Zyn::Thread::YTaskManager* GetManager() const { return m_manager.get(); }

private:
    Kind m_kind;
    boost::shared_ptr<Zyn::Thread::YTaskManager> m_manager;
};
} // namespace File
} // namespace Corvane
