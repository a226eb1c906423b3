#include "Zyn/Thread/YMutex.h"

#include "Zyn/Exception/YError.h"
#include "Zyn/Thread/ThreadId.h"
#include "Zyn/Thread/YMutexInternal.h"

namespace Zyn
{
namespace Thread
{

// ---- YMutex ----------------------------------------------------------------

YMutex::YMutex()
    : m_internal(std::make_shared<YMutexInternal>())
{
}

YMutex::~YMutex() = default;

YMutex YMutex::Null()
{
    return YMutex(NullTag());
}

YMutex::YLock YMutex::Lock() const
{
    if (!m_internal)
    {
        YLock lock;
        lock.m_nullMutex = true;
        return lock;
    }
    // The lock's reference on the mutex is taken before the mutex: a mutex
    // that threads hand each other has its count's line moving between them
    // too, and that move is better made outside the critical section.
    std::shared_ptr<YMutexInternal> internal = m_internal;
    internal->LockLevel();
    YLock lock;
    lock.m_internal = std::move(internal);
    return lock;
}

YMutex::YLock YMutex::TryLock(const Time::YDuration& timeout) const
{
    YLock lock = TryLock_NoThrow(timeout);
    if (!lock.m_nullMutex && !lock.m_internal)
        throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 15,
                                    ZYNERR_MUTEX_TRYLOCK_FAILED, __LINE__,
                                    "libzyn/Zyn/Thread/YMutex", "TryLock", YString());
    return lock;
}

YMutex::YLock YMutex::TryLock_NoThrow(const Time::YDuration& timeout) const
{
    if (!m_internal)
        return Lock();
    if (!m_internal->TryLockLevel(timeout))
        return YLock();
    return YLock(m_internal);
}

// ---- YMutex::YLock ---------------------------------------------------------

YMutex::YLock::YLock()
    : m_nullMutex(false)
    , m_rewound(0)
{
}

YMutex::YLock::YLock(const std::shared_ptr<YMutexInternal>& internal)
    : m_nullMutex(false)
    , m_internal(internal)
    , m_rewound(0)
{
}

YMutex::YLock::~YLock()
{
    Release();
}

YMutex::YLock::YLock(YLock&& other) noexcept
    : m_nullMutex(other.m_nullMutex)
    , m_internal(std::move(other.m_internal))
    , m_rewound(other.m_rewound)
{
    other.m_internal.reset();
    other.m_nullMutex = false;
    other.m_rewound = 0;
}

YMutex::YLock& YMutex::YLock::operator=(YLock&& other) noexcept
{
    if (this == &other)
        return *this;
    Release();
    m_internal = std::move(other.m_internal);
    m_rewound = other.m_rewound;
    m_nullMutex = other.m_nullMutex;
    other.m_internal.reset();
    other.m_rewound = 0;
    other.m_nullMutex = false;
    return *this;
}

YMutex::YLock::YLock(const YLock& other)
    : m_nullMutex(other.m_nullMutex)
    , m_rewound(0)
{
    if (other.m_internal)
    {
        other.m_internal->LockLevel();
        m_internal = other.m_internal;
    }
}

YMutex::YLock& YMutex::YLock::operator=(const YLock& other)
{
    if (this == &other)
        return *this;
    // Keep the other mutex alive in case releasing drops the last handle on
    // it (the two locks may share it).
    std::shared_ptr<YMutexInternal> otherInternal = other.m_internal;
    Release();
    if (otherInternal)
    {
        otherInternal->LockLevel();
        m_internal = std::move(otherInternal);
    }
    return *this;
}

bool YMutex::IsOwnedByCaller() const
{
    return !m_internal || m_internal->GetOwner() == GetThreadId();
}

bool YMutex::YLock::IsLocked() const
{
    if (m_nullMutex)
        return true;
    return m_internal && m_internal->GetOwner() == GetThreadId();
}

void YMutex::YLock::Rewind()
{
    // A second Rewind would find nothing held and forget the stored depth.
    if (m_internal && m_rewound == 0)
        m_rewound = m_internal->Rewind(0);
}

void YMutex::YLock::FastForward()
{
    if (m_internal)
    {
        m_internal->FastForward(m_rewound);
        m_rewound = 0;
    }
}

void YMutex::YLock::Release()
{
    if (!m_internal)
        return;
    if (m_rewound == 0)
        m_internal->UnlockLevel();
    else
        m_internal->FastForward(m_rewound - 1);
    m_internal.reset();
    m_rewound = 0;
}

} // namespace Thread
} // namespace Zyn
