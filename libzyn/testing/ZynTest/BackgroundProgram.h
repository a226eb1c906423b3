#pragma once

// A helper program that runs beside the test: the test writes lines to its
// standard input and reads lines from its standard output while it runs.
// Started from an argument vector, never through a shell.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include "ZynTest/RunProgram.h"

namespace ZynTest
{
class BackgroundProgram
{
public:
    // Starts argv[0] (looked up in PATH); standard error is the caller's.
    explicit BackgroundProgram(const std::vector<std::string>& argv)
    {
        int input[2];
        int output[2];
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0)
            throw Detail::SystemError("pipe2 failed", errno);
        Detail::Descriptor inputRead(input[0]);
        m_input.Reset(input[1]);
        m_output.Reset(output[0]);
        Detail::Descriptor outputWrite(output[1]);

        std::vector<std::string> args(argv);
        std::vector<char*> raw = Detail::ArgumentPointers(args);

        Detail::SpawnActions actions;
        posix_spawn_file_actions_adddup2(actions.Get(), inputRead.Get(), STDIN_FILENO);
        posix_spawn_file_actions_adddup2(actions.Get(), outputWrite.Get(), STDOUT_FILENO);
        const int rc = posix_spawnp(&m_pid, raw[0], actions.Get(), nullptr, raw.data(), environ);
        if (rc != 0)
            throw Detail::SystemError("posix_spawnp failed", rc);
    }
    BackgroundProgram(const BackgroundProgram&) = delete;
    BackgroundProgram& operator=(const BackgroundProgram&) = delete;
    // Closes its input, then kills it if it still runs, and reaps it.
    ~BackgroundProgram()
    {
        m_input.Close();
        if (m_pid > 0)
        {
            ::kill(m_pid, SIGKILL);
            Wait();
        }
    }

    // The next line of its output without the line feed; throws at the end.
    std::string ReadLine()
    {
        std::string line;
        for (;;)
        {
            char c;
            const ssize_t n = ::read(m_output.Get(), &c, 1);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                throw std::runtime_error("helper program ended its output");
            if (c == '\n')
                return line;
            line.push_back(c);
        }
    }

    void WriteLine(const std::string& line)
    {
        const std::string text = line + "\n";
        std::string::size_type written = 0;
        while (written < text.size())
        {
            const ssize_t n = ::write(m_input.Get(), text.data() + written, text.size() - written);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                throw Detail::SystemError("cannot write to the helper program", errno);
            written += static_cast<std::string::size_type>(n);
        }
    }

    // Waits for its end and returns its exit status (128 + signal).
    int Wait()
    {
        if (m_pid <= 0)
            return m_status;
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR)
        {
        }
        m_pid = -1;
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return m_status;
    }

private:
    pid_t m_pid = -1;
    int m_status = -1;
    Detail::Descriptor m_input;
    Detail::Descriptor m_output;
};
} // namespace ZynTest
