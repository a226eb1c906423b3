#pragma once

#include <map>

#include <boost/shared_ptr.hpp>

#include "Zyn/Application/YVerbBase.h"

namespace Zyn
{
namespace Application
{

// A module of a console program: a verb that holds verbs. It reads its own
// arguments (ParseModuleArguments), then selects one of its verbs by name
// and runs it.
class YVerbModuleBase : public YVerbBase
{
public:
    YVerbModuleBase(YConsoleMain* main, const Zyn::YString& name, const Zyn::YString& description,
                    const std::map<Zyn::YString, Zyn::YString>& options,
                    const std::vector<Zyn::YString>& arguments, bool hidden);
    ~YVerbModuleBase() override;

    // Stores the verb under its full name, replacing one of the same name.
    void RegisterVerb(boost::shared_ptr<YVerbBase> verb);

    // Runs the only verb at once; otherwise selects the verb named by the
    // argument at index (aliases, ASCII case ignored) and runs it after it;
    // prints the module's usage when no argument is left. COMMANDLINE_
    // INVALID_VERB (52) when the module has no verb or none is named so.
    void Execute(unsigned int& index) override;
    // Called once, right after the module was selected, with index at the
    // first argument after the module's name: the place for the module's own
    // arguments (ParseParams stops at the verb's name when the module declares
    // no positional arguments).
    virtual void ParseModuleArguments(unsigned int& index) = 0;

    // The module's own usage, then the usage of each visible verb.
    void PrintUsage() const;
    bool IsHidden() const { return m_moduleHidden; }

protected:
    std::map<Zyn::YString, boost::shared_ptr<YVerbBase>> m_verbs;
    bool m_moduleHidden;
};

} // namespace Application
} // namespace Zyn
