#include "Corvane/File/YBackupStream.h"

namespace Corvane
{
namespace File
{
YBackupStream::~YBackupStream()
{
    try
    {
        Deinitialize();
    }
    catch (const Zyn::Exception::YError&)
    {
        // A batch cancelled or failed on the way out: nothing waits for it.
    }
}
} // namespace File
} // namespace Corvane
