#pragma once

#include <list>
#include <map>

#include <boost/shared_ptr.hpp>

#include "Zyn/Application/YConsoleLogger.h"
#include "Zyn/Application/YMain.h"
#include "Zyn/Application/YVerbModuleBase.h"
#include "Zyn/Container/YSequenceContainer.h"
#include "Zyn/Thread/YThread.h"

namespace Zyn
{
namespace Application
{

// The base of console programs: "[module] [module arguments] [verb] [verb
// arguments]". A program registers its modules (each with its verbs), calls
// Main() once and destroys the console main, which ends the process with the
// exit code. Console text goes through GetLogger(); keyboard input is read by
// a background thread ("Console reader") started on the first input request.
class YConsoleMain : public YMain
{
public:
    YConsoleMain(int argc, char** argv);
    // Releases the modules, takes the framework down
    // (YInitContext::Deinitialize) and ends the process with exit(exit code).
    // Never returns.
    ~YConsoleMain() override;

    // Stores the module under its full name, replacing one of the same name.
    void RegisterModule(boost::shared_ptr<YVerbModuleBase> module);

    // Runs the command line. A YError on the way is printed ("Error: " and
    // the error), followed by the usage for command-line errors (codes 48 to
    // 54), becomes the exit code and is rethrown.
    void Main() override;
    // Selects the module named by the argument at index (aliases, ASCII case
    // ignored; the only module when none matches and there is one) and lets
    // it read its arguments. COMMANDLINE_INVALID_MODULE (53) "No such module
    // registered " + arg otherwise.
    boost::shared_ptr<YVerbModuleBase> LoadVerbModule(unsigned int& index) const;
    virtual void PrintUsage() const;

    // The calling thread's console context.
    Log::YLogCtx* GetLogger() const;

    // The next typed byte as a signed char value; waits for it. At the end of
    // input, once every byte has been taken, NOT_FOUND (66) "Container is
    // empty".
    int GetInput();
    // The next line without its newline (a carriage return stays); waits for
    // it. Takes nothing out of the input unless flushAfter is set. With
    // hideInput the terminal does not echo while the line is typed. At the
    // end of input an unfinished last line is returned as a line, and with
    // no byte left NOT_FOUND (66) is raised.
    template <typename T>
    T ReadLine(bool flushBefore, bool flushAfter, bool hideInput);
    // Discards every byte typed and not yet taken.
    void FlushInput();
    // Prints prompt and reads a fresh answer; true for exactly "y" or "yes".
    bool PromptYesNo(const Zyn::YString& prompt);

    // Terminal echo of standard input. EnableEcho/DisableEcho change it only
    // when the recorded state differs and keep the record; the internal forms
    // change the terminal only. Every disabling registers an exit handler that
    // turns echo back on, so it is restored however the process ends through
    // exit(). Nothing happens when standard input is not a terminal.
    static void EnableEcho();
    static void DisableEcho();
    static void EnableEchoInternal();
    static void DisableEchoInternal();

protected:
    // The reader thread's body: queues every byte of standard input until
    // its end.
    void ConsoleReader();

    Container::YSequenceContainer<char, std::list<char>> m_input;
    Thread::YThread m_consoleReader;
    std::map<Zyn::YString, boost::shared_ptr<YVerbModuleBase>> m_modules;
    mutable YConsoleLogger m_logger;
    int m_exitCode;
    // Set under the input's lock when standard input has ended.
    bool m_inputEnded;

    static bool m_inputEchoEnabled;
};

} // namespace Application
} // namespace Zyn

namespace Zyn
{
namespace Application
{
template <>
Zyn::YString YConsoleMain::ReadLine<Zyn::YString>(bool flushBefore, bool flushAfter,
                                                  bool hideInput);
} // namespace Application
} // namespace Zyn
