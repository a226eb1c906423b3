#pragma once

// Running a piece of a test in a forked child: for work that must not touch
// the test process itself (another mount namespace, dropped privileges).

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>

namespace ZynTest
{
struct ChildResult
{
    // The child's exit code, or 128 + the signal that ended it.
    int exitStatus;
    // What the child wrote through the output function it was given.
    std::string output;
};

// Forks; the child runs body with a function that sends text back to the
// parent and exits with what body returns (an exception gives 125). Call
// only while the test process has a single thread.
inline ChildResult
RunInChild(const std::function<int(const std::function<void(const std::string&)>&)>& body)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0)
    {
        ::close(fds[0]);
        const auto send = [&](const std::string& text) {
            std::string::size_type done = 0;
            while (done < text.size())
            {
                const ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
                if (n <= 0)
                    ::_exit(124);
                done += static_cast<std::string::size_type>(n);
            }
        };
        int status = 125;
        try
        {
            status = body(send);
        }
        catch (...)
        {
            status = 125;
        }
        ::_exit(status);
    }
    ::close(fds[1]);
    ChildResult result{0, std::string()};
    char buffer[4096];
    for (;;)
    {
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        result.output.append(buffer, static_cast<std::string::size_type>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}
} // namespace ZynTest
