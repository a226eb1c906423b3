/*
 * Carries a stream transport over Unix domain sockets, with an acceptor for listening and a socket
 * for data in the same object. Listen runs open, close-on-exec, bind and listen in that order and
 * raises at the first of these that fails. An accepted connection gets an object of its own, made
 * before the accept starts. The read and write methods hand the base class a lambda that starts
 * the matching asio call with the buffer and handler it is given.
 */
#include "Zyn/IO/Unix/YUnixDomainIo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>

#include "Zyn/File/Primitives.h"
#include "Zyn/File/YPath.h"
#include "Zyn/IO/SocketError.h"
#include "Zyn/IO/Unix/CloseOnExec.h"
#include "Zyn/IO/YService.h"

namespace Zyn
{
namespace IO
{
namespace
{
const char* const s_file = "libzyn/Zyn/IO/Unix/YUnixDomainIo";

void CheckPathLength(const YString& path, const char* function)
{
    if (path.size() > YUnixDomainIo::s_maxPathLength)
        ThrowIfSocketError(
            boost::system::error_code(ENAMETOOLONG, boost::system::system_category()), __LINE__,
            s_file, function);
}

// Call it straight after the failed call, since a later system call may overwrite errno.
boost::system::error_code LastError()
{
    return boost::system::error_code(errno, boost::system::system_category());
}

// A descriptor closed with the object.
class YFd
{
public:
    explicit YFd(int fd)
        : m_fd(fd)
    {
    }
    ~YFd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // A copy would close the same descriptor twice.
    YFd(const YFd&) = delete;
    YFd& operator=(const YFd&) = delete;
    int Get() const { return m_fd; }

private:
    int m_fd;
};

// Binds acceptor to path with a socket file readable and writable by
// everyone, without touching the process umask (other threads create files
// meanwhile): the socket is made in a private directory beside the path,
// through that directory's descriptor, given mode 0777 there, checked, and
// renamed into place.
template <typename Acceptor>
boost::system::error_code BindWorldAccessible(Acceptor& acceptor, const std::string& path)
{
    // "/run/a.sock" gives parent "/run" and name "a.sock", "/s" gives "/" and "s", and a plain
    // name uses the current directory.
    const std::string::size_type slash = path.rfind('/');
    const std::string parent =
        slash == std::string::npos ? std::string(".") : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // Holding the parent open makes the later calls relative to it act on this same directory even
    // if its path is renamed or replaced meanwhile.
    const YFd parentFd(::open(parent.c_str(), O_DIRECTORY | O_PATH | O_CLOEXEC));
    if (parentFd.Get() < 0)
        return LastError();
    // mkdtemp replaces the X characters and creates the directory with mode 0700, so ordinary
    // other users cannot reach the socket before it is ready.
    std::string privateDir = parent + "/.socket.XXXXXX";
    if (::mkdtemp(&privateDir[0]) == nullptr)
        return LastError();
    const std::string privateName = privateDir.substr(privateDir.rfind('/') + 1);
    const YFd dirFd(::openat(parentFd.Get(), privateName.c_str(),
                             O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    boost::system::error_code error;
    if (dirFd.Get() < 0)
    {
        error = LastError();
        ::unlinkat(parentFd.Get(), privateName.c_str(), AT_REMOVEDIR);
        return error;
    }
    // bind takes only a path, so the descriptor's entry under /proc stands in for the directory;
    // it is also short enough for a socket address whatever the length of the real path.
    const std::string inside = "/proc/self/fd/" + std::to_string(dirFd.Get()) + "/s";
    acceptor.bind(boost::asio::local::stream_protocol::endpoint(inside), error);
    if (!error)
    {
        struct stat info;
        // The umask may have narrowed the mode at bind time, so it is set explicitly and read
        // back. The rename comes last, so the final name appears only with a socket that passed
        // the check.
        if (::fchmodat(dirFd.Get(), "s", 0777, 0) != 0 ||
            ::fstatat(dirFd.Get(), "s", &info, AT_SYMLINK_NOFOLLOW) != 0)
            error = LastError();
        else if (!S_ISSOCK(info.st_mode) || (info.st_mode & 0777) != 0777)
            error = boost::system::error_code(EPERM, boost::system::system_category());
        else if (::renameat(dirFd.Get(), "s", parentFd.Get(), name.c_str()) != 0)
            error = LastError();
    }
    // After a successful rename the directory is already empty; after a failure the socket has to
    // go first, because only an empty directory can be removed.
    if (error)
        ::unlinkat(dirFd.Get(), "s", 0);
    ::unlinkat(parentFd.Get(), privateName.c_str(), AT_REMOVEDIR);
    return error;
}
} // namespace

YUnixDomainIo::YUnixDomainIo(YService* service, bool worldAccessible)
    : YIoBase(service)
    , m_socket(GetIoContext())
    , m_acceptor(GetIoContext())
    , m_worldAccessible(worldAccessible)
{
}

YUnixDomainIo::~YUnixDomainIo()
{
    // The overload with an error code keeps close from throwing out of the destructor.
    boost::system::error_code ignored;
    m_acceptor.close(ignored);
    m_socket.close(ignored);
}

void YUnixDomainIo::Listen(const YString& path)
{
    CheckPathLength(path, "Listen");
    if (m_acceptor.is_open())
        ThrowIfSocketError(boost::asio::error::already_open, __LINE__, s_file, "open");
    try
    {
        // A socket file left by an earlier listener would make bind fail with address in use.
        File::DeleteFile(File::YPath(path));
    }
    catch (const Exception::YError&)
    {
        // A file that cannot be removed makes the bind fail below.
    }
    boost::system::error_code error;
    m_acceptor.open(boost::asio::local::stream_protocol(), error);
    ThrowIfSocketError(error, __LINE__, s_file, "open");
    SetCloseOnExec(m_acceptor.native_handle(), 15, __LINE__, s_file, "Listen");
    if (m_worldAccessible)
        error = BindWorldAccessible(m_acceptor, path);
    else
        m_acceptor.bind(boost::asio::local::stream_protocol::endpoint(path), error);
    ThrowIfSocketError(error, __LINE__, s_file, "bind");
    m_acceptor.listen(128, error);
    ThrowIfSocketError(error, __LINE__, s_file, "listen");
    m_path = path;
}

void YUnixDomainIo::AcceptAsync(const Time::YDuration& timeout)
{
    const Ptr self = GetThisPtr();
    const boost::shared_ptr<YUnixDomainIo> newIo =
        GetParent()->MakeInternalIo<YUnixDomainIo>(false);
    StartAccept(self, m_acceptor, newIo->m_socket, newIo, timeout);
}

void YUnixDomainIo::ConnectAsync(const YString& path, const Time::YDuration& timeout)
{
    CheckPathLength(path, "ConnectAsync");
    const Ptr self = GetThisPtr();
    const YIoOperationPtr op = MakeOperation(timeout);
    StartConnectTimer(self, op, path);
    // The connect starts on the strand, and the captured self keeps this object alive until it has
    // run.
    boost::asio::dispatch(m_strand, [this, self, path, op]() {
        m_socket.async_connect(boost::asio::local::stream_protocol::endpoint(path),
                               ConnectCompletion(self, op));
    });
}

void YUnixDomainIo::ReadAsync(unsigned long size, const Time::YDuration& timeout)
{
    StartRead(size, timeout, [this](auto buffer, auto handler) {
        boost::asio::async_read(m_socket, buffer, std::move(handler));
    });
}

void YUnixDomainIo::ReadSomeAsync(const HeapPtr& data, unsigned long offset, unsigned long size,
                                  const Time::YDuration& timeout)
{
    RequireRange(data, offset, size, s_file, "ReadSomeAsync");
    StartReadInto(data, offset, size, timeout, [this](auto buffer, auto handler) {
        // Completes as soon as some bytes have arrived, unlike async_read, which waits until the
        // buffer is full or an error occurs.
        m_socket.async_read_some(buffer, std::move(handler));
    });
}

void YUnixDomainIo::ReadIntoAsync(const HeapPtr& data, unsigned long offset, unsigned long size,
                                  const Time::YDuration& timeout)
{
    RequireRange(data, offset, size, s_file, "ReadIntoAsync");
    StartReadInto(data, offset, size, timeout, [this](auto buffer, auto handler) {
        boost::asio::async_read(m_socket, buffer, std::move(handler));
    });
}

void YUnixDomainIo::WriteAsync(const HeapPtr& data, const Time::YDuration& timeout)
{
    RequireData(data, "(data->Size() != 0)", __LINE__, s_file, "WriteAsync");
    StartWrite(data, timeout, [this](auto buffer, auto handler) {
        boost::asio::async_write(m_socket, buffer, std::move(handler));
    });
}

void YUnixDomainIo::CancelPendingOperations()
{
    boost::system::error_code ignored;
    m_socket.cancel(ignored);
}

bool YUnixDomainIo::EndAfterTimeout()
{
    boost::system::error_code ignored;
    // Shutdown ends the connection in both directions, where cancel alone would only abort the
    // pending calls; errors are ignored, as the peer may be gone already.
    m_socket.shutdown(boost::asio::socket_base::shutdown_both, ignored);
    m_socket.cancel(ignored);
    return true;
}

void YUnixDomainIo::Close()
{
    MarkClosing();
    CloseIfOpen(m_acceptor, __LINE__, s_file);
    CloseIfOpen(m_socket, __LINE__, s_file);
}
} // namespace IO
} // namespace Zyn
