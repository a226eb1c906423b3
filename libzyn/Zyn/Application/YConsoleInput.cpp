/*
 * Feeds console input to its callers through a queue and controls the terminal's echo.
 * ConsoleReader moves bytes from stdin into m_input; GetInput and ReadLine start it, then wait on
 * the queue's add condition with the queue's mutex held. The end of input travels the same way, as
 * m_inputEnded plus a broadcast, and becomes a ZYNERR_NOT_FOUND error once nothing usable is
 * queued. Echo is switched in SetTerminalEcho, which also arms signal handlers that restore the
 * terminal.
 */
#include "Zyn/Application/YConsoleMain.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Zyn/Exception/ErrorCodes.h"

namespace Zyn
{
namespace Application
{

// False only between DisableEcho and EnableEcho. ReadLine's own hiding leaves it true, and when it
// is false ReadLine neither hides nor restores, so a caller's DisableEcho outlasts the read.
bool YConsoleMain::m_inputEchoEnabled = true;

namespace
{

// The terminal's settings from before echo was turned off, put back by
// SetTerminalEcho(true) and by the ending signals' handler, so that a Ctrl-C
// at a hidden prompt does not leave the terminal silent.
termios g_saved{};
// Tells the handler that g_saved holds settings to put back. The exchange in RestoreTerminal
// clears it, so they are written back once.
std::atomic<bool> g_hidden(false);
const int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction g_previous[3];

void RestoreTerminal() noexcept
{
    if (g_hidden.exchange(false))
        ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
}

// Puts the terminal back, then lets the signal do what it did before: the
// handler that was there runs, or the default action ends the process.
void OnEndingSignal(int signal, siginfo_t* info, void* context)
{
    // tcsetattr and the chained handler may change errno, which the interrupted code may be about
    // to read.
    const int saved = errno;
    RestoreTerminal();
    for (int i = 0; i < 3; ++i)
    {
        if (kEndingSignals[i] != signal)
            continue;
        const struct sigaction& previous = g_previous[i];
        // sa_flags tells which of the two handler forms was registered. For the default action the
        // old disposition is set again and the signal raised; it is blocked while this handler
        // runs, so it takes effect on return. An ignored signal stays ignored.
        if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr)
            previous.sa_sigaction(signal, info, context);
        else if (previous.sa_handler == SIG_DFL)
        {
            ::sigaction(signal, &previous, nullptr);
            ::raise(signal);
        }
        else if (previous.sa_handler != SIG_IGN)
            previous.sa_handler(signal);
    }
    errno = saved;
}

void InstallRestoreHandlers()
{
    static std::once_flag s_once;
    // A second installation would record OnEndingSignal as its own predecessor, and it would then
    // call itself without end.
    std::call_once(s_once, [] {
        for (int i = 0; i < 3; ++i)
        {
            struct sigaction handler = {};
            handler.sa_sigaction = &OnEndingSignal;
            handler.sa_flags = SA_SIGINFO | SA_RESTART;
            ::sigemptyset(&handler.sa_mask);
            ::sigaction(kEndingSignals[i], &handler, &g_previous[i]);
        }
    });
}

void SetTerminalEcho(bool on)
{
    termios settings{};
    if (::tcgetattr(STDIN_FILENO, &settings) != 0)
        return;
    if (on)
    {
        // Sets just the ECHO bit in the current settings; g_saved is written back only by
        // RestoreTerminal.
        settings.c_lflag |= ECHO;
        g_hidden = false;
    }
    else
    {
        // When echo is already hidden, the current settings are the silent ones and must not
        // replace the saved ones. The copy is made before g_hidden is set, since the handler reads
        // it as soon as the flag is true.
        if (!g_hidden)
            g_saved = settings;
        InstallRestoreHandlers();
        g_hidden = true;
        settings.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    }
    ::tcsetattr(STDIN_FILENO, TCSANOW, &settings);
}

[[noreturn]] void RaiseInputEnded(const char* function, unsigned int line)
{
    throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 15, ZYNERR_NOT_FOUND, line,
                                "libzyn/Zyn/Application/YConsoleMain", function,
                                "Container is empty");
}

} // namespace

