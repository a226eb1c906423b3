#ifndef ZYN_UTIL_TESTS_RUNPYTHON_H
#define ZYN_UTIL_TESTS_RUNPYTHON_H

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace ZynTest
{
// Runs `python3 -c script args...` (an argument vector, no shell), feeds `input` to its
// standard input and returns its standard output. Throws when it does not exit with 0.
inline std::string RunPython(const std::string& script, const std::string& input)
{
    int toChild[2];
    int fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0)
        throw std::runtime_error("pipe failed");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    posix_spawn_file_actions_addclose(&actions, toChild[1]);
    posix_spawn_file_actions_addclose(&actions, fromChild[0]);

    std::vector<std::string> args = {"python3", "-c", script};
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(toChild[0]);
    close(fromChild[1]);
    if (rc != 0)
    {
        close(toChild[1]);
        close(fromChild[0]);
        throw std::runtime_error("cannot start python3");
    }

    // The scripts read all of their input before they write, so writing everything
    // first cannot deadlock on a full pipe.
    std::string::size_type written = 0;
    while (written < input.size())
    {
        const ssize_t n = write(toChild[1], input.data() + written, input.size() - written);
        if (n <= 0)
            break;
        written += static_cast<std::string::size_type>(n);
    }
    close(toChild[1]);

    std::string output;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fromChild[0], buffer, sizeof(buffer))) > 0)
        output.append(buffer, static_cast<std::string::size_type>(n));
    close(fromChild[0]);

    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("python3 failed");
    return output;
}

// Splits text into lines (without the line feeds).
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

#endif
