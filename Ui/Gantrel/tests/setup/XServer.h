#pragma once

// An X server under Xvfb inside the overlay machine, its clients (xdotool,
// ImageMagick), and screenshots that travel back in the machine's report.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ZynTest/RunProgram.h"

// The setup program on Qt cannot be checked by ThreadSanitizer: Qt starts a
// thread of its own (the D-Bus connection's) in every run and hands it
// events, strings and wait conditions through its own atomics and futex
// locks, which the sanitizer cannot see in the prebuilt Qt libraries, so it
// reports each hand-off as a race and the program ends with its status. A
// suppression broad enough to cover them (the Qt libraries) would also hide
// races of the program's own code, whose every stack passes through Qt's
// event loop. Tests that run the program skip in that build.
#if defined(__SANITIZE_THREAD__)
#define GANTREL_SKIP_UNDER_THREAD_SANITIZER()                                                      \
    GTEST_SKIP() << "ThreadSanitizer: Qt's own D-Bus thread synchronises through the prebuilt "    \
                    "Qt libraries, which the sanitizer cannot see"
#else
#define GANTREL_SKIP_UNDER_THREAD_SANITIZER() static_cast<void>(0)
#endif

namespace GantrelTest
{

// An X server of the test, on a display number it chooses itself, inside
// the machine. Its screenshots go into the machine's report. The calling
// process enters a network namespace of its own first: the server's
// abstract socket, and the display number it takes, are then seen by this
// machine's processes only, never by another test's server or clients.
class XServer
{
public:
    explicit XServer(std::ostream& report)
        : m_report(report)
    {
        if (::unshare(CLONE_NEWNET) != 0)
            throw std::runtime_error("unshare of the network namespace failed");
        int pipeFds[2];
        if (::pipe(pipeFds) != 0)
            throw std::runtime_error("pipe failed");
        m_pid = ::fork();
        if (m_pid == 0)
        {
            ::close(pipeFds[0]);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            const std::string fd = std::to_string(pipeFds[1]);
            // -noreset: the server does not reset when its last client
            // leaves, so a program started right after another ended
            // never meets a server that refuses it for a moment.
            ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0",
                    "1024x768x24", "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(pipeFds[1]);
        std::string number;
        char c;
        while (::read(pipeFds[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close(pipeFds[0]);
        if (number.empty())
            throw std::runtime_error("Xvfb did not start");
        m_display = ":" + number;
    }
    ~XServer()
    {
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
    }
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    const std::string& Display() const { return m_display; }

    // Runs an X client (xdotool, import, identify) on this display.
    ZynTest::ProgramResult Client(std::vector<std::string> argv) const
    {
        std::vector<std::string> command{"/usr/bin/env", "DISPLAY=" + m_display};
        command.insert(command.end(), argv.begin(), argv.end());
        return ZynTest::RunProgram(command);
    }

    // A screenshot of the whole screen, reported as "shot <name> <base64>"
    // for KeepShots; returns the number of colours in it.
    unsigned long Shot(const std::string& name) const
    {
        const std::string file = "/tmp/" + name + ".png";
        Client({"/usr/bin/import", "-window", "root", file});
        m_report << "shot " << name << " "
                 << ZynTest::RunProgram({"/usr/bin/base64", "-w0", file}).output << "\n";
        const auto colours = ZynTest::RunProgram({"/usr/bin/identify", "-format", "%k", file});
        return colours.exitStatus == 0 ? std::stoul("0" + colours.output) : 0;
    }

    // The id of the first window whose name holds text (waiting for it).
    std::string WaitForWindow(const std::string& text) const
    {
        for (int attempt = 0; attempt < 200; ++attempt)
        {
            const auto found = Client({"/usr/bin/xdotool", "search", "--name", text});
            if (found.exitStatus == 0 && !found.output.empty())
                return found.output.substr(0, found.output.find('\n'));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return std::string();
    }

    // Focuses the window and types the keys.
    void Keys(const std::string& window, const std::vector<std::string>& keys) const
    {
        Client({"/usr/bin/xdotool", "windowfocus", "--sync", window});
        std::vector<std::string> command{"/usr/bin/xdotool", "key", "--delay", "100"};
        command.insert(command.end(), keys.begin(), keys.end());
        Client(command);
    }

private:
    std::ostream& m_report;
    pid_t m_pid = -1;
    std::string m_display;
};

// Keeps the screenshots of the machine's report as <name>.png beside the
// test.
inline void KeepShots(const std::string& report)
{
    std::istringstream lines(report);
    std::string line;
    while (std::getline(lines, line))
    {
        std::istringstream fields(line);
        std::string word, name, data;
        if (!(fields >> word >> name >> data) || word != "shot")
            continue;
        const auto png = ZynTest::RunProgram({"/usr/bin/base64", "-d"}, data);
        std::ofstream(name + ".png", std::ios::binary | std::ios::trunc) << png.output;
    }
}

inline bool WaitUntil(const std::function<bool()>& done, int seconds = 60)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

inline void Settle()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
}

// ASAN_OPTIONS for a Qt program on X: libxkbcommon (Qt's X keyboard set-up)
// hands strndup a buffer without a terminating NUL, within its length, which
// AddressSanitizer's strict string checks would take for an overflow.
inline std::string AsanOptionsForX()
{
    std::string asan = "detect_leaks=1:abort_on_error=1";
    if (const char* options = std::getenv("ASAN_OPTIONS"))
        asan = options;
    return "ASAN_OPTIONS=" + asan + ":strict_string_checks=0";
}

} // namespace GantrelTest
