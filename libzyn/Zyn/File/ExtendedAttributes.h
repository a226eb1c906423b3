#pragma once

#include <list>
#include <map>

#include "Zyn/File/YPath.h"
#include "Zyn/Memory/YHeap.h"
#include "Zyn/String/YString.h"

namespace Zyn
{
namespace File
{
// Extended attributes of a path: names as the system gives them ("user.",
// "trusted.", "security." and "system." names), values as raw bytes. Listing,
// reading and setting act on a symbolic link itself; removing follows it.
// Volumes that keep no extended attributes raise
// ZYNERR_FILE_EXTENDED_ATTRIBUTES_NOT_SUPPORTED (34) for reads, sets and
// removals and list no names. Reads, sets and removals log under FILE (16).

// The names of the path's attributes, in the reverse of the system's order.
// A path the caller may not list (EPERM) gives an empty list.
std::list<YString> ListExtendedAttributes(const YPath& path);

// The value of one attribute, exactly its bytes (empty for an empty value).
// A missing attribute raises ZYNERR_UNEXPECTED_OS_ERROR (111).
Memory::YHeap<unsigned char> GetExtendedAttributeValue(const YPath& path, const YString& name);

// Every attribute by name; nothing when any value cannot be read.
std::map<YString, Memory::YHeap<unsigned char>> GetExtendedAttributeMap(const YPath& path);

// Creates or replaces the attribute with size bytes from data. flags is only
// logged. Any failure but "not supported" raises
// ZYNERR_FILE_EXTENDED_ATTRIBUTES_COULD_NOT_SET (35); a failed set changes
// nothing.
void AddExtendedAttribute(const YPath& path, const YString& name, const void* data,
                          unsigned int size, unsigned int flags);

// Sets the attribute to the text's bytes followed by one zero byte.
void AddExtendedAttribute(const YPath& path, const YString& name, const YString& text);

// Removes the attribute, following a final symbolic link.
void RemoveExtendedAttribute(const YPath& path, const YString& name);
} // namespace File
} // namespace Zyn
