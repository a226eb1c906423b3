#pragma once

#include "Zyn/Thread/YThread.h"

namespace Zyn
{
namespace Thread
{

// The thread object of the process's main thread, named "Main thread". The
// framework does not create that thread: Start does nothing and the object is
// never joined.
class YMainThread : public YThread
{
public:
    YMainThread();
    ~YMainThread() override;

    void Start() override;
    bool IsMain() const override;
};

} // namespace Thread
} // namespace Zyn
