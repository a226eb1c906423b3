#include "Zyn/Application/Daemonize.h"

#include <cstdlib>

#include "Zyn/Environment/CommandLine.h"
#include "Zyn/Environment/HostInfo.h"
#include "Zyn/Environment/Unix/YProcess.h"
#include "Zyn/ZynFoundation/YInitContext.h"

namespace Zyn
{
namespace Application
{

void Daemonize(bool keepCommandLine, const std::vector<YString>& extraArguments)
{
    Foundation::YInitContext::Deinitialize();

    std::vector<YString> arguments;
    if (keepCommandLine)
    {
        // The first recorded entry is the program itself, which the new
        // process gets as its own name already.
        const std::vector<YString> recorded = Environment::GetCommandlineArgs();
        if (!recorded.empty())
            arguments.assign(recorded.begin() + 1, recorded.end());
    }
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());

    Environment::YProcess process(
        Environment::YProcess::Param(Environment::GetPathToSelf(), arguments, false, false, false)
            .SetOutput(Environment::YProcess::OutputNull, File::YPath(YString())));
    process.Start();
    process.Release();
    std::exit(0);
}

} // namespace Application
} // namespace Zyn
