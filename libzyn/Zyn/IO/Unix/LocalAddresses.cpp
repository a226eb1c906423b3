/*
 * Lists the host's interface addresses as numeric text by walking the system's interface list
 * once. Both public overloads go through GetAddrs and differ only in the filters they pass; an
 * entry must pass every filter to be returned, and an interface with several addresses appears
 * several times.
 */
#include "Zyn/IO/Unix/LocalAddresses.h"

#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "Zyn/Exception/YError.h"
#include "Zyn/Util/YScope.h"

namespace Zyn
{
namespace IO
{
namespace
{
const char* const s_file = "libzyn/Zyn/IO/Unix/IO";

std::vector<YString> GetAddrs(const YString& name, bool includeLoopback, bool includeScoped)
{
    std::vector<YString> result;
    ifaddrs* list = nullptr;
    int status;
    do
    {
        status = ::getifaddrs(&list);
    } while (status != 0 && errno == EINTR);
    if (status != 0)
        throw Exception::MakeYError(Exception::EXCEPTION_TYPE_ERRNO, 6,
                                    static_cast<unsigned int>(errno), __LINE__, s_file, "GetAddrs",
                                    YString());
    // The list belongs to the caller of getifaddrs; the scope object frees it on return and also
    // when the loop throws.
    Util::YScope freeList([list]() { ::freeifaddrs(list); });

    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next)
    {
        // An interface without an address is listed with a null pointer, which must be skipped
        // before the family is read.
        if (entry->ifa_addr == nullptr)
            continue;
        const int family = entry->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6)
            continue;
        char host[NI_MAXHOST];
        const socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        const int error =
            ::getnameinfo(entry->ifa_addr, length, host, sizeof(host), nullptr, 0, NI_NUMERICHOST);
        if (error != 0)
            throw Exception::MakeYError(Exception::EXCEPTION_TYPE_ERRNO, 510,
                                        static_cast<unsigned int>(error), __LINE__, s_file,
                                        "GetAddrs", YString());
        const YString text(host);
        const YString interfaceName(entry->ifa_name ? entry->ifa_name : "");
        // The name test matches a prefix, so "lo0" counts as loopback, and the text test catches
        // loopback addresses set on other interfaces.
        if (!includeLoopback &&
            (interfaceName.compare(0, 2, "lo") == 0 || text == "127.0.0.1" || text == "::1"))
            continue;
        // A zone follows '%', as in "fe80::1%eth0".
        if (!includeScoped && text.find('%') != YString::npos)
            continue;
        if (!name.empty() && interfaceName != name)
            continue;
        result.push_back(text);
    }
    return result;
}
} // namespace

std::vector<YString> GetLocalAddresses(const YString& interfaceName)
{
    return GetAddrs(interfaceName, true, false);
}

std::vector<YString> GetLocalAddresses(bool includeLoopback, bool includeScoped)
{
    return GetAddrs(YString(), includeLoopback, includeScoped);
}
} // namespace IO
} // namespace Zyn
