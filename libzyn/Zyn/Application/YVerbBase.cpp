/*
 * Reads a verb's options and positional arguments and prints its usage, both from the same
 * declarations. The constructor strips the declarations of '#', and from then on ParseParams and
 * PrintUsage work on the stripped keys, so values must be looked up by the stripped names. Options
 * are stored under their first alias, whichever alias was typed. Arguments and the console context
 * come from the console main, which must therefore be non-null and outlive the verb's use of it.
 */
#include "Zyn/Application/YVerbBase.h"

#include <string>

#include "Zyn/Application/YConsoleMain.h"
#include "Zyn/Exception/ErrorCodes.h"

namespace Zyn
{
namespace Application
{

namespace
{

YString WithoutHashes(YString text)
{
    text.Remove('#');
    return text;
}

// "name" alone, or "[ a | b ]" for several aliases.
YString DisplayAliases(const YString& name)
{
    if (name.find(',') == std::string::npos)
        return name;
    // A value hint stays with its alias: "f,file=<path>" becomes "[ f | file=<path> ]".
    const std::vector<YString> aliases = YVerbBase::SplitAliases(name);
    std::string text = "[ ";
    for (std::size_t i = 0; i < aliases.size(); ++i)
    {
        if (i != 0)
            text += " | ";
        text += aliases[i];
    }
    return YString(text + " ]");
}

// The part of an option key that names it: before the first "=".
std::string KeyNames(const YString& key)
{
    // Without "=" find gives npos, and substr then keeps the whole key.
    return key.substr(0, key.find('='));
}

} // namespace

YVerbBase::YVerbBase(YConsoleMain* main, YVerbModuleBase* module, YString name, YString description,
                     const std::map<YString, YString>& options,
                     const std::vector<YString>& arguments, bool hidden)
    : m_module(module)
    , m_main(main)
    , m_hidden(hidden)
    , m_description(std::move(description))
    , m_name(std::move(name))
    , m_out(main != nullptr ? main->GetLogger() : nullptr)
{
    // emplace keeps an entry that is already there, so of two keys that differ only in '#' the
    // later one is dropped.
    for (const auto& option : options)
        m_options.emplace(WithoutHashes(option.first), option.second);
    for (const YString& argument : arguments)
        m_arguments.push_back(WithoutHashes(argument));
}

YVerbBase::~YVerbBase() {}

std::vector<YString> YVerbBase::SplitAliases(const YString& name)
{
    return name.SectionVector(',', true, true);
}

YString YVerbBase::GetPrimaryName() const
{
    const std::vector<YString> aliases = SplitAliases(m_name);
    // A name made only of commas has no aliases; the name itself is returned then.
    return aliases.empty() ? m_name : aliases.front();
}

Log::YLogCtx& YVerbBase::Out() const
{
    // Asked for on each call instead of using m_out, which belongs to the thread that constructed
    // the verb.
    return *m_main->GetLogger();
}

unsigned int YVerbBase::ArgCount() const
{
    return m_main->GetArgC();
}

YString YVerbBase::ArgAt(unsigned int index) const
{
    return m_main->GetArgAtIndex(index);
}

// Tries each argument as an option first, with or without dashes, and only then as a positional
// one. So "n=3" sets a declared option n, and a positional text that equals an option's alias is
// taken as that option.
YVerbBase::Params YVerbBase::ParseParams(unsigned int& index) const
{
    Params params;
    std::size_t filled = 0;
    while (index < ArgCount())
    {
        const YString arg = ArgAt(index);
        std::string name = arg.substr(0, arg.find('='));
        // Split at the first "=", so "--verbose=yes" gives "yes" and any later "=" stays in the
        // value.
        const std::string value =
            arg.find('=') == std::string::npos ? std::string() : arg.substr(arg.find('=') + 1);
        // Drops all leading dashes. A name of dashes alone becomes empty and matches no alias,
        // since SplitAliases drops empty pieces.
        name.erase(0, name.find_first_not_of('-') == std::string::npos
                          ? name.size()
                          : name.find_first_not_of('-'));

        bool matched = false;
        for (const auto& option : m_options)
        {
            const std::vector<YString> aliases = SplitAliases(YString(KeyNames(option.first)));
            for (const YString& alias : aliases)
            {
                // Case matters here, unlike for module and verb names: "-V" does not match "v".
                if (static_cast<const std::string&>(alias) == name)
                {
                    // A repeated option overwrites the earlier value under any alias:
                    // "file=/tmp/a" followed by "--f" leaves "f" empty.
                    params.m_optionValues[aliases.front()] = YString(value);
                    matched = true;
                    break;
                }
            }
            if (matched)
                break;
        }
        if (matched)
        {
            index += 1;
            continue;
        }
        // With options declared even a lone "-" is refused. With none declared, dashed texts such
        // as "-5" go on as positional arguments.
        if (!arg.empty() && arg[0] == '-' && !m_options.empty())
            throw Exception::MakeYError(
                Exception::EXCEPTION_TYPE_CCODE, 15, ZYNERR_COMMANDLINE_INVALID_OPTION, __LINE__,
                "libzyn/Zyn/Application/YConsoleMain", "ParseParams", "Invalid option " + arg);

        if (filled >= m_arguments.size())
        {
            // Stops with index still on this argument, which is how a module without positional
            // arguments leaves the verb's name for Execute. A verb that declares some swallows the
            // surplus instead.
            if (m_arguments.empty())
                break;
            index += 1;
            continue;
        }
        const YString& argumentName = m_arguments[filled];
        // filled stays put, so this name takes every later positional argument and names declared
        // after it receive none.
        if (argumentName.find("...") != std::string::npos)
        {
            params.m_argumentLists[argumentName].push_back(arg);
        }
        else
        {
            params.m_argumentValues[argumentName] = arg;
            filled += 1;
        }
        index += 1;
    }
    return params;
}

void YVerbBase::PrintUsage() const
{
    Log::YLogCtx& out = Out();
    const YString display = DisplayAliases(m_name);
    out << display << " - " << m_description << EndLine;

    std::string synopsis = "usage: " + display;
    if (!m_options.empty())
    {
        synopsis += " [ -";
        bool first = true;
        for (const auto& option : m_options)
        {
            if (m_hiddenOptions.count(option.first) != 0)
                continue;
            if (!first)
                synopsis += " | -";
            first = false;
            // The synopsis shows the first alias alone: "v,verbose" appears as "-v".
            synopsis += option.first.substr(0, option.first.find(','));
        }
        synopsis += " ]";
    }
    for (const YString& argument : m_arguments)
    {
        if (m_hiddenArguments.count(argument) != 0)
            continue;
        const std::string::size_type dots = argument.find("...");
        if (dots == std::string::npos)
        {
            synopsis += " [" + argument + "]";
            continue;
        }
        // "files..." is shown as "[files1] [files2] [...]".
        const std::string stem = argument.substr(0, dots);
        synopsis += " [" + stem + "1] [" + stem + "2] [...]";
    }
    out << YString(synopsis) << EndLine;

    if (m_options.empty())
        return;
    out << EndLine << "Options: " << EndLine;
    for (const auto& option : m_options)
    {
        if (m_hiddenOptions.count(option.first) != 0)
            continue;
        std::string description = option.second;
        // Pads on the left to five characters: "Max" gets two blanks in front, "Count" none.
        if (description.size() < 5)
            description.insert(0, 5 - description.size(), ' ');
        out << YString("    -" + DisplayAliases(option.first) + "  " + description) << EndLine;
    }
}

} // namespace Application
} // namespace Zyn
