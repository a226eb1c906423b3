/*
 * Lists, reads, sets and removes the extended attributes of a path through the Linux xattr calls.
 * Listing and reading both ask for the size first and then fetch the data, so an attribute changed
 * by another process in between can alter the result or raise an error. GetExtendedAttributeMap
 * combines the two. A file system without attribute support is reported by its own ZYNERR code, so
 * callers can tell it from other failures.
 */
#include "Zyn/File/ExtendedAttributes.h"

#include <sys/types.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/YError.h"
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
const unsigned int s_logZynExc = 15;
const unsigned int s_logFile = 16;
const unsigned int s_logCritical = 510;
// Room for 4098 bytes of names; ListExtendedAttributes grows the buffer only when the list is
// longer.
const unsigned long long s_initialListSize = 0x1002;

[[noreturn]] void RaiseNotSupported(unsigned int line, const char* function)
{
    throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, s_logFile,
                                ZYNERR_FILE_EXTENDED_ATTRIBUTES_NOT_SUPPORTED, line, s_file,
                                function, "Extended attributes are not supported");
}

[[noreturn]] void RaiseErrno(int error, unsigned int mask, unsigned int line, const char* function,
                             const YString& text = YString())
{
    throw Exception::MakeYError(Exception::EXCEPTION_TYPE_ERRNO, mask,
                                static_cast<unsigned int>(error), line, s_file, function, text);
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
            RaiseNotSupported(__LINE__, "SystemCallListExtendedAttributes");
        // A list that may not be read counts as empty, so the caller sees no names instead of an
        // error.
        if (error == EPERM)
            return 0;
        RaiseErrno(error, s_logCritical, __LINE__, "SystemCallListExtendedAttributes",
                   ErrnoText("listxattr errno: ", error));
    }
}
} // namespace

std::list<YString> ListExtendedAttributes(const YPath& path)
{
    const char* const text = path.AsUnixPath().c_str();
    Memory::YHeap<unsigned char> buffer(s_initialListSize);
    std::list<YString> names;

    // A null buffer of size 0 only asks for the length. With 5000 bytes needed the 4098-byte
    // buffer is enlarged; with 300 it is used as it is.
    const unsigned long needed = SystemCallListExtendedAttributes(text, nullptr, 0);
    if (needed > buffer.Size())
    {
        ZYN_LOG_TYPE(s_logFile, "Allocating more space for a very long extended attribute list.  "
                                "Size is "
                                    << needed << " bytes");
        buffer.Resize(needed);
    }

    // The whole buffer is offered, not just the needed bytes, so a list that has grown since the
    // first call still fits if there is room. Otherwise the call fails with ERANGE and raises.
    const unsigned long length =
        SystemCallListExtendedAttributes(text, buffer.Cast<char>(), buffer.Size());
    const char* const start = buffer.Cast<char>();
    unsigned long position = 0;
    // The names lie end to end, each closed by a zero byte. For "user.a" and "user.b" the length
    // is 14 and position goes 0, 7, 14, which ends the loop. An empty list never enters it.
    while (position < length)
    {
        const char* const name = start + position;
        const void* const end = std::memchr(name, 0, length - position);
        const unsigned long nameLength =
            end == nullptr ? length - position
                           : static_cast<unsigned long>(static_cast<const char*>(end) - name);
        // Adding at the front reverses the system's order: user.a, user.b is returned as user.b,
        // user.a.
        names.push_front(YString(name, nameLength));
        position += nameLength + 1;
    }
    return names;
}

Memory::YHeap<unsigned char> GetExtendedAttributeValue(const YPath& path, const YString& name)
{
    const char* const text = path.AsUnixPath().c_str();
    const ssize_t size = ::lgetxattr(text, name.c_str(), nullptr, 0);
    // Saved at once because the logging below may change errno. The value has a meaning only when
    // size is negative.
    const int sizeError = errno;
    ZYN_LOG_TYPE(s_logFile, "Getting extended attribute value at path: "
                                << path << " and with name = " << name
                                << " and size = " << static_cast<long>(size));

    Memory::YHeap<unsigned char> value;
    // An attribute that exists but is empty gives an empty buffer. It must return here, since a
    // second call with size 0 would ask for the length again instead of reading.
    if (size == 0)
        return value;
    if (size < 0)
    {
        if (sizeError == ENOTSUP)
            RaiseNotSupported(__LINE__, "GetExtendedAttributeValue");
        RaiseErrno(sizeError, s_logZynExc, __LINE__, "GetExtendedAttributeValue");
    }

    value.Resize(static_cast<unsigned long long>(size));
    const ssize_t read =
        ::lgetxattr(text, name.c_str(), value.Cast<char>(), static_cast<size_t>(size));
    // A value that has grown since it was measured no longer fits and raises ERANGE; there is no
    // retry.
    if (read < 0)
        RaiseErrno(errno, s_logZynExc, __LINE__, "GetExtendedAttributeValue");
    // The value may have shrunk since it was measured, so the buffer is cut to the bytes really
    // read.
    value.Resize(static_cast<unsigned long long>(read));
    return value;
}

std::map<YString, Memory::YHeap<unsigned char>> GetExtendedAttributeMap(const YPath& path)
{
    std::map<YString, Memory::YHeap<unsigned char>> values;
    // An attribute removed after the listing makes the read raise, and then the whole map is lost,
    // not just that entry.
    for (const YString& name : ListExtendedAttributes(path))
        values.emplace(name, GetExtendedAttributeValue(path, name));
    return values;
}

void AddExtendedAttribute(const YPath& path, const YString& name, const void* data,
                          unsigned int size, unsigned int flags)
{
    ZYN_LOG_TYPE(s_logFile, "Attempting to add extended attribute for path: "
                                << path << " name: " << name << " size: " << size
                                << " flags: " << flags);
    // Passing 0 creates the attribute or replaces an existing one. The call acts on a symbolic
    // link itself, not on its target.
    if (::lsetxattr(path.AsUnixPath().c_str(), name.c_str(), data, size, 0) == 0)
        return;
    const int error = errno;
    if (error == ENOTSUP)
        RaiseNotSupported(__LINE__, "AddExtendedAttribute");
    throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, s_logFile,
                                ZYNERR_FILE_EXTENDED_ATTRIBUTES_COULD_NOT_SET, __LINE__, s_file,
                                "AddExtendedAttribute",
                                ErrnoText("Could not set extended attribute(s) errno: ", error));
}

void AddExtendedAttribute(const YPath& path, const YString& name, const YString& text)
{
    // The terminating zero is stored as part of the value: "abc" takes 4 bytes. The length is
    // widened before 1 is added, and only then narrowed to the parameter's type.
    const unsigned int size =
        Util::NumericCast<unsigned int>(static_cast<unsigned long long>(text.size()) + 1);
    AddExtendedAttribute(path, name, text.c_str(), size, 0);
}

void RemoveExtendedAttribute(const YPath& path, const YString& name)
{
    ZYN_LOG_TYPE(s_logFile,
                 "Attempting to remove extended attribute for path: " << path << " name: " << name);
    if (::removexattr(path.AsUnixPath().c_str(), name.c_str()) == 0)
        return;
    // Taken before another call can overwrite it.
    const int error = errno;
    if (error == ENOTSUP)
        RaiseNotSupported(__LINE__, "RemoveExtendedAttribute");
    RaiseErrno(error, s_logCritical, __LINE__, "RemoveExtendedAttribute");
}
} // namespace File
} // namespace Zyn
