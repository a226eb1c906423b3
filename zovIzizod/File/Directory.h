#pragma once

#include "Zyn/File/YPath.h"

namespace Backup
{
namespace File
{

// True only when a directory itself stands at path: a symbolic link is never
// followed (a link to a directory is no directory here), and a path that
// cannot be examined holds none. Never raises.
bool DoesDirExist(const Zyn::File::YPath& path);

} // namespace File
} // namespace Backup
