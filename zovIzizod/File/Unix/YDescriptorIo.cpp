/*
 * Moves bytes through one owned descriptor until the request is met, the input ends or an error is
 * raised. Read and Write share one loop: ask for at most the transfer limit, advance by what was
 * moved, repeat after EINTR and wait in WaitReady after EAGAIN. Finish gives the descriptor up,
 * after which Read, Write and Finish raise the not-open error.
 */
#include "zovIzizod/File/Unix/YDescriptorIo.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "Zyn/Exception/ErrorCodes.h"
#include "zovIzizod/Core/Error.h"

namespace Backup
{
namespace File
{
namespace
{
const char* const kSource = "zovIzizod/File/Unix/YDescriptorIo";
}

YDescriptorIo::YDescriptorIo(Zyn::Util::YUnxHandle handle, const Zyn::File::YPath& path)
    : m_handle(std::move(handle))
    , m_path(path)
    , m_transferLimit(0x7ffff000ull)
{
}

YDescriptorIo::~YDescriptorIo() = default;

void YDescriptorIo::SetTransferLimit(unsigned long long limit)
{
    // A limit of 0 becomes 1: a read of no bytes would return 0 and pass for the end of the file.
    m_transferLimit = std::max(1ull, std::min(limit, 0x7ffff000ull));
}

void YDescriptorIo::RaiseNotOpen(const char* function) const
{
    Detail::RaiseCode(Zyn::ZYNERR_FILE_NOT_OPEN, Detail::kLogZynExc, __LINE__, kSource, function,
                      "File is not open: " + m_path.AsUnixPath());
}

void YDescriptorIo::WaitReady(short events, const char* function) const
{
    struct pollfd entry = {m_handle.GetDescriptor(), events, 0};
    // The events that came back are not looked at: after a hang-up or error the wait ends too, and
    // the caller's next read or write reports it.
    while (::poll(&entry, 1, -1) < 0)
    {
        if (errno != EINTR)
            Detail::RaiseErrno(errno, Detail::kLogZynExc, __LINE__, kSource, function,
                               "Cannot wait for " + m_path.AsUnixPath());
    }
}

unsigned int YDescriptorIo::Read(void* buffer, unsigned int size)
{
    if (!m_handle.IsValid())
        RaiseNotOpen("Read");
    unsigned int done = 0;
    char* out = static_cast<char*>(buffer);
    while (done < size)
    {
        const unsigned long long want = std::min<unsigned long long>(size - done, m_transferLimit);
        const ssize_t n = ::read(m_handle.GetDescriptor(), out + done, want);
        if (n > 0)
        {
            done += static_cast<unsigned int>(n);
            continue;
        }
        // Only the end of the input makes the result smaller than size; a short read just goes
        // round again.
        if (n == 0)
            break;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN)
        {
            WaitReady(POLLIN, "Read");
            continue;
        }
        Detail::RaiseErrno(errno, Detail::kLogZynExc, __LINE__, kSource, "Read",
                           "Cannot read " + m_path.AsUnixPath());
    }
    return done;
}

void YDescriptorIo::Write(const void* data, unsigned int size)
{
    if (!m_handle.IsValid())
        RaiseNotOpen("Write");
    unsigned int done = 0;
    const char* in = static_cast<const char*>(data);
    while (done < size)
    {
        const unsigned long long want = std::min<unsigned long long>(size - done, m_transferLimit);
        const ssize_t n = ::write(m_handle.GetDescriptor(), in + done, want);
        if (n > 0)
        {
            done += static_cast<unsigned int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
        {
            WaitReady(POLLOUT, "Write");
            continue;
        }
        // A write that moves nothing sets no errno and could repeat forever, so it is raised as
        // EIO.
        Detail::RaiseErrno(n < 0 ? errno : EIO, Detail::kLogZynExc, __LINE__, kSource, "Write",
                           "Cannot write " + m_path.AsUnixPath());
    }
}

void YDescriptorIo::Finish()
{
    if (!m_handle.IsValid())
        RaiseNotOpen("Finish");
    // A sync error is kept until the descriptor is closed, so that it does not leak; when both
    // steps fail, the sync error is the one raised.
    int syncError = 0;
    if (m_syncOnFinish && ::fsync(m_handle.GetDescriptor()) != 0 && errno != EINVAL &&
        errno != EROFS)
        syncError = errno;
    // Released first, so that m_handle does not close the same number again. After EINTR close is
    // not repeated, because Linux has freed the descriptor by then.
    const int descriptor = m_handle.Release();
    int closeError = 0;
    if (::close(descriptor) != 0 && errno != EINTR)
        closeError = errno;
    if (syncError != 0)
        Detail::RaiseErrno(syncError, Detail::kLogZynExc, __LINE__, kSource, "Finish",
                           "Cannot sync " + m_path.AsUnixPath());
    if (closeError != 0)
        Detail::RaiseErrno(closeError, Detail::kLogZynExc, __LINE__, kSource, "Finish",
                           "Cannot close " + m_path.AsUnixPath());
}

} // namespace File
} // namespace Backup
