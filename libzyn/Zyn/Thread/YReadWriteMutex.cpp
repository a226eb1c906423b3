/*
 * Hands out levels of a shared YReadWriteMutexInternal as movable locks that give their level back
 * on destruction. ReadLock and WriteLock take the level from the shared state first and then wrap
 * it in a YLock. A lock does not store its side: Rewind and Release ask what the calling thread
 * holds, so they must run on the thread that took the level.
 */
#include "Zyn/Thread/YReadWriteMutex.h"

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/Thread/YReadWriteMutexInternal.h"

namespace Zyn
{
namespace Thread
{

YReadWriteMutex::YLock::YLock()
    : m_internal()
    , m_readRewound(0)
    , m_writeRewound(0)
{
}

YReadWriteMutex::YLock::YLock(std::shared_ptr<YReadWriteMutexInternal> internal)
    : m_internal(std::move(internal))
    , m_readRewound(0)
    , m_writeRewound(0)
{
}

YReadWriteMutex::YLock::~YLock()
{
    Release();
}

// The moved-from pointer is null, so the source's destructor finds nothing to release.
YReadWriteMutex::YLock::YLock(YLock&& other) noexcept
    : m_internal(std::move(other.m_internal))
    , m_readRewound(other.m_readRewound)
    , m_writeRewound(other.m_writeRewound)
{
    other.m_readRewound = 0;
    other.m_writeRewound = 0;
}

YReadWriteMutex::YLock& YReadWriteMutex::YLock::operator=(YLock&& other) noexcept
{
    if (this != &other)
    {
        // This lock's own level goes first; overwriting the pointer would leave it held for good.
        Release();
        m_internal = std::move(other.m_internal);
        m_readRewound = other.m_readRewound;
        m_writeRewound = other.m_writeRewound;
        other.m_readRewound = 0;
        other.m_writeRewound = 0;
    }
    return *this;
}

void YReadWriteMutex::YLock::Rewind()
{
    // A stored depth must survive a second call, which would read 0 levels and overwrite it.
    if (!m_internal || m_readRewound || m_writeRewound)
    {
        return;
    }
    if (m_internal->IsReadLockedByMe())
    {
        m_readRewound = m_internal->ReadRewind();
    }
    else
    {
        m_writeRewound = m_internal->WriteRewind();
    }
}

void YReadWriteMutex::YLock::FastForward()
{
    if (!m_internal)
    {
        return;
    }
    if (m_readRewound)
    {
        m_internal->ReadFastForward(m_readRewound);
    }
    else if (m_writeRewound)
    {
        m_internal->WriteFastForward(m_writeRewound);
    }
    m_readRewound = 0;
    m_writeRewound = 0;
}

void YReadWriteMutex::YLock::Release()
{
    if (!m_internal)
    {
        return;
    }
    // The stored depth includes this lock's own level, so one fewer is taken back: of 3 given up,
    // 2 return for the outer locks; of 1, none.
    if (m_readRewound > 0)
    {
        m_internal->ReadFastForward(m_readRewound - 1);
    }
    else if (m_writeRewound > 0)
    {
        m_internal->WriteFastForward(m_writeRewound - 1);
    }
    else if (m_internal->IsReadLockedByMe())
    {
        // The side is looked up now, so a write level that Downgrade turned into a read level is
        // given up as a read.
        m_internal->ReadUnlock();
    }
    else
    {
        m_internal->WriteUnlock();
    }
    m_internal.reset();
    m_readRewound = 0;
    m_writeRewound = 0;
}

YReadWriteMutex::YReadWriteMutex()
    : m_internal(std::make_shared<YReadWriteMutexInternal>())
{
}

YReadWriteMutex::~YReadWriteMutex() = default;

YReadWriteMutex::YLock YReadWriteMutex::ReadLock(const Zyn::Time::YDuration& timeout) const
{
    // False comes only from a limited wait; a zero time-out never reaches the throw.
    if (!m_internal->ReadLock(timeout))
    {
        throw Zyn::Exception::MakeYError(
            Zyn::Exception::EXCEPTION_TYPE_CCODE, 15, ZYNERR_MUTEX_WAIT_TIMEOUT, 165,
            "libzyn/Zyn/Thread/YReadWriteMutex", "ReadLock", Zyn::YString());
    }
    return YLock(m_internal);
}

YReadWriteMutex::YLock YReadWriteMutex::WriteLock(const Zyn::Time::YDuration& timeout) const
{
    if (!m_internal->WriteLock(timeout))
    {
        throw Zyn::Exception::MakeYError(
            Zyn::Exception::EXCEPTION_TYPE_CCODE, 15, ZYNERR_MUTEX_WAIT_TIMEOUT, 172,
            "libzyn/Zyn/Thread/YReadWriteMutex", "WriteLock", Zyn::YString());
    }
    return YLock(m_internal);
}

} // namespace Thread
} // namespace Zyn
