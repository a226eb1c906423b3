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
    // With authority (a path), the server lets in only clients that hold
    // the cookie it writes there first (root's alone, 0600; the server's
    // -auth), and Client runs its clients with that file.
    explicit XServer(std::ostream& report, const std::string& authority = std::string())
        : m_report(report)
        , m_authority(authority)
    {
        if (::unshare(CLONE_NEWNET) != 0)
            throw std::runtime_error("unshare of the network namespace failed");
        if (!m_authority.empty())
            MakeAuthority();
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
            std::vector<std::string> argv{"Xvfb",        "-displayfd", fd,    "-screen", "0",
                                          "1024x768x24", "-nolisten",  "tcp", "-noreset"};
            if (!m_authority.empty())
            {
                argv.push_back("-auth");
                argv.push_back(m_authority);
            }
            std::vector<char*> args;
            for (std::string& a : argv)
                args.push_back(&a[0]);
            args.push_back(nullptr);
            ::execv("/usr/bin/Xvfb", args.data());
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

    // Runs an X client (xdotool, import, identify) on this display, with the
    // server's cookie when it asks for one.
    ZynTest::ProgramResult Client(std::vector<std::string> argv) const
    {
        return ClientWith(m_authority.empty()
                              ? std::vector<std::string>()
                              : std::vector<std::string>{"XAUTHORITY=" + m_authority},
                          std::move(argv));
    }

    // Runs an X client on this display with these variables besides DISPLAY
    // (none: the caller's XAUTHORITY and HOME are cleared).
    ZynTest::ProgramResult ClientWith(const std::vector<std::string>& environment,
                                      std::vector<std::string> argv) const
    {
        std::vector<std::string> command{"/usr/bin/env", "-u",   "XAUTHORITY",
                                         "-u",           "HOME", "DISPLAY=" + m_display};
        command.insert(command.end(), environment.begin(), environment.end());
        command.insert(command.end(), argv.begin(), argv.end());
        return ZynTest::RunProgram(command);
    }

    // The server's cookie, as xauth lists it.
    const std::string& Cookie() const { return m_cookie; }

    // Adds an entry for this display with cookie (the server's by default)
    // to the X authority file at path.
    void AddCookie(const std::string& path, const std::string& cookie = std::string()) const
    {
        // Made first, the owner's alone: xauth would say it makes it.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0)
            ::close(fd);
        if (ZynTest::RunProgram({"/usr/bin/xauth", "-q", "-f", path, "add", m_display, ".",
                                 cookie.empty() ? m_cookie : cookie})
                .exitStatus != 0)
            throw std::runtime_error("xauth add failed for " + path);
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

    // A random cookie, as xauth writes one (32 hexadecimal digits).
    static std::string RandomCookie()
    {
        std::ifstream random("/dev/urandom", std::ios::binary);
        unsigned char bytes[16];
        if (!random.read(reinterpret_cast<char*>(bytes), sizeof bytes))
            throw std::runtime_error("cannot read /dev/urandom");
        static const char digits[] = "0123456789abcdef";
        std::string cookie;
        for (const unsigned char byte : bytes)
        {
            cookie += digits[byte >> 4];
            cookie += digits[byte & 15];
        }
        return cookie;
    }

private:
    // The server's authority file: one cookie, which the server takes
    // whatever display number the entry names.
    void MakeAuthority()
    {
        m_cookie = RandomCookie();
        ::unlink(m_authority.c_str());
        const int fd = ::open(m_authority.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0)
            throw std::runtime_error("cannot make " + m_authority);
        ::close(fd);
        if (ZynTest::RunProgram(
                {"/usr/bin/xauth", "-q", "-f", m_authority, "add", ":0", ".", m_cookie})
                .exitStatus != 0)
            throw std::runtime_error("xauth add failed for " + m_authority);
    }

    std::ostream& m_report;
    std::string m_authority;
    std::string m_cookie;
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
