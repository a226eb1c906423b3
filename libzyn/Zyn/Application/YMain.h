#pragma once

#include <vector>

#include "Zyn/String/YString.h"

namespace Zyn
{
namespace Application
{

// The program's main object: records argc/argv as the process command line
// (Zyn::Environment::SetCommandline) and answers questions about them. argv
// is not copied and must outlive the object (the process's own argv does).
// Used by the main thread.
class YMain
{
public:
    YMain(int argc, char** argv);
    // Closes the global logger's file when there is a global logger.
    virtual ~YMain();

    YMain(const YMain&) = delete;
    YMain& operator=(const YMain&) = delete;

    // The program's body.
    virtual void Main() = 0;
    virtual unsigned int GetArgC() const;
    virtual char** GetArgV() const;
    virtual const int& GetArgCRef() const;

    // The argument at index, read through GetArgC/GetArgV; INVALID_PARAM (58)
    // "Arg index N is out of range" when index is not below GetArgC().
    Zyn::YString GetArgAtIndex(unsigned int index) const;
    // Every argument, the program's own path first.
    std::vector<Zyn::YString> GetArgs() const;
    // Whether a stored argument equals option, ASCII case ignored.
    bool CheckCommandLineOption(const Zyn::YString& option) const;
    // The argument after the first one equal to option (ASCII case ignored);
    // empty when there is none or it is the last.
    Zyn::YString GetCommandLineOptionString(const Zyn::YString& option) const;

private:
    int m_argc;
    char** m_argv;
};

} // namespace Application
} // namespace Zyn
