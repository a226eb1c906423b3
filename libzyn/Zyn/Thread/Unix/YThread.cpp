/*
 * Runs a YThread object on a joinable pthread, from creation through the thread's start routine to
 * the join. Allocate creates the thread and waits until ThreadEntry has published its id, then
 * arms m_joinScope and publishes the handle; Join takes the handle and waits through that scope.
 * ThreadEntry initialises the object, runs the body and deinitialises, storing errors for the
 * joining side. The event loop is shared between its own thread and those that terminate it, under
 * a spin lock.
 */
#include "Zyn/Thread/YThread.h"

#include <signal.h>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/TranslateYError.h"
#include "Zyn/Thread/Thread.h"
#include "Zyn/Thread/ThreadId.h"
#include "Zyn/Thread/Unix/Linux/YEventLoop.h"

namespace Zyn
{
namespace Thread
{

namespace
{
const size_t s_stackSize = 5 * 1024 * 1024;
}

YThread::YThread(const Zyn::YString& name, boost::function<void()> body)
    : YThreadBase(name, std::move(body))
    , m_runLoop()
    , m_runLoopLock()
    , m_attributes()
    , m_handle(0)
    , m_startedId(0)
    , m_joinScope()
{
}

YThread::~YThread()
{
    try
    {
        // Errors are swallowed here and below because an exception leaving a destructor ends the
        // process.
        Stop(true);
    }
    catch (const Zyn::Exception::YError&)
    {
    }
    // Covers a thread that Join left outstanding at shut-down; it must be gone before the members
    // it uses are destroyed.
    if (m_joinScope)
    {
        try
        {
            m_joinScope->Release();
        }
        catch (const Zyn::Exception::YError&)
        {
        }
    }
}

void YThread::SetTerminate(bool terminate)
{
    // The flag goes first: the woken loop tests it and would block again if it were still unset.
    IRunnable::SetTerminate(terminate);
    if (terminate)
    {
        // Deinitialize takes the loop out under the same lock, so it cannot be destroyed between
        // the test and the wake-up.
        YSpinLock::YScopedLock lock(m_runLoopLock);
        if (m_runLoop)
        {
            m_runLoop->Wake();
        }
    }
}

void YThread::Join()
{
    // The exchange lets one caller take the handle, so a pthread is not joined twice. A later call
    // finds zero and returns without waiting.
    pthread_t handle = m_handle.exchange(0);
    if (handle == 0)
    {
        return;
    }
    // At shut-down the thread stays outstanding; the next Allocate or the
    // destructor joins it.
    if (Zyn::Thread::IsShutDown())
    {
        return;
    }
    if (m_joinScope)
    {
        m_joinScope->Release();
    }
    // Comes after the wait, when ThreadEntry can no longer store an error.
    CheckRunError();
}

void YThread::Allocate()
{
    // A restart first waits for the previous thread, because both would use the same members.
    if (m_joinScope)
    {
        m_joinScope->Release();
    }
    pthread_attr_init(&m_attributes);
    pthread_attr_setdetachstate(&m_attributes, PTHREAD_CREATE_JOINABLE);
    pthread_attr_setstacksize(&m_attributes, s_stackSize);
    // Cleared for a restart; the old id would end the wait below before the new thread has
    // published its own.
    m_startedId.store(0);
    pthread_t handle = 0;
    if (pthread_create(&handle, &m_attributes, &YThread::ThreadEntryBootstrap, this) != 0)
    {
        pthread_attr_destroy(&m_attributes);
        throw Zyn::Exception::MakeYError(
            Zyn::Exception::EXCEPTION_TYPE_CCODE, 510, ZYNERR_THREAD_CREATE, __LINE__,
            "libzyn/Zyn/Thread/Unix/YThread", "Allocate", Zyn::YString());
    }
    // The new thread publishes its id before anything else, so the id is
    // valid when Start returns.
    while (m_startedId.load() == 0)
    {
        Zyn::Thread::Yield();
    }
    // Armed before the handle is published, so a concurrent Join that takes
    // the handle always finds the join to wait on.
    m_joinScope.reset();
    m_joinScope.emplace([handle]() { (void)pthread_join(handle, nullptr); });
    m_handle.exchange(handle);
    pthread_attr_destroy(&m_attributes);
}

void YThread::Initialize()
{
    YThreadBase::Initialize();
}

void YThread::Deinitialize()
{
    std::unique_ptr<YEventLoop> loop;
    {
        YSpinLock::YScopedLock lock(m_runLoopLock);
        // Moved out under the lock and destroyed after it, so the spin lock is not held while the
        // loop closes its descriptors.
        loop = std::move(m_runLoop);
    }
    loop.reset();
    YThreadBase::Deinitialize();
}

void YThread::Kill(int signal)
{
    if (!IsActive())
    {
        return;
    }
    pthread_t handle = m_handle.load();
    // Zero once Join has taken the handle; a joined pthread_t must not be signalled.
    if (handle != 0)
    {
        (void)pthread_kill(handle, signal);
    }
}

YEventLoop* YThread::GetRunLoop()
{
    // A loop belongs to the thread that runs it, so other threads get null and the loop is created
    // on its own thread at first use.
    if (Zyn::Thread::GetThread() != this)
    {
        return nullptr;
    }
    YSpinLock::YScopedLock lock(m_runLoopLock);
    if (!m_runLoop)
    {
        m_runLoop.reset(new YEventLoop());
    }
    return m_runLoop.get();
}

void YThread::ThreadEntry(YThread* thread)
{
    const unsigned long long id = Zyn::Thread::GetSystemThreadId();
    thread->m_threadId.exchange(id);
    // Stored after m_threadId: Allocate waits for this value, and once it is non-zero the other
    // one is set too.
    thread->m_startedId.store(id);

    Zyn::Thread::ReportThreadActive();
    bool initialized = false;
    try
    {
        thread->Initialize();
        // Separates a failed start from a failed body. A YError thrown before this point is stored
        // as the run error; one that RunInternal lets through is not stored here.
        initialized = true;
        thread->RunInternal();
    }
    catch (const Zyn::Exception::YError& error)
    {
        if (!initialized)
        {
            thread->SetRunError(error);
        }
    }
    catch (const std::exception& e)
    {
        // Nothing may reach std::terminate from a thread's start routine.
        thread->SetRunError(Zyn::Exception::TranslateYError(
            e, 510, __LINE__, "libzyn/Zyn/Thread/Unix/YThread", "ThreadEntry", Zyn::YString()));
    }
    if (!initialized)
    {
        // The body never ran: end the run so that waiters see it complete.
        thread->m_threadId.exchange(0);
        thread->SetActive(false);
    }
    try
    {
        // Runs after a failed Initialize as well, so it has to cope with a half-prepared object.
        thread->Deinitialize();
    }
    catch (const Zyn::Exception::YError&)
    {
    }
    Zyn::Thread::ReportThreadInactive();
}

// Has the signature pthread_create asks for. The result is always null, as errors travel through
// the object.
void* YThread::ThreadEntryBootstrap(void* thread)
{
    ThreadEntry(static_cast<YThread*>(thread));
    return nullptr;
}

} // namespace Thread
} // namespace Zyn
