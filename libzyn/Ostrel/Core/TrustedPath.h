#pragma once

#include "Zyn/File/YPath.h"

namespace Zyn
{
namespace Install
{

// The safety rule of every install rule: it acts only beneath directories
// that no one but root can change. The path is resolved from "/" one
// component at a time by descriptor:
//  - a directory must be root's and writable by root alone (or sticky, like
//    /tmp, where no one else can move root's entries);
//  - a symbolic link is followed only when it is root's and lies in a
//    directory writable by root alone (a link anyone else could have placed
//    is never followed);
//  - a component that does not exist, or is no directory, ends the walk:
//    what the rule makes there is made in a directory that passed, and
//    nothing passes through a file.
// With includeLast the last component is held to the same rule (a directory
// the rule works in); otherwise only its parents are. Raises
// BKPERR_FILE_ACCESS_DENIED (254) naming the component before anything
// changes, BKPERR_INVALID_PARAM for a relative path or a "..", and an errno
// error when a component cannot be read.
void RequireTrustedPath(const Zyn::File::YPath& path, bool includeLast);

} // namespace Install
} // namespace Zyn
