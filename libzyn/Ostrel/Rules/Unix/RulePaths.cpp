#include "Ostrel/Rules/RulePaths.h"

#include <unistd.h>

namespace Zyn
{
namespace Install
{

void RemoveMadeDirectories(std::vector<Zyn::File::YPath>& made)
{
    while (!made.empty())
    {
        // rmdir refuses a directory that holds entries, which then stays.
        ::rmdir(made.back().AsUnixPath().c_str());
        made.pop_back();
    }
}

} // namespace Install
} // namespace Zyn
