#include "Zyn/File/ExtendedAttributes.h"

#include <sys/types.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/File/FileError.h"
#include "Zyn/Log/Log.h"
#include "Zyn/String/YStream.h"
#include "Zyn/ZynFoundation/boostapi.h"

namespace Zyn
{
namespace File
{
namespace
{
const char* const s_file = "libzyn/Zyn/File/Unix/Linux/ExtendedAttributes";
const unsigned long long s_initialListSize = 0x1002;

Detail::ErrorSite Site(const char* function, unsigned int line)
{
    return Detail::ErrorSite{s_file, function, line};
}

[[noreturn]] void RaiseNotSupported(const char* function, unsigned int line)
{
    Detail::RaiseCode(ZYNERR_FILE_EXTENDED_ATTRIBUTES_NOT_SUPPORTED, Detail::kLogFile,
                      Site(function, line), "Extended attributes are not supported");
}

YString ErrnoText(const char* lead, int error)
{
    YStream text;
    text << lead << error;
    return YString(text);
}

// The byte length of the name list of text (or the length a buffer needs when
// buffer is null), not following a final symbolic link.
unsigned long SystemCallListExtendedAttributes(const char* text, char* buffer, unsigned long size)
{
    for (;;)
    {
        const ssize_t length = ::llistxattr(text, buffer, size);
        if (length >= 0)
            return static_cast<unsigned long>(length);
        const int error = errno;
        if (error == EINTR)
            continue;
        if (error == ENOTSUP)
            RaiseNotSupported("SystemCallListExtendedAttributes", __LINE__);
        if (error == EPERM)
            return 0;
        Detail::RaiseErrno(error, Detail::kLogCritical,
                           Site("SystemCallListExtendedAttributes", __LINE__),
                           ErrnoText("listxattr errno: ", error));
    }
}
} // namespace

std::list<YString> ListExtendedAttributes(const YPath& path)
{
    const char* const text = path.AsUnixPath().c_str();
    Memory::YHeap<unsigned char> buffer(s_initialListSize);
    std::list<YString> names;

    const unsigned long needed = SystemCallListExtendedAttributes(text, nullptr, 0);
    if (needed > buffer.Size())
    {
        ZYN_LOG_TYPE(Detail::kLogFile,
                     "Allocating more space for a very long extended attribute list.  "
                     "Size is "
                         << needed << " bytes");
        buffer.Resize(needed);
    }

    const unsigned long length =
        SystemCallListExtendedAttributes(text, buffer.Cast<char>(), buffer.Size());
    const char* const start = buffer.Cast<char>();
    unsigned long position = 0;
    while (position < length)
    {
        const char* const name = start + position;
        const void* const end = std::memchr(name, 0, length - position);
        const unsigned long nameLength =
            end == nullptr ? length - position
                           : static_cast<unsigned long>(static_cast<const char*>(end) - name);
        names.push_front(YString(name, nameLength));
        position += nameLength + 1;
    }
    return names;
}

Memory::YHeap<unsigned char> GetExtendedAttributeValue(const YPath& path, const YString& name)
{
    const char* const text = path.AsUnixPath().c_str();
    const ssize_t size = ::lgetxattr(text, name.c_str(), nullptr, 0);
    const int sizeError = errno;
    ZYN_LOG_TYPE(Detail::kLogFile, "Getting extended attribute value at path: "
                                       << path << " and with name = " << name
                                       << " and size = " << static_cast<long>(size));

    Memory::YHeap<unsigned char> value;
    if (size == 0)
        return value;
    if (size < 0)
    {
        if (sizeError == ENOTSUP)
            RaiseNotSupported("GetExtendedAttributeValue", __LINE__);
        Detail::RaiseErrno(sizeError, Detail::kLogZynExc,
                           Site("GetExtendedAttributeValue", __LINE__));
    }

    value.Resize(static_cast<unsigned long long>(size));
    const ssize_t read =
        ::lgetxattr(text, name.c_str(), value.Cast<char>(), static_cast<size_t>(size));
    if (read < 0)
        Detail::RaiseErrno(errno, Detail::kLogZynExc, Site("GetExtendedAttributeValue", __LINE__));
    value.Resize(static_cast<unsigned long long>(read));
    return value;
}

std::map<YString, Memory::YHeap<unsigned char>> GetExtendedAttributeMap(const YPath& path)
{
    std::map<YString, Memory::YHeap<unsigned char>> values;
    for (const YString& name : ListExtendedAttributes(path))
        values.emplace(name, GetExtendedAttributeValue(path, name));
    return values;
}

void AddExtendedAttribute(const YPath& path, const YString& name, const void* data,
                          unsigned int size, unsigned int flags)
{
    ZYN_LOG_TYPE(Detail::kLogFile, "Attempting to add extended attribute for path: "
                                       << path << " name: " << name << " size: " << size
                                       << " flags: " << flags);
    if (::lsetxattr(path.AsUnixPath().c_str(), name.c_str(), data, size, 0) == 0)
        return;
    const int error = errno;
    if (error == ENOTSUP)
        RaiseNotSupported("AddExtendedAttribute", __LINE__);
    Detail::RaiseCode(ZYNERR_FILE_EXTENDED_ATTRIBUTES_COULD_NOT_SET, Detail::kLogFile,
                      Site("AddExtendedAttribute", __LINE__),
                      ErrnoText("Could not set extended attribute(s) errno: ", error));
}

void AddExtendedAttribute(const YPath& path, const YString& name, const YString& text)
{
    const unsigned int size =
        Util::NumericCast<unsigned int>(static_cast<unsigned long long>(text.size()) + 1);
    AddExtendedAttribute(path, name, text.c_str(), size, 0);
}

void RemoveExtendedAttribute(const YPath& path, const YString& name)
{
    ZYN_LOG_TYPE(Detail::kLogFile,
                 "Attempting to remove extended attribute for path: " << path << " name: " << name);
    if (::removexattr(path.AsUnixPath().c_str(), name.c_str()) == 0)
        return;
    const int error = errno;
    if (error == ENOTSUP)
        RaiseNotSupported("RemoveExtendedAttribute", __LINE__);
    Detail::RaiseErrno(error, Detail::kLogCritical, Site("RemoveExtendedAttribute", __LINE__));
}
} // namespace File
} // namespace Zyn
