#include "Zyn/File/CompoundOperations.h"

#include <unistd.h>

namespace Zyn
{
namespace File
{

void RemoveMadeDirectories(std::vector<YPath>& made)
{
    while (!made.empty())
    {
        // rmdir refuses a directory that holds entries, which then stays.
        ::rmdir(made.back().AsUnixPath().c_str());
        made.pop_back();
    }
}

} // namespace File
} // namespace Zyn
