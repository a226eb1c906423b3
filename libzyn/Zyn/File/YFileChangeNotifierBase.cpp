/*
 * Creates and destroys the mutex that guards a derived change notifier's state.
 */
#include "Zyn/File/YFileChangeNotifierBase.h"

namespace Zyn
{
namespace File
{

YFileChangeNotifierBase::YFileChangeNotifierBase()
    : lock()
{
}

YFileChangeNotifierBase::~YFileChangeNotifierBase() = default;

} // namespace File
} // namespace Zyn
