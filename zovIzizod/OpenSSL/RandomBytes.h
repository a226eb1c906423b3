#pragma once

#include "Zyn/Memory/YHeap.h"

namespace Backup
{
namespace OpenSSL
{

// count bytes from OpenSSL's cryptographically secure generator (RAND_bytes),
// always exactly count. A count of 0 or less raises YError 58; a generator
// failure raises YError 146 with OpenSSL's reason. Any thread.
Zyn::Memory::YHeap<unsigned char> RandomBytes(int count);

} // namespace OpenSSL
} // namespace Backup
