#include "Zyn/IO/Unix/YUnixDomainIo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

// Sets the process umask for the life of the object.
class YUmaskScope
{
public:
    YUmaskScope(bool active, mode_t mask)
        : m_active(active)
        , m_old(active ? ::umask(mask) : 0)
    {
    }
    ~YUmaskScope()
    {
        if (m_active)
            ::umask(m_old);
    }
    YUmaskScope(const YUmaskScope&) = delete;
    YUmaskScope& operator=(const YUmaskScope&) = delete;

private:
    bool m_active;
    mode_t m_old;
};
} // namespace

YUnixDomainIo::YUnixDomainIo(YService* service, bool worldAccessible)
    : YIoBase(service)
    , m_socket(service->GetIOService())
    , m_acceptor(service->GetIOService())
    , m_worldAccessible(worldAccessible)
{
}

YUnixDomainIo::~YUnixDomainIo()
{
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
    {
        // The file gets its mode as it is made: never widened afterwards.
        YUmaskScope umask(m_worldAccessible, 0);
        m_acceptor.bind(boost::asio::local::stream_protocol::endpoint(path), error);
    }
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

void YUnixDomainIo::Close()
{
    MarkClosing();
    CloseIfOpen(m_acceptor, __LINE__, s_file);
    CloseIfOpen(m_socket, __LINE__, s_file);
}
} // namespace IO
} // namespace Zyn
