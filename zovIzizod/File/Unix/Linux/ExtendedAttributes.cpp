#include "zovIzizod/File/ExtendedAttributes.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "zovIzizod/Core/Error.h"

namespace Backup
{
namespace File
{
namespace
{
const char* const kSource = "zovIzizod/File/Unix/Linux/ExtendedAttributes";

[[noreturn]] void RaiseRead(int err, const Zyn::File::YPath& path)
{
    Detail::RaiseErrno(err, Detail::kLogZynExc, __LINE__, kSource, "ReadExtendedAttributes",
                       "Cannot read extended attributes of " + path.AsUnixPath());
}

bool IsUnsupported(int err)
{
    return err == ENOTSUP || err == EOPNOTSUPP;
}

// Room for what one system call returns: a buffer on the stack, which holds
// the names and values of nearly every file, and a heap buffer once a call
// reports that more is needed. Nothing is cleared before the call fills it.
class YCallBuffer
{
public:
    YCallBuffer()
        : m_data(m_stack)
        , m_capacity(sizeof m_stack)
    {
    }
    YCallBuffer(const YCallBuffer&) = delete;
    YCallBuffer& operator=(const YCallBuffer&) = delete;

    char* Data() { return m_data; }
    std::size_t Capacity() const { return m_capacity; }

    // Room for at least capacity bytes; the contents are lost.
    void Grow(std::size_t capacity)
    {
        m_heap.reset(new char[capacity]);
        m_data = m_heap.get();
        m_capacity = capacity;
    }

private:
    char m_stack[4096];
    std::unique_ptr<char[]> m_heap;
    char* m_data;
    std::size_t m_capacity;
};

// The length of the name list of path; false when the file system keeps no
// attributes.
bool ListNames(const char* path, bool follow, YCallBuffer& names, std::size_t& length,
               const Zyn::File::YPath& original)
{
    for (;;)
    {
        const ssize_t n = follow ? ::listxattr(path, names.Data(), names.Capacity())
                                 : ::llistxattr(path, names.Data(), names.Capacity());
        if (n >= 0)
        {
            length = static_cast<std::size_t>(n);
            return true;
        }
        if (IsUnsupported(errno))
            return false;
        if (errno != ERANGE)
            RaiseRead(errno, original);
        const ssize_t needed =
            follow ? ::listxattr(path, nullptr, 0) : ::llistxattr(path, nullptr, 0);
        if (needed < 0)
            RaiseRead(errno, original);
        names.Grow(static_cast<std::size_t>(needed) + 256);
    }
}

// The length of one attribute's value; false when it vanished meanwhile.
bool ReadValue(const char* path, bool follow, const char* name, YCallBuffer& value,
               std::size_t& length, const Zyn::File::YPath& original)
{
    for (;;)
    {
        const ssize_t n = follow ? ::getxattr(path, name, value.Data(), value.Capacity())
                                 : ::lgetxattr(path, name, value.Data(), value.Capacity());
        if (n >= 0)
        {
            length = static_cast<std::size_t>(n);
            return true;
        }
        if (errno == ENODATA)
            return false;
        if (errno != ERANGE)
            RaiseRead(errno, original);
        const ssize_t needed =
            follow ? ::getxattr(path, name, nullptr, 0) : ::lgetxattr(path, name, nullptr, 0);
        if (needed < 0)
        {
            if (errno == ENODATA)
                return false;
            RaiseRead(errno, original);
        }
        value.Grow(static_cast<std::size_t>(needed) + 256);
    }
}

ExtendedAttributeMap ReadAll(const char* text, bool follow, const Zyn::File::YPath& path)
{
    ExtendedAttributeMap attributes;
    YCallBuffer names;
    std::size_t namesLength = 0;
    if (!ListNames(text, follow, names, namesLength, path))
        return attributes;
    YCallBuffer value;
    std::size_t start = 0;
    while (start < namesLength)
    {
        const char* name = names.Data() + start;
        std::size_t length = 0;
        while (start + length < namesLength && name[length] != '\0')
            ++length;
        std::size_t valueLength = 0;
        if (length > 0)
        {
            Zyn::YString key(name, length);
            if (ReadValue(text, follow, key.c_str(), value, valueLength, path))
            {
                Zyn::Memory::YHeap<unsigned char> bytes(valueLength);
                if (valueLength > 0)
                    std::memcpy(bytes.Cast<unsigned char>(), value.Data(), valueLength);
                attributes[std::move(key)] = std::move(bytes);
            }
        }
        start += length + 1;
    }
    return attributes;
}
} // namespace

ExtendedAttributeMap ReadExtendedAttributes(const Zyn::File::YPath& path)
{
    return ReadAll(path.AsUnixPath().c_str(), false, path);
}

ExtendedAttributeMap ReadExtendedAttributes(int descriptor, const Zyn::File::YPath& path)
{
    // The descriptor's own entry in /proc leads to its inode and no further,
    // also for an O_PATH descriptor of a symbolic link (the link itself).
    const std::string text = "/proc/self/fd/" + std::to_string(descriptor);
    return ReadAll(text.c_str(), true, path);
}

void SetExtendedAttribute(int descriptor, const Zyn::File::YPath& path, const Zyn::YString& name,
                          const void* data, unsigned int size)
{
    if (::fsetxattr(descriptor, name.c_str(), data, size, 0) != 0)
        Detail::RaiseErrno(errno, Detail::kLogZynExc, __LINE__, kSource, "SetExtendedAttribute",
                           "Cannot set extended attribute " + name + " on " + path.AsUnixPath());
}

} // namespace File
} // namespace Backup
