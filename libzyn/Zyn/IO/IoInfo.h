#pragma once

namespace Zyn
{
namespace IO
{
// The kind of transport YService::MakeIo is to make.
struct IoInfo
{
    enum Kind : unsigned int
    {
        UDP = 1,
        TCP = 2,
        DOMAIN = 3,
        DESCRIPTOR = 4,
        ICMP = 5
    };

    unsigned int m_kind;
};

// "UDP", "TCP", "domain", "descriptor", "icmp", or "unknown".
const char* GetIoKindName(unsigned int kind);
} // namespace IO
} // namespace Zyn
