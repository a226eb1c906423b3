#include "zovIzizod/File/ExtendedAttributes.h"

#include <sys/xattr.h>

#include <cerrno>
#include <vector>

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

// The name list of path; false when the file system keeps no attributes.
bool ListNames(const char* path, std::vector<char>& names, const Zyn::File::YPath& original)
{
    names.resize(4096);
    for (;;)
    {
        const ssize_t n = ::llistxattr(path, names.data(), names.size());
        if (n >= 0)
        {
            names.resize(static_cast<std::size_t>(n));
            return true;
        }
        if (IsUnsupported(errno))
            return false;
        if (errno != ERANGE)
            RaiseRead(errno, original);
        const ssize_t needed = ::llistxattr(path, nullptr, 0);
        if (needed < 0)
            RaiseRead(errno, original);
        names.resize(static_cast<std::size_t>(needed) + 256);
    }
}

// The value of one attribute; false when it vanished meanwhile.
bool ReadValue(const char* path, const char* name, std::vector<unsigned char>& value,
               const Zyn::File::YPath& original)
{
    value.resize(4096);
    for (;;)
    {
        const ssize_t n = ::lgetxattr(path, name, value.data(), value.size());
        if (n >= 0)
        {
            value.resize(static_cast<std::size_t>(n));
            return true;
        }
        if (errno == ENODATA)
            return false;
        if (errno != ERANGE)
            RaiseRead(errno, original);
        const ssize_t needed = ::lgetxattr(path, name, nullptr, 0);
        if (needed < 0)
        {
            if (errno == ENODATA)
                return false;
            RaiseRead(errno, original);
        }
        value.resize(static_cast<std::size_t>(needed) + 256);
    }
}
} // namespace

ExtendedAttributeMap ReadExtendedAttributes(const Zyn::File::YPath& path)
{
    ExtendedAttributeMap attributes;
    const char* text = path.AsUnixPath().c_str();
    std::vector<char> names;
    if (!ListNames(text, names, path))
        return attributes;
    std::vector<unsigned char> value;
    std::size_t start = 0;
    while (start < names.size())
    {
        const char* name = names.data() + start;
        std::size_t length = 0;
        while (start + length < names.size() && name[length] != '\0')
            ++length;
        if (length > 0 && ReadValue(text, Zyn::YString(name, length).c_str(), value, path))
        {
            Zyn::Memory::YHeap<unsigned char> bytes(value.size());
            if (!value.empty())
                std::copy(value.begin(), value.end(), bytes.Cast<unsigned char>());
            attributes[Zyn::YString(name, length)] = std::move(bytes);
        }
        start += length + 1;
    }
    return attributes;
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
