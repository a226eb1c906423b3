#include "zovIzizod/File/ExtendedAttributes.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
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

// The calls by path: the entry itself, or where follow is set whatever the
// path leads to.
class YPathCalls
{
public:
    YPathCalls(const char* path, bool follow)
        : m_path(path)
        , m_follow(follow)
    {
    }
    ssize_t List(char* names, std::size_t size) const
    {
        return m_follow ? ::listxattr(m_path, names, size) : ::llistxattr(m_path, names, size);
    }
    ssize_t Get(const char* name, char* value, std::size_t size) const
    {
        return m_follow ? ::getxattr(m_path, name, value, size)
                        : ::lgetxattr(m_path, name, value, size);
    }

private:
    const char* m_path;
    bool m_follow;
};

// The calls by name relative to a directory descriptor, no link followed:
// the kernel's *at calls (Linux 6.13), which glibc does not wrap yet.
#ifndef SYS_getxattrat
#define SYS_getxattrat 464
#endif
#ifndef SYS_listxattrat
#define SYS_listxattrat 465
#endif
struct YXattrArgs
{
    std::uint64_t value;
    std::uint32_t size;
    std::uint32_t flags;
};

class YAtCalls
{
public:
    YAtCalls(int directory, const char* name)
        : m_directory(directory)
        , m_name(name)
    {
    }
    ssize_t List(char* names, std::size_t size) const
    {
        return ::syscall(SYS_listxattrat, m_directory, m_name, AT_SYMLINK_NOFOLLOW, names, size);
    }
    ssize_t Get(const char* name, char* value, std::size_t size) const
    {
        YXattrArgs args{reinterpret_cast<std::uintptr_t>(value),
                        static_cast<std::uint32_t>(
                            std::min<std::size_t>(size, std::numeric_limits<std::uint32_t>::max())),
                        0};
        return ::syscall(SYS_getxattrat, m_directory, m_name, AT_SYMLINK_NOFOLLOW, name, &args,
                         sizeof args);
    }

private:
    int m_directory;
    const char* m_name;
};

// The length of the name list; false when the file system keeps no
// attributes.
template <typename Calls>
bool ListNames(const Calls& calls, YCallBuffer& names, std::size_t& length,
               const Zyn::File::YPath& original)
{
    for (;;)
    {
        const ssize_t n = calls.List(names.Data(), names.Capacity());
        if (n >= 0)
        {
            length = static_cast<std::size_t>(n);
            return true;
        }
        if (IsUnsupported(errno))
            return false;
        if (errno != ERANGE)
            RaiseRead(errno, original);
        const ssize_t needed = calls.List(nullptr, 0);
        if (needed < 0)
            RaiseRead(errno, original);
        names.Grow(static_cast<std::size_t>(needed) + 256);
    }
}

// The length of one attribute's value; false when it vanished meanwhile.
template <typename Calls>
bool ReadValue(const Calls& calls, const char* name, YCallBuffer& value, std::size_t& length,
               const Zyn::File::YPath& original)
{
    for (;;)
    {
        const ssize_t n = calls.Get(name, value.Data(), value.Capacity());
        if (n >= 0)
        {
            length = static_cast<std::size_t>(n);
            return true;
        }
        if (errno == ENODATA)
            return false;
        if (errno != ERANGE)
            RaiseRead(errno, original);
        const ssize_t needed = calls.Get(name, nullptr, 0);
        if (needed < 0)
        {
            if (errno == ENODATA)
                return false;
            RaiseRead(errno, original);
        }
        value.Grow(static_cast<std::size_t>(needed) + 256);
    }
}

template <typename Calls>
ExtendedAttributeMap ReadAll(const Calls& calls, const Zyn::File::YPath& path)
{
    ExtendedAttributeMap attributes;
    YCallBuffer names;
    std::size_t namesLength = 0;
    if (!ListNames(calls, names, namesLength, path))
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
            if (ReadValue(calls, key.c_str(), value, valueLength, path))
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

// Whether the kernel (and any system call filter) lets the *at calls
// through, learnt by the first read by name; once missing, every read by
// name is left to the caller's other way.
constexpr int kAtCallsUnknown = 0;
constexpr int kAtCallsPresent = 1;
constexpr int kAtCallsMissing = 2;
std::atomic<int> s_atCalls{kAtCallsUnknown};
} // namespace

ExtendedAttributeMap ReadExtendedAttributes(const Zyn::File::YPath& path)
{
    return ReadAll(YPathCalls(path.AsUnixPath().c_str(), false), path);
}

ExtendedAttributeMap ReadExtendedAttributes(int descriptor, const Zyn::File::YPath& path)
{
    // The descriptor's own entry in /proc leads to its inode and no further,
    // also for an O_PATH descriptor of a symbolic link (the link itself).
    const std::string text = "/proc/self/fd/" + std::to_string(descriptor);
    return ReadAll(YPathCalls(text.c_str(), true), path);
}

bool ReadExtendedAttributesAt(int directory, const Zyn::YString& name, const Zyn::File::YPath& path,
                              ExtendedAttributeMap& attributes)
{
    const int state = s_atCalls.load(std::memory_order_relaxed);
    if (state == kAtCallsMissing)
        return false;
    const YAtCalls calls(directory, name.c_str());
    // The first read asks for the list's length only, to learn whether the
    // calls exist at all.
    if (state == kAtCallsUnknown)
    {
        const bool missing = calls.List(nullptr, 0) < 0 && (errno == ENOSYS || errno == EPERM);
        s_atCalls.store(missing ? kAtCallsMissing : kAtCallsPresent, std::memory_order_relaxed);
        if (missing)
            return false;
    }
    attributes = ReadAll(calls, path);
    return true;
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
