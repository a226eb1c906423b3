/*
 * Fills a new buffer from RAND_bytes and returns it only after the generator has reported success.
 * A bad count or a failed generator leaves through an error instead, so no caller sees a partly
 * filled buffer.
 */
#include "zovIzizod/OpenSSL/RandomBytes.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <string>

#include "Zyn/Exception/ErrorCodes.h"
#include "zovIzizod/Core/Error.h"

namespace Backup
{
namespace OpenSSL
{

Zyn::Memory::YHeap<unsigned char> RandomBytes(int count)
{
    if (count <= 0)
        Detail::RaiseCode(Zyn::ZYNERR_INVALID_PARAM, Detail::kLogCritical, __LINE__,
                          "zovIzizod/OpenSSL/RandomBytes", "RandomBytes",
                          "Random byte count must be positive, got " + std::to_string(count));
    // The count is positive here, so the cast cannot turn a negative number into a huge size.
    Zyn::Memory::YHeap<unsigned char> bytes(static_cast<unsigned long long>(count));
    if (RAND_bytes(bytes.Cast<unsigned char>(), count) != 1)
    {
        char reason[256] = "unknown reason";
        const unsigned long error = ERR_get_error();
        if (error != 0)
            ERR_error_string_n(error, reason, sizeof reason);
        // Drops what is left in this thread's error queue.
        ERR_clear_error();
        Detail::RaiseCode(Zyn::ZYNERR_OPENSSL_ERROR, Detail::kLogCritical, __LINE__,
                          "zovIzizod/OpenSSL/RandomBytes", "RandomBytes",
                          Zyn::YString("RAND_bytes failed: ") + reason);
    }
    return bytes;
}

} // namespace OpenSSL
} // namespace Backup
