#pragma once

#include <map>

#include "Zyn/File/YPath.h"
#include "Zyn/Memory/YHeap.h"
#include "Zyn/String/YString.h"

namespace Backup
{
namespace File
{

// Extended attributes by name (Linux names as they stand: "user.*",
// "security.*", "trusted.*", "system.posix_acl_*"), values as exact bytes.
typedef std::map<Zyn::YString, Zyn::Memory::YHeap<unsigned char>> ExtendedAttributeMap;

// Every attribute of the entry itself (a symbolic link is not followed).
// A file system without attributes gives an empty map; an attribute removed
// while it is read is left out. Other failures raise the errno error
// "Cannot read extended attributes of " + path. A file without attributes
// costs one system call.
ExtendedAttributeMap ReadExtendedAttributes(const Zyn::File::YPath& path);
// The same for the entry an open descriptor names (O_PATH descriptors
// included: a link's descriptor gives the link's own attributes); path only
// names it in errors.
ExtendedAttributeMap ReadExtendedAttributes(int descriptor, const Zyn::File::YPath& path);

// The same for the entry name holds in an open directory, read by name (no
// link followed) without opening the entry: false, with attributes left as
// they were, where the kernel lacks the calls for that. Each call looks the
// name up again, so what is read may come from another file than the one a
// status call of the name saw, when the name was replaced meanwhile.
bool ReadExtendedAttributesAt(int directory, const Zyn::YString& name, const Zyn::File::YPath& path,
                              ExtendedAttributeMap& attributes);

// Sets one attribute on an open descriptor, replacing an older value. A
// failure (a name the file system refuses, no room) raises the errno error
// "Cannot set extended attribute <name> on " + path.
void SetExtendedAttribute(int descriptor, const Zyn::File::YPath& path, const Zyn::YString& name,
                          const void* data, unsigned int size);

} // namespace File
} // namespace Backup
