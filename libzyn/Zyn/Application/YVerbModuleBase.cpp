/*
 * Hands a module's call on to one of its verbs and prints the usage of both. Execute expects index
 * where ParseModuleArguments left it, on the verb's name, and steps over that name before the verb
 * runs. A module with a single verb skips the lookup, so index then already points at the verb's
 * first argument.
 */
#include "Zyn/Application/YVerbModuleBase.h"

#include "Zyn/Application/YConsoleMain.h"
#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/String/Ascii.h"

namespace Zyn
{
namespace Application
{

namespace
{

// The caller passes its own __LINE__, so the error points at the check that failed and not at this
// helper.
[[noreturn]] void RaiseInvalidVerb(unsigned int line, const YString& text)
{
    throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 15,
                                ZYNERR_COMMANDLINE_INVALID_VERB, line,
                                "libzyn/Zyn/Application/YConsoleMain", "Execute", text);
}

} // namespace

// The base always gets false for hidden. IsHidden is not virtual, so the module's flag is seen
// only through a YVerbModuleBase, not through a YVerbBase pointer.
YVerbModuleBase::YVerbModuleBase(YConsoleMain* main, const YString& name,
                                 const YString& description,
                                 const std::map<YString, YString>& options,
                                 const std::vector<YString>& arguments, bool hidden)
    : YVerbBase(main, this, name, description, options, arguments, false)
    , m_moduleHidden(hidden)
{
}

YVerbModuleBase::~YVerbModuleBase() {}

void YVerbModuleBase::RegisterVerb(boost::shared_ptr<YVerbBase> verb)
{
    // Copied before the move below empties verb.
    const YString name = verb->GetName();
    m_verbs[name] = std::move(verb);
}

void YVerbModuleBase::Execute(unsigned int& index)
{
    if (m_verbs.size() == 1)
    {
        m_verbs.begin()->second->Execute(index);
        return;
    }
    if (m_verbs.empty())
        RaiseInvalidVerb(__LINE__, "Module " + GetPrimaryName() + " contains no verbs");
    if (index >= ArgCount())
    {
        PrintUsage();
        return;
    }
    const YString arg = ArgAt(index);
    for (const auto& entry : m_verbs)
    {
        // The first match in map order wins when two verbs share an alias.
        for (const YString& alias : SplitAliases(entry.first))
        {
            if (String::EqualsIgnoringAsciiCase(alias, arg))
            {
                index += 1;
                entry.second->Execute(index);
                return;
            }
        }
    }
    RaiseInvalidVerb(__LINE__, "No such verb " + arg + " in module " + GetPrimaryName());
}

void YVerbModuleBase::PrintUsage() const
{
    Log::YLogCtx& out = Out();
    // The qualified name prints the module's own lines; a plain PrintUsage would call this method
    // again.
    YVerbBase::PrintUsage();
    out << EndLine;
    if (m_verbs.empty())
        return;
    out << "Commands supported by this module: " << EndLine;
    // Held in a named local so that the indentation lasts through the loop.
    Util::YScope indentation = out.AddIndentation(2);
    for (const auto& entry : m_verbs)
    {
        if (entry.second->IsHidden())
            continue;
        entry.second->YVerbBase::PrintUsage();
        out << EndLine;
    }
}

} // namespace Application
} // namespace Zyn
