/*
 * Reads files, whole or in part, into heap buffers and replaces file contents, with a separate
 * YFile opened for each call. The two whole-file readers share one helper and differ only in how
 * it reads. The writers add the create and truncate flags to the caller's, write from offset 0,
 * close the file and then apply attributes through the path.
 */
#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/File/Attributes.h"
#include "Zyn/File/CompoundOperations.h"
#include "Zyn/File/OpenFlags.h"
#include "Zyn/File/YFile.h"
#include "Zyn/ZynFoundation/boostapi.h"

namespace Zyn
{
namespace File
{
namespace
{
const unsigned int s_putFlags = OPEN_WRITE | OPEN_CREATE | OPEN_TRUNCATE;

// The length is taken once, right after the open, and sizes the buffer. Without exact, the count
// ReadEx returns cuts the buffer: a length of 100 with 60 bytes read gives 60 bytes.
Memory::YHeap<unsigned char> ReadWhole(const YPath& path, unsigned int flags, bool exact)
{
    YFile file(path, flags | OPEN_READ);
    const unsigned long length = Util::NumericCast<unsigned long>(file.GetLength());
    Memory::YHeap<unsigned char> contents;
    if (length == 0)
        return contents;
    contents.Resize(length);
    if (exact)
        file.Read(0, length, contents.Cast<unsigned char>());
    else
        contents.Resize(file.ReadEx(0, length, contents.Cast<unsigned char>()));
    file.Close();
    return contents;
}

void ApplyAttributes(const YPath& path, unsigned int attributes)
{
    // Zero means "leave the attributes alone". Passing it on would not be neutral, because
    // SetAttributes turns the owner's write bit on when the read-only bit is absent.
    if (attributes != 0)
        SetAttributes(path, attributes);
}
} // namespace

Memory::YHeap<unsigned char> GetContents(const YPath& path, unsigned int flags)
{
    return ReadWhole(path, flags, true);
}

Memory::YHeap<unsigned char> GetContentsEx(const YPath& path, unsigned int flags)
{
    return ReadWhole(path, flags, false);
}

Memory::YHeap<unsigned char> GetContentsAtOffset(const YPath& path, unsigned long long offset,
                                                 unsigned long size, unsigned int flags)
{
    const YFile file(path, flags | OPEN_READ);
    return file.ReadData<unsigned char>(offset, size);
}

Memory::YHeap<unsigned char> GetContentsAtOffsetEx(const YPath& path, unsigned long long offset,
                                                   unsigned long size, unsigned int flags)
{
    const YFile file(path, flags | OPEN_READ);
    return file.ReadDataEx<unsigned char>(offset, size);
}

void PutContents(const YPath& path, const YString& text, unsigned int attributes,
                 unsigned int flags)
{
    YFile file(path, flags | s_putFlags);
    const unsigned int size = Util::NumericCast<unsigned int>(text.size());
    file.Write(0, size, text.c_str());
    file.Close();
    ApplyAttributes(path, attributes);
}

void PutContents(const YPath& path, unsigned int size, const void* data, unsigned int attributes,
                 unsigned int flags)
{
    YFile file(path, flags | s_putFlags);
    // With size 0 the truncating open has already produced the empty file, so data is not touched
    // and may be null.
    if (size != 0)
        file.Write(0, size, data);
    file.Close();
    ApplyAttributes(path, attributes);
}

void PutContents(const YPath& path, const Memory::YHeap<unsigned char>& data,
                 unsigned int attributes, unsigned int flags)
{
    YFile file(path, flags | s_putFlags);
    if (data.Size() != 0)
        file.Write(0, data);
    file.Close();
    ApplyAttributes(path, attributes);
}
} // namespace File
} // namespace Zyn
