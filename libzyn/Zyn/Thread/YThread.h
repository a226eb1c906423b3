#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include <pthread.h>

#include <boost/function.hpp>

#include "Zyn/String/YString.h"
#include "Zyn/Thread/YThreadBase.h"
#include "Zyn/Util/YScope.h"

namespace Zyn
{
namespace Thread
{

class YEventLoop;

// A framework thread bound to a POSIX thread. Telling it to terminate also
// wakes the thread's event loop (GetRunLoop), so a body running that loop
// returns from it.
class YThread : public YThreadBase
{
public:
    YThread(const Zyn::YString& name, boost::function<void()> body);
    // Stops and joins the thread (its run error is dropped).
    ~YThread() override;

    // Stores the flag; when set, also wakes the thread's event loop.
    void SetTerminate(bool terminate) override;
    // Waits once for the thread last started and raises its run error, except
    // the cancellation error. Returns at once when there is nothing to join,
    // and without waiting once the thread module has been shut down. Before
    // the module is initialised it waits like any other time: a Join that
    // returned while the thread still ran could hand back neither the thread's
    // results nor its error.
    void Join() override;
    void Allocate() override;
    void Initialize() override;
    void Deinitialize() override;

    // Sends a signal to the running thread; nothing when it is not active.
    void Kill(int signal);

    // The event loop of this thread, made on first use. Call it only from the
    // thread itself while it runs; null on any other thread.
    YEventLoop* GetRunLoop();

    // The operating-system thread's start routine.
    static void ThreadEntry(YThread* thread);

private:
    static void* ThreadEntryBootstrap(void* thread);

    // Guarded by m_runLoopLock: the event loop of the running thread, owned.
    std::unique_ptr<YEventLoop> m_runLoop;
    YSpinLock m_runLoopLock;
    pthread_attr_t m_attributes;
    std::atomic<pthread_t> m_handle;
    // The id the new thread publishes as it starts; Allocate waits for it.
    std::atomic<unsigned long long> m_startedId;
    // Joins the operating-system thread last created.
    std::optional<Zyn::Util::YScope> m_joinScope;
};

} // namespace Thread
} // namespace Zyn
