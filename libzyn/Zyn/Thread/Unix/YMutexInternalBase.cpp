/*
 * Wraps a recursive pthread mutex, with blocking calls that treat failure as fatal and a timed
 * attempt built from polling. It keeps no owner or level count of its own; the condition code
 * reaches the native mutex through GetNative and relies on the recursive type.
 */
#include "Zyn/Thread/Unix/YMutexInternalBase.h"

#include <cerrno>

#include "Zyn/Exception/YError.h"
#include "Zyn/Thread/RequiredCheck.h"
#include "Zyn/Thread/ThreadId.h"
#include "Zyn/Time/YPrecise.h"

namespace Zyn
{
namespace Thread
{

namespace
{

const char* const s_file = "libzyn/Zyn/Thread/Unix/YMutexInternalBase";

[[noreturn]] void FailCreate(unsigned int line, const YString& text)
{
    throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 510, ZYNERR_MUTEX_FAILURE, line,
                                s_file, "YMutexInternalBase", text);
}

} // namespace

YMutexInternalBase::YMutexInternalBase()
{
    pthread_mutexattr_t attr;
    int result;
    while ((result = pthread_mutexattr_init(&attr)) != 0 && errno == EINTR)
    {
    }
    if (result != 0)
        FailCreate(__LINE__, YString(std::string("Failed to initialize mutex attr errno ") +
                                     std::to_string(errno)));

    // The recursive type lets the owning thread lock again; a mutex of the normal type would
    // deadlock there.
    while ((result = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE)) != 0 &&
           errno == EINTR)
    {
    }
    if (result != 0)
    {
        // Released before FailCreate throws, since the destructor does not run for an object that
        // was never completed.
        pthread_mutexattr_destroy(&attr);
        FailCreate(__LINE__, YString());
    }

    while ((result = pthread_mutex_init(&m_mutex, &attr)) != 0 && errno == EINTR)
    {
    }
    // Kept for the message, because destroying the attributes may change errno.
    const int initErrno = errno;
    pthread_mutexattr_destroy(&attr);
    if (result != 0)
        FailCreate(__LINE__, YString(std::string("Failed to initialize mutex errno ") +
                                     std::to_string(initErrno)));
}

YMutexInternalBase::~YMutexInternalBase()
{
    pthread_mutex_destroy(&m_mutex);
}

void YMutexInternalBase::Lock()
{
    int error;
    // The lock call sits inside the check's condition, so the mutex is taken only because the
    // check evaluates it. The macro must keep doing so in every build. Unlock works the same way.
    ZYN_REQUIRED_CHECK_MSG(!(error = pthread_mutex_lock(&m_mutex)),
                           "Mutex lock error " << error << EndLine);
}

void YMutexInternalBase::Unlock()
{
    int error;
    ZYN_REQUIRED_CHECK_MSG(!(error = pthread_mutex_unlock(&m_mutex)),
                           "Mutex unlock error " << error << EndLine);
}

bool YMutexInternalBase::TryLock(const Time::YDuration& timeout)
{
    // Succeeds at once when the calling thread already owns the mutex and adds a level, which
    // needs its own Unlock.
    if (pthread_mutex_trylock(&m_mutex) == 0)
        return true;
    if (timeout == Time::YDuration::Zero())
        return false;
    const Time::YPrecise start = Time::YPrecise::Now();
    for (;;)
    {
        // Lets the owner run between attempts. A waiter does not queue for the mutex, so under
        // contention others may get it first.
        Yield();
        if (pthread_mutex_trylock(&m_mutex) == 0)
            return true;
        // Tested after an attempt, so even a time-out of 1 ns gets a second try before giving up.
        if (Time::YPrecise::Now() - start >= timeout)
            return false;
    }
}

} // namespace Thread
} // namespace Zyn
