#include "Zyn/Application/YConsoleMain.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Zyn/Exception/ErrorCodes.h"

namespace Zyn
{
namespace Application
{

bool YConsoleMain::m_inputEchoEnabled = true;

namespace
{

void SetTerminalEcho(bool on)
{
    termios settings{};
    if (::tcgetattr(STDIN_FILENO, &settings) != 0)
        return;
    if (on)
        settings.c_lflag |= ECHO;
    else
        settings.c_lflag &= ~static_cast<tcflag_t>(ECHO);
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
                std::clearerr(stdin);
                continue;
            }
            // The end of input is recorded once; waiting readers are woken to
            // see it.
            auto lock = m_input.GetMutex().Lock();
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
        const std::vector<char> queued = m_input.GetAll<std::vector<char>>();
        std::string text;
        text.reserve(queued.size());
        for (char c : queued)
            if (c != '\0')
                text.push_back(c);
        const std::string::size_type newline = text.find('\n');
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
