#pragma once

#include <map>
#include <set>
#include <vector>

#include "Zyn/Log/YLogCtx.h"
#include "Zyn/String/YString.h"
#include "Zyn/ZynFoundation/ISharedFromThis.h"

namespace Zyn
{
namespace Application
{

class YConsoleMain;
class YVerbModuleBase;

// A verb of a console program. Its name holds one or more aliases separated
// by commas ("list,ls"); option keys hold comma-separated aliases and may end
// with "=" and a value hint for the usage text ("f,file=<path>"); an argument
// name holding "..." takes every further positional argument. Held by
// boost::shared_ptr. Used on the thread that runs the console main.
class YVerbBase : public Foundation::ISharedFromThis<YVerbBase>
{
public:
    // What ParseParams read.
    struct Params
    {
        // Primary option name to the value given (empty for a bare option).
        std::map<Zyn::YString, Zyn::YString> m_optionValues;
        // Argument name to its text.
        std::map<Zyn::YString, Zyn::YString> m_argumentValues;
        // Variadic argument name (with its "...") to its texts in order.
        std::map<Zyn::YString, std::vector<Zyn::YString>> m_argumentLists;
    };

    // Every '#' is removed from the option keys and argument names.
    YVerbBase(YConsoleMain* main, YVerbModuleBase* module, Zyn::YString name,
              Zyn::YString description, const std::map<Zyn::YString, Zyn::YString>& options,
              const std::vector<Zyn::YString>& arguments, bool hidden);
    virtual ~YVerbBase();

    YVerbBase(const YVerbBase&) = delete;
    YVerbBase& operator=(const YVerbBase&) = delete;

    // Runs the verb; index is the position of the first argument after the
    // verb's name. Verbs read their options and arguments with ParseParams.
    virtual void Execute(unsigned int& index) = 0;

    // Reads options and positional arguments from index on and advances index
    // over what it consumed. COMMANDLINE_INVALID_OPTION (51) "Invalid option
    // " + arg for an argument starting with '-' that names no declared option
    // (only when options are declared). With no arguments declared it stops at
    // the first positional argument.
    Params ParseParams(unsigned int& index) const;
    void PrintUsage() const;

    const Zyn::YString& GetName() const { return m_name; }
    // The first alias.
    Zyn::YString GetPrimaryName() const;
    bool IsHidden() const { return m_hidden; }

    // The aliases of a name or option key, in order, empty pieces dropped.
    static std::vector<Zyn::YString> SplitAliases(const Zyn::YString& name);

protected:
    YConsoleMain* GetMain() const { return m_main; }
    // The console context of the calling thread.
    Log::YLogCtx& Out() const;
    // The argument count and the argument at index, from the console main.
    unsigned int ArgCount() const;
    Zyn::YString ArgAt(unsigned int index) const;

    YVerbModuleBase* m_module;
    YConsoleMain* m_main;
    bool m_hidden;
    Zyn::YString m_description;
    Zyn::YString m_name;
    std::map<Zyn::YString, Zyn::YString> m_options;
    std::vector<Zyn::YString> m_arguments;
    // Left out of the usage text; still parsed.
    std::set<Zyn::YString> m_hiddenOptions;
    std::set<Zyn::YString> m_hiddenArguments;
    // The console context of the thread that constructed the verb.
    Log::YLogCtx* m_out;
};

} // namespace Application
} // namespace Zyn
