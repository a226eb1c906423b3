#pragma once

// Running helper programs (python3, date ...) from tests and benchmarks: an
// argument vector, never a shell.

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace ZynTest
{
struct ProgramResult
{
    // The exit code, or 128 + the signal number when a signal ended the program.
    int exitStatus;
    std::string output;
};

namespace Detail
{
// Owns one descriptor and closes it once.
class Descriptor
{
public:
    explicit Descriptor(int fd = -1)
        : m_fd(fd)
    {
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { Close(); }

    int Get() const { return m_fd; }
    void Reset(int fd)
    {
        Close();
        m_fd = fd;
    }
    void Close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

// Owns the file actions of one spawn.
class SpawnActions
{
public:
    SpawnActions()
    {
        if (posix_spawn_file_actions_init(&m_actions) != 0)
            throw std::runtime_error("posix_spawn_file_actions_init failed");
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    ~SpawnActions() { posix_spawn_file_actions_destroy(&m_actions); }

    posix_spawn_file_actions_t* Get() { return &m_actions; }

private:
    posix_spawn_file_actions_t m_actions;
};

// The null-terminated pointer vector over args for the spawn functions; args
// must outlive it.
inline std::vector<char*> ArgumentPointers(std::vector<std::string>& args)
{
    std::vector<char*> raw;
    for (std::string& arg : args)
        raw.push_back(&arg[0]);
    raw.push_back(nullptr);
    return raw;
}

inline std::runtime_error SystemError(const std::string& what, int error)
{
    return std::runtime_error(what + ": " + std::strerror(error));
}

// A descriptor, positioned at its start, of an anonymous file holding input.
// The file is made in a private directory and both are removed before this
// returns, so nothing is left behind and no other user can reach the file.
inline void MakeInputFile(const std::string& input, Descriptor& file)
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zyntest_XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr)
        throw SystemError("mkdtemp failed", errno);
    const std::string directory = pattern;
    std::string path = directory + "/input_XXXXXX";
    file.Reset(mkostemp(&path[0], O_CLOEXEC));
    const int made = errno;
    if (file.Get() >= 0)
        ::unlink(path.c_str());
    ::rmdir(directory.c_str());
    if (file.Get() < 0)
        throw SystemError("mkostemp failed", made);

    std::string::size_type written = 0;
    while (written < input.size())
    {
        const ssize_t n = ::write(file.Get(), input.data() + written, input.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw SystemError("cannot write the program's input", n < 0 ? errno : EIO);
        written += static_cast<std::string::size_type>(n);
    }
    if (::lseek(file.Get(), 0, SEEK_SET) != 0)
        throw SystemError("lseek failed", errno);
}
} // namespace Detail

// Starts argv[0] (looked up in PATH) with argv, gives it input as its standard
// input, collects all of its standard output and waits for it to end. Standard
// error is the caller's. Throws std::runtime_error when it cannot be started.
inline ProgramResult RunProgram(const std::vector<std::string>& argv,
                                const std::string& input = std::string())
{
    if (argv.empty())
        throw std::runtime_error("RunProgram needs a program name");

    // The input comes from a file rather than a pipe, so a program that writes
    // before it has read everything can never deadlock against us.
    Detail::Descriptor inputFile;
    Detail::MakeInputFile(input, inputFile);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw Detail::SystemError("pipe2 failed", errno);
    Detail::Descriptor readEnd(fds[0]);
    Detail::Descriptor writeEnd(fds[1]);

    std::vector<std::string> args(argv);
    std::vector<char*> raw = Detail::ArgumentPointers(args);

    pid_t pid = 0;
    {
        // Every descriptor here is close-on-exec; the duplicates on 0 and 1 are not.
        Detail::SpawnActions actions;
        posix_spawn_file_actions_adddup2(actions.Get(), inputFile.Get(), STDIN_FILENO);
        posix_spawn_file_actions_adddup2(actions.Get(), writeEnd.Get(), STDOUT_FILENO);
        const int rc = posix_spawnp(&pid, raw[0], actions.Get(), nullptr, raw.data(), environ);
        if (rc != 0)
            throw Detail::SystemError("cannot start " + argv[0], rc);
    }
    writeEnd.Close();
    inputFile.Close();

    ProgramResult result{0, std::string()};
    char buffer[65536];
    for (;;)
    {
        const ssize_t n = ::read(readEnd.Get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        result.output.append(buffer, static_cast<std::string::size_type>(n));
    }
    readEnd.Close();

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
    {
        if (errno != EINTR)
            throw Detail::SystemError("waitpid failed", errno);
    }
    if (WIFEXITED(status))
        result.exitStatus = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.exitStatus = 128 + WTERMSIG(status);
    else
        result.exitStatus = -1;
    return result;
}

// The Python interpreter the tests run: Debian's own when it is there (tools/deps
// installs it with the modules the tests import), else the first python3 on PATH.
// A version manager's shim on PATH costs seconds per start.
inline const char* PythonProgram()
{
    static const char* const system = "/usr/bin/python3";
    return ::access(system, X_OK) == 0 ? system : "python3";
}

// Runs `python3 -c script args...` with input as its standard input and returns
// its standard output. Throws std::runtime_error unless python3 exits with 0.
inline std::string RunPython(const std::string& script, const std::string& input = std::string(),
                             const std::vector<std::string>& args = {})
{
    std::vector<std::string> argv{PythonProgram(), "-c", script};
    argv.insert(argv.end(), args.begin(), args.end());
    ProgramResult result = RunProgram(argv, input);
    if (result.exitStatus != 0)
        throw std::runtime_error("python3 exited with status " + std::to_string(result.exitStatus));
    return std::move(result.output);
}

// Splits text into lines, without their line feeds; a final line feed ends the
// last line rather than starting an empty one.
inline std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    while (start < text.size())
    {
        std::string::size_type end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}
} // namespace ZynTest
