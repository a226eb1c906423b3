#pragma once

// Loopback TCP ports for tests and benchmarks: one free to name in advance,
// a plain connection to one, and a wait for a listener on one.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace ZynTest
{
// A TCP port on 127.0.0.1 that was free a moment ago.
inline unsigned short FreePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// A blocking TCP connection to 127.0.0.1:port (a descriptor the caller
// closes), or -1.
inline int ConnectLoopback(unsigned short port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether 127.0.0.1:port takes a connection within attempts tries, pause
// apart (the connection is closed at once).
inline bool WaitForLoopbackListener(unsigned short port, int attempts,
                                    std::chrono::milliseconds pause)
{
    for (int attempt = 0; attempt < attempts; ++attempt)
    {
        const int fd = ConnectLoopback(port);
        if (fd >= 0)
        {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(pause);
    }
    return false;
}
} // namespace ZynTest
