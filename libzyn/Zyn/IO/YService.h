#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <set>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "Zyn/IO/IoInfo.h"
#include "Zyn/IO/YIo.h"
#include "Zyn/IO/YIoBase.h"
#include "Zyn/Thread/YCondition.h"
#include "Zyn/Thread/YMutex.h"
#include "Zyn/Thread/YThreadQueue.h"

namespace Zyn
{
namespace IO
{
// The asynchronous I/O engine of a process: one io_context (or one per
// thread), the "I/O Service" threads that run it, the registry of live transports and the "Io
// closer", which closes transports handed back to it on their strands and
// lets them go once nobody else holds them. Makes transports and consumer
// handles. The closer runs on the global task manager, so the task layer
// must be up while a service is initialized.
class YService
{
public:
    typedef boost::asio::executor_work_guard<boost::asio::io_context::executor_type> WorkGuard;

    YService();
    // Deinitializes; errors are swallowed.
    ~YService();

    YService(const YService&) = delete;
    YService& operator=(const YService&) = delete;

    // (Re)creates the engine with threads service threads; a running engine
    // is deinitialized first. Not to be called concurrently with itself.
    // With contextPerThread each thread runs an io_context of its own and
    // each new transport is given one of them in turn: a transport's
    // completions then always run on one thread, which wakes no other for
    // the next step of a transfer (the threads of one shared io_context hand
    // the reactor to each other at every completion).
    void Initialize(unsigned int threads, bool contextPerThread = false);
    // Closes every transport, stops the threads and destroys the io_context;
    // nothing when there is none. Does not hold the service lock while it
    // waits for or joins the threads.
    void Deinitialize();

    // The engine (the first one with a context per thread); YError 22 when
    // not initialized or while deinitializing.
    boost::asio::io_context& GetIOService();
    // The engine a new transport runs on: the one io_context, or the next of
    // the threads' ones in turn. YError 22 as GetIOService.
    boost::asio::io_context& GetTransportContext();
    bool IsDeinitializing() const { return m_deinitializing.load(); }

    // A handle over a new transport of the kind: UDP, TCP or Unix domain;
    // YError 58 for any other kind.
    boost::shared_ptr<YIo> MakeIo(const IoInfo& info);

    // A handle over a new transport of type T made from this service and args.
    template <typename T, typename... Args>
    boost::shared_ptr<YIo> MakeIo(Args&&... args)
    {
        boost::shared_ptr<T> io = MakeInternalIo<T>(std::forward<Args>(args)...);
        return boost::make_shared<YIo>(this, io);
    }

    // A new registered transport of type T made from this service and args.
    template <typename T, typename... Args>
    boost::shared_ptr<T> MakeInternalIo(Args&&... args)
    {
        Thread::YMutex::YLock lock = m_mutex.Lock();
        boost::shared_ptr<T> io = boost::make_shared<T>(this, std::forward<Args>(args)...);
        m_ios.insert(io);
        return io;
    }

    // Moves the transport from the live set to the closing list and posts
    // its Close to its strand; logs "Io already closed" when it is not live.
    void RequestIoClosure(boost::shared_ptr<YIoBase> io);
    // One sweep of the closer: forgets transports that are gone and posts
    // Close again for any not closed yet.
    void CloserThread();
    // Runs on the transport's strand: Close(), then marks it closed.
    void CloserDispatchHandler(boost::shared_ptr<YIoBase> io);
    // With a context per thread, a handler that waits for a transport's
    // close waits for itself when its thread is the one that runs the
    // transport's context: the posted close can only run once it returns.
    // Then the close runs here at once (no other handler of that context
    // can be running) and this returns true; otherwise false.
    bool CloseOnThisThread(const boost::shared_ptr<YIoBase>& io);

    // Transports made and not yet closed / handed over and still held.
    unsigned int GetOpenIoCount() const;
    unsigned int GetClosingIoCount() const;

    // The service lock and the condition consumer scopes wait on.
    const Thread::YMutex& GetMutex() const { return m_mutex; }
    const Thread::YCondition& GetConsumerCondition() const { return m_consumerReleased; }
    // Consumer scopes waiting on that condition (counted under the lock): a
    // scope that ends wakes them only when there are any.
    std::atomic<unsigned int>& GetConsumerWaiters() { return m_consumerWaiters; }

private:
    // Runs the context's handlers; watch: the context has this thread alone.
    void ServiceThread(boost::asio::io_context* io, bool watch);
    // Waits, with the lock's levels given up, until no thread is active or
    // the limit has passed.
    void WaitForThreads(Thread::YMutex::YLock& lock);
    // Posts Close of io to its strand. Lock held.
    void PostClose(const boost::shared_ptr<YIoBase>& io);
    // Arms the once-a-minute sweep. Lock held.
    void ArmSweep();

    Thread::YMutex m_mutex;
    std::set<boost::shared_ptr<YIoBase>> m_ios;
    std::vector<std::unique_ptr<WorkGuard>> m_work;
    std::atomic<bool> m_deinitializing;
    std::unique_ptr<boost::asio::steady_timer> m_sweepTimer;
    bool m_sweepArmed;
    // Transports handed to the closer: held strongly until Close has run.
    std::list<boost::weak_ptr<YIoBase>> m_closingIos;
    // The shared io_context, or one per thread; the first is m_ioService.
    std::vector<std::unique_ptr<boost::asio::io_context>> m_contexts;
    boost::asio::io_context* m_ioService;
    // The context the next transport is given.
    std::atomic<unsigned int> m_nextContext;
    Thread::YThreadQueue m_threads;
    Thread::YCondition m_consumerReleased;
    std::atomic<unsigned int> m_consumerWaiters;
};
} // namespace IO
} // namespace Zyn
