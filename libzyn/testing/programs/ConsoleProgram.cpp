// A console program for the console-framework tests: two visible modules and
// a hidden one, verbs that print what they parsed, and verbs that read the
// keyboard.
//
//   files (alias f), options -v: verbs
//     list,ls   options f,file=<path> and #n, arguments dir and files...
//     secret    reads a line with echo off and prints its length
//     ask       asks a yes/no question
//     lines     prints every line typed until the end of input
//     bytes     prints the value of every byte typed until the end of input
//     fail      fails with "a required argument was not specified"
//   net: one verb ping (argument host)
//   hidden: hidden module with verb x

#include <string>

#include <boost/make_shared.hpp>

#include "Zyn/Application/YConsoleMain.h"
#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/ZynFoundation/YInitContext.h"

namespace
{

using Zyn::YString;
using Zyn::Application::YConsoleMain;
using Zyn::Application::YVerbBase;
using Zyn::Application::YVerbModuleBase;

// Prints the verb's name and what ParseParams read from index on.
class YPrintVerb : public YVerbBase
{
public:
    YPrintVerb(YConsoleMain* main, YVerbModuleBase* module, const YString& name,
               const std::map<YString, YString>& options, const std::vector<YString>& arguments)
        : YVerbBase(main, module, name, "Prints what it parsed", options, arguments, false)
    {
    }

    void Execute(unsigned int& index) override
    {
        const Params params = ParseParams(index);
        Zyn::Log::YLogCtx& out = Out();
        out << "verb " << GetPrimaryName() << " next " << index << Zyn::EndLine;
        for (const auto& option : params.m_optionValues)
            out << "option " << option.first << "=" << option.second << Zyn::EndLine;
        for (const auto& argument : params.m_argumentValues)
            out << "argument " << argument.first << "=" << argument.second << Zyn::EndLine;
        for (const auto& list : params.m_argumentLists)
        {
            out << "list " << list.first << "=";
            for (const YString& item : list.second)
                out << "<" << item << ">";
            out << Zyn::EndLine;
        }
    }
};

// Keyboard verbs; the behaviour is chosen by the primary name.
class YInputVerb : public YVerbBase
{
public:
    YInputVerb(YConsoleMain* main, YVerbModuleBase* module, const YString& name)
        : YVerbBase(main, module, name, "Reads the keyboard", {}, {}, false)
    {
    }

    void Execute(unsigned int& /*index*/) override
    {
        Zyn::Log::YLogCtx& out = Out();
        const YString name = GetPrimaryName();
        if (name == "secret")
        {
            out << "Secret: " << Zyn::Flush;
            const YString secret = GetMain()->ReadLine<YString>(true, true, true);
            out << Zyn::EndLine << "secret has " << static_cast<unsigned int>(secret.size())
                << " bytes" << Zyn::EndLine;
        }
        else if (name == "ask")
        {
            const bool yes = GetMain()->PromptYesNo("Continue? ");
            out << "answer " << (yes ? "yes" : "no") << Zyn::EndLine;
        }
        else if (name == "lines")
        {
            // Reads each line without taking it, then takes its bytes and the
            // newline one by one.
            try
            {
                for (;;)
                {
                    const YString line = GetMain()->ReadLine<YString>(false, false, false);
                    out << "line [" << line << "]" << Zyn::EndLine;
                    for (std::size_t i = 0; i <= line.size(); ++i)
                        GetMain()->GetInput();
                }
            }
            catch (const Zyn::Exception::YError& e)
            {
                out << "end of input " << e.GetCcode() << Zyn::EndLine;
            }
        }
        else if (name == "bytes")
        {
            try
            {
                for (;;)
                {
                    const int byte = GetMain()->GetInput();
                    out << "byte " << byte << Zyn::EndLine;
                }
            }
            catch (const Zyn::Exception::YError& e)
            {
                out << "end of input " << e.GetCcode() << Zyn::EndLine;
            }
        }
        else
        {
            throw Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, 15,
                                             Zyn::ZYNERR_COMMANDLINE_ARGUMENT_NOT_SET, __LINE__,
                                             "ConsoleProgram", "Execute", "host");
        }
    }
};

class YModule : public YVerbModuleBase
{
public:
    YModule(YConsoleMain* main, const YString& name, const std::map<YString, YString>& options,
            bool hidden)
        : YVerbModuleBase(main, name, "The " + name + " module", options, {}, hidden)
    {
    }

    void ParseModuleArguments(unsigned int& index) override
    {
        const Params params = ParseParams(index);
        for (const auto& option : params.m_optionValues)
            Out() << "module option " << option.first << "=" << option.second << Zyn::EndLine;
    }
};

class YConsoleProgram : public YConsoleMain
{
public:
    YConsoleProgram(int argc, char** argv)
        : YConsoleMain(argc, argv)
    {
        auto files = boost::make_shared<YModule>(
            this, "files,f", std::map<YString, YString>{{"v,verbose", "Verbose"}}, false);
        files->RegisterVerb(boost::make_shared<YPrintVerb>(
            this, files.get(), "list,ls",
            std::map<YString, YString>{{"f,file=<path>", "The file"}, {"#n", "Count"}},
            std::vector<YString>{"dir", "files..."}));
        for (const char* name : {"secret", "ask", "lines", "bytes", "fail"})
            files->RegisterVerb(boost::make_shared<YInputVerb>(this, files.get(), name));
        RegisterModule(files);

        auto net = boost::make_shared<YModule>(this, "net", std::map<YString, YString>{}, false);
        net->RegisterVerb(boost::make_shared<YPrintVerb>(
            this, net.get(), "ping", std::map<YString, YString>{}, std::vector<YString>{"host"}));
        RegisterModule(net);

        auto hidden =
            boost::make_shared<YModule>(this, "hidden", std::map<YString, YString>{}, true);
        hidden->RegisterVerb(boost::make_shared<YPrintVerb>(
            this, hidden.get(), "x", std::map<YString, YString>{}, std::vector<YString>{}));
        RegisterModule(hidden);
    }
};

} // namespace

int main(int argc, char** argv)
{
    Zyn::Foundation::YInitContext context;
    YConsoleProgram program(argc, argv);
    try
    {
        program.Main();
    }
    catch (const Zyn::Exception::YError&)
    {
        // Printed, and the exit code set, by Main.
    }
    // Leaving the scope destroys the console main, which ends the process.
}