void YConsoleMain::ConsoleReader()
{
    for (;;)
    {
        const int c = std::getchar();
        if (c == EOF)
        {
            if (std::ferror(stdin) && errno == EINTR)
            {
                // Without this the stream's error flag would stay set after an interrupted read.
                std::clearerr(stdin);
                continue;
            }
            // The end of input is recorded once; waiting readers are woken to
            // see it.
            auto lock = m_input.GetMutex().Lock();
            // Set under the queue's mutex, so a reader cannot miss the broadcast between testing
            // the flag and starting to wait.
            m_inputEnded = true;
            m_input.GetAddCondition().Broadcast();
            return;
        }
        m_input.PushBack(static_cast<char>(c));
    }
}

int YConsoleMain::GetInput()
{
    m_consoleReader.Start();
    auto lock = m_input.GetMutex().Lock();
    while (m_input.IsEmpty())
    {
        if (m_inputEnded)
            RaiseInputEnded("GetInput", __LINE__);
        m_input.GetAddCondition().Wait(lock);
    }
    // Bytes above 127 come back negative: 0xFF gives -1. That is not the end of input, which is
    // raised as an error.
    return static_cast<int>(static_cast<signed char>(m_input.PopFront()));
}

void YConsoleMain::FlushInput()
{
    m_input.Clear();
}

template <>
YString YConsoleMain::ReadLine<YString>(bool flushBefore, bool flushAfter, bool hideInput)
{
    if (flushBefore)
        FlushInput();
    const bool hide = hideInput && m_inputEchoEnabled;
    if (hide)
        DisableEchoInternal();
    // Echo comes back on every way out, a failure included.
    struct EchoRestore
    {
        bool m_restore;
        ~EchoRestore()
        {
            if (m_restore)
                EnableEchoInternal();
        }
    } restore{hide};

    m_consoleReader.Start();
    auto lock = m_input.GetMutex().Lock();
    for (;;)
    {
        // The whole queue is looked at again after each wake-up, as a byte may arrive without
        // completing a line. NUL bytes are dropped.
        const std::vector<char> queued = m_input.GetAll<std::vector<char>>();
        std::string text;
        text.reserve(queued.size());
        for (char c : queued)
            if (c != '\0')
                text.push_back(c);
        const std::string::size_type newline = text.find('\n');
        // Once input has ended, a last line without a newline counts too; substr with npos then
        // takes all of it. From "ab\ncd" the result is "ab", and flushAfter also discards "cd".
        if (newline != std::string::npos || (m_inputEnded && !text.empty()))
        {
            if (flushAfter)
                FlushInput();
            return YString(text.substr(0, newline));
        }
        if (m_inputEnded)
            RaiseInputEnded("ReadLine", __LINE__);
        m_input.GetAddCondition().Wait(lock);
    }
}

bool YConsoleMain::PromptYesNo(const YString& prompt)
{
    Log::YLogCtx& out = *GetLogger();
    out << prompt << Flush;
    // Flushing first keeps keys typed before the prompt from answering it. Anything but "y" or
    // "yes", an empty line included, is a no, while ended input raises.
    const YString line = ReadLine<YString>(true, true, false);
    out << EndLine;
    return line == "y" || line == "yes";
}

void YConsoleMain::EnableEcho()
{
    if (m_inputEchoEnabled)
        return;
    SetTerminalEcho(true);
    m_inputEchoEnabled = true;
}

void YConsoleMain::DisableEcho()
{
    if (!m_inputEchoEnabled)
        return;
    m_inputEchoEnabled = false;
    SetTerminalEcho(false);
    std::atexit(&YConsoleMain::EnableEcho);
}

void YConsoleMain::EnableEchoInternal()
{
    SetTerminalEcho(true);
}

void YConsoleMain::DisableEchoInternal()
{
    SetTerminalEcho(false);
    std::atexit(&YConsoleMain::EnableEcho);
}

} // namespace Application
} // namespace Zyn
