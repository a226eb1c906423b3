/*
 * Turns a command line into calls on one registered module and into the exit code of the process.
 * Main selects the module, lets it read its own arguments and passes the same index on to its
 * Execute, so each step starts where the one before stopped. A YError is printed, kept as the exit
 * code and rethrown. The destructor then ends the process with that code, so a caller has to catch
 * the error and still destroy the object.
 */
#include "Zyn/Application/YConsoleMain.h"

#include <cstdlib>

#include <boost/bind/bind.hpp>

#include "Zyn/Environment/CommandLine.h"
#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Log/Log.h"
#include "Zyn/String/Ascii.h"
#include "Zyn/ZynFoundation/YInitContext.h"

namespace Zyn
{
namespace Application
{

namespace
{

constexpr const char* kSource = "libzyn/Zyn/Application/YConsoleMain";

// Decides whether usage follows the error text: 53 for an unknown module is inside the range, 66
// for the end of input is not.
bool IsCommandLineError(unsigned int code)
{
    return code >= 48 && code <= 54;
}

} // namespace

YConsoleMain::YConsoleMain(int argc, char** argv)
    : YMain(argc, argv)
    , m_consoleReader("Console reader", boost::bind(&YConsoleMain::ConsoleReader, this))
    , m_exitCode(0)
    , m_inputEnded(false)
{
}

YConsoleMain::~YConsoleMain()
{
    // A reader that has seen the end of input has left its loop: it is
    // joined, not left behind. One still waiting for input ends with the
    // process.
    bool inputEnded = false;
    {
        // The lock ends with this block, so the join below does not hold the input's mutex.
        auto lock = m_input.GetMutex().Lock();
        inputEnded = m_inputEnded;
    }
    if (inputEnded)
    {
        try
        {
            m_consoleReader.Stop(true);
        }
        catch (const Exception::YError&)
        {
        }
    }
    // std::exit does not return, so the member destructors never run. The modules are released by
    // hand, while the framework is still up.
    m_modules.clear();
    Foundation::YInitContext::Deinitialize();
    std::exit(m_exitCode);
}

void YConsoleMain::RegisterModule(boost::shared_ptr<YVerbModuleBase> module)
{
    // Read before the move below, which leaves module empty.
    const YString name = module->GetName();
    m_modules[name] = std::move(module);
}

Log::YLogCtx* YConsoleMain::GetLogger() const
{
    return m_logger.GetThreadSpecificContext();
}

void YConsoleMain::Main()
{
    Log::YLogCtx& out = *GetLogger();
    boost::shared_ptr<YVerbModuleBase> selected;
    try
    {
        // Index 0 is the program's own path.
        unsigned int index = 1;
        if (m_modules.empty())
        {
            out << "No modules registered" << EndLine;
            return;
        }
        if (GetArgC() == 1 && m_modules.size() >= 2)
        {
            PrintUsage();
            return;
        }
        // A lone module is not named on the command line: index stays 1, and the first argument
        // already belongs to the module.
        if (m_modules.size() == 1)
        {
            selected = m_modules.begin()->second;
            selected->ParseModuleArguments(index);
            selected->Execute(index);
            return;
        }
        while (index < GetArgC())
        {
            // Loaded on the first pass only, so the module reads its own arguments once.
            if (!selected)
                selected = LoadVerbModule(index);
            selected->Execute(index);
            index += 1;
        }
    }
    catch (const Exception::YError& error)
    {
        ZYN_LOG(510, Log::GetLogPrefix(*this), error);
        out << "Error: " << error << EndLine << EndLine;
        if (IsCommandLineError(error.GetCcode()))
        {
            // selected is still null when LoadVerbModule throws, even if the module was found but
            // refused its own arguments. A bad module option therefore brings the program's usage,
            // a bad verb the module's.
            if (selected)
                selected->PrintUsage();
            else
                PrintUsage();
        }
        // Stored before the rethrow, because the destructor passes it to exit.
        m_exitCode = static_cast<int>(error.GetCcode());
        throw;
    }
}

boost::shared_ptr<YVerbModuleBase> YConsoleMain::LoadVerbModule(unsigned int& index) const
{
    const YString arg = GetArgAtIndex(index);
    boost::shared_ptr<YVerbModuleBase> selected;
    // The first match in map order wins, so an alias shared by two modules selects the one that
    // comes first in the map.
    for (const auto& entry : m_modules)
    {
        for (const YString& alias : YVerbBase::SplitAliases(entry.first))
        {
            if (String::EqualsIgnoringAsciiCase(alias, arg))
            {
                selected = entry.second;
                break;
            }
        }
        if (selected)
            break;
    }
    // Index moves only past a name that matched. The fallback to the only module leaves the
    // argument in place for that module to read.
    if (selected)
        index += 1;
    else if (m_modules.size() == 1)
        selected = m_modules.begin()->second;
    else
        throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 15,
                                    ZYNERR_COMMANDLINE_INVALID_MODULE, __LINE__, kSource,
                                    "LoadVerbModule", "No such module registered " + arg);
    selected->ParseModuleArguments(index);
    return selected;
}

void YConsoleMain::PrintUsage() const
{
    Log::YLogCtx& out = *GetLogger();
    const YString program = Environment::GetExecutableName();
    out << "Usage: " << EndLine;
    if (m_modules.size() == 1)
    {
        out << program << " [module arguments] [verb] [verb arguments]" << EndLine << EndLine;
        m_modules.begin()->second->PrintUsage();
        return;
    }
    out << program << " [module] [module arguments] [verb] [verb arguments]" << EndLine << EndLine;
    for (const auto& entry : m_modules)
    {
        // Hidden modules are left out of the listing only; LoadVerbModule still selects them.
        if (entry.second->IsHidden())
            continue;
        out << YString(std::string(54, '-')) << EndLine;
        entry.second->PrintUsage();
    }
}

} // namespace Application
} // namespace Zyn
