/*
 * Keeps argc and argv for the life of the program and looks arguments up by position or by name.
 * GetArgAtIndex and GetArgs go through the virtual GetArgC and GetArgV, so an override changes
 * what they see, while the two option lookups read the stored members directly. Destruction closes
 * the global log.
 */
#include "Zyn/Application/YMain.h"

#include <string>

#include "Zyn/Environment/CommandLine.h"
#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/Log/GlobalLogger.h"
#include "Zyn/Log/YLog.h"
#include "Zyn/Log/GlobalLogger.h"
#include "Zyn/Log/YLog.h"
#include "Zyn/String/Ascii.h"

namespace Zyn
{
namespace Application
{

YMain::YMain(int argc, char** argv)
    : m_argc(argc)
    , m_argv(argv)
{
    Environment::SetCommandline(argc, argv);
}

YMain::~YMain()
{
    // Other loggers have no file of their own to close.
    Log::YLog* const log = dynamic_cast<Log::YLog*>(Log::GetGlobalLogger());
    // Null both without a global logger and with one of another type, as dynamic_cast passes a
    // null pointer through.
    if (log == nullptr)
        return;
    // An exception leaving a destructor would terminate the program.
    try
    {
        log->Close();
    }
    catch (const Exception::YError&)
    {
        // Nothing more can be done with the log as the program ends.
    }
}

unsigned int YMain::GetArgC() const
{
    return static_cast<unsigned int>(m_argc);
}

char** YMain::GetArgV() const
{
    return m_argv;
}

const int& YMain::GetArgCRef() const
{
    return m_argc;
}

YString YMain::GetArgAtIndex(unsigned int index) const
{
    // A negative index turns into a large unsigned value and is refused here as well.
    if (index >= GetArgC())
        throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 15, ZYNERR_INVALID_PARAM,
                                    __LINE__, "libzyn/Zyn/Application/YMain", "GetArgAtIndex",
                                    "Arg index " + YString(std::to_string(index)) +
                                        " is out of range");
    return YString(GetArgV()[index]);
}

std::vector<YString> YMain::GetArgs() const
{
    std::vector<YString> args;
    for (unsigned int i = 0; i < GetArgC(); ++i)
        args.push_back(GetArgAtIndex(i));
    return args;
}

bool YMain::CheckCommandLineOption(const YString& option) const
{
    // Whole arguments are compared, so "-v=1" does not count as "-v". The program's path at 0 is
    // compared too.
    for (int i = 0; i < m_argc; ++i)
        if (String::EqualsIgnoringAsciiCase(m_argv[i], option))
            return true;
    return false;
}

YString YMain::GetCommandLineOptionString(const YString& option) const
{
    // With "prog -o out" the option "-o" gives "out". With "prog -o" it gives an empty text, the
    // same as for an absent option; CheckCommandLineOption tells the two apart.
    for (int i = 0; i < m_argc; ++i)
        if (String::EqualsIgnoringAsciiCase(m_argv[i], option))
            return i + 1 < m_argc ? YString(m_argv[i + 1]) : YString();
    return YString();
}

} // namespace Application
} // namespace Zyn
