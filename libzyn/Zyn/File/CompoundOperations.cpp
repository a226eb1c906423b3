/*
 * Builds larger path operations from single primitives such as DoesFileExist, Rename and
 * Enumerate. Results go back through return values and reference arguments, and no state is kept
 * between calls. The link query and the emptiness test turn a YError into an ordinary result,
 * while the other operations have no handler of their own and let errors reach the caller.
 */
#include "Zyn/File/CompoundOperations.h"

#include <string>

#include "Zyn/File/Attributes.h"
#include "Zyn/File/Enumerate.h"
#include "Zyn/File/Primitives.h"
#include "Zyn/Match/AnyDescriptor.h"

namespace Zyn
{
namespace File
{
namespace Detail
{
void ResolveOrKeep(const YPath& path, const YPath& fallback, YPath& resolved, bool* resolvedOk)
{
    bool ok = true;
    try
    {
        resolved = GetResolvedPath(path);
    }
    catch (const Exception::YError&)
    {
        resolved = fallback;
        ok = false;
    }
    if (resolvedOk != nullptr)
        *resolvedOk = ok;
}
} // namespace Detail

YPath GetUniquePath(const YPath& path, bool keepExtension)
{
    const YString& text = path.AsUnixPath();
    const YPath directory = path.RemoveFile();
    YString name = YPath::GetFileFromPath(text, "/");
    YString stem = name;
    YString extension;
    if (keepExtension && name.find('.') != std::string::npos)
    {
        const std::pair<YString, YString> parts = YPath::SplitFileExtension(name);
        stem = parts.first;
        extension = parts.second;
    }

    // The first round tries the unchanged name. With a.txt and "a (1).txt" taken, the third round
    // returns "a (2).txt": each name is built from the stem, not from the previous candidate, so
    // suffixes do not pile up.
    for (unsigned int n = 1;; ++n)
    {
        const YPath candidate = directory.Append(name);
        if (!DoesFileExist(candidate))
            return candidate;
        name = stem + " (" + YString(std::to_string(n)) + ")";
        if (!extension.empty())
            name = name + "." + extension;
    }
}

bool DoesLinkedFileExist(const YPath& path)
{
    const unsigned int attributes = GetAttributesNoException(path);
    if (attributes == INVALID_ATTRIBUTES)
        return false;
    if ((attributes & ATTRIBUTE_SYMBOLIC_LINK) == 0)
        return true;
    // DoesFileExist examines the target itself without following it, so a link to a second,
    // dangling link still gives true.
    return DoesFileExist(GetSymbolicLinkTarget(path));
}

bool GetSymbolicLinkInfo(const YPath& path, YPath& target, YPath& resolved, bool* resolvedOk,
                         const unsigned int* attributes)
{
    // The target is read into a local first, so a failure leaves the caller's outputs untouched.
    YPath stored{YString()};
    try
    {
        const unsigned int bits = attributes != nullptr ? *attributes : GetAttributes(path);
        if ((bits & ATTRIBUTE_SYMBOLIC_LINK) == 0)
            return false;
        stored = GetSymbolicLinkTarget(path);
    }
    catch (const Exception::YError&)
    {
        return false;
    }

    target = stored;
    // Failing to resolve no longer changes the result: the stored text stands in and only
    // resolvedOk tells.
    Detail::ResolveOrKeep(path, stored, resolved, resolvedOk);
    return true;
}

bool IsDirectoryEmpty(const YPath& path)
{
    try
    {
        FindInfo info;
        const DirEntry first = EnumerateFirst(path, Match::AnyDescriptor(), info);
        // An empty path in the first entry means nothing was found, so one entry decides without
        // listing the rest.
        return first.path.IsEmpty();
    }
    catch (const Exception::YError&)
    {
        return true;
    }
}

void Move(const YPath& source, YPath& destination, bool unique, bool /*removeOnFailure*/)
{
    if (unique)
        destination = GetUniquePath(destination, true);
    // Nothing is removed here: an entry at the destination that did not exist
    // when the call started may well be another process's. A failed move
    // across file systems removes what it made itself.
    Rename(source, destination);
}

unsigned long long GetDirSize(const YPath& path, bool recursive)
{
    unsigned long long total = 0;
    Enumerate(
        path, Match::AnyDescriptor(), recursive,
        [&total](const DirEntry& entry) {
            // Sizes are added per entry with no record of inodes, so a 100-byte file listed under
            // two hard-linked names adds 200.
            if ((entry.attributes & ATTRIBUTE_DIRECTORY) == 0)
                total += entry.size;
            return true;
        },
        ErrorFunction());
    return total;
}
} // namespace File
} // namespace Zyn
