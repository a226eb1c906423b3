#pragma once

#include <cstddef>
#include <cstring>
#include <utility>

#include "Zyn/Memory/YHeap.h"
#include "Zyn/String/YStream.h"
#include "Zyn/Util/Convert.h"
#include "Zyn/Util/Util.h"

namespace Zyn
{
namespace Crypto
{
namespace Detail
{
// Raises YError 58 "Hash data must be of size " followed by size.
[[noreturn]] void RaiseHashSize(unsigned int size);
} // namespace Detail

// A digest: a byte buffer that always holds exactly N bytes, the raw digest in
// its algorithm's byte order. Plain data, passed by value.
template <unsigned int N>
class Hash : public Memory::YHeap<unsigned char>
{
public:
    // N zero bytes.
    Hash()
        : Memory::YHeap<unsigned char>(N)
    {
    }

    // Takes over the buffer, which must hold exactly N bytes (else YError 58).
    Hash(Memory::YHeap<unsigned char> bytes)
    {
        if (bytes.Size() != N)
            Detail::RaiseHashSize(N);
        Memory::YHeap<unsigned char>::operator=(std::move(bytes));
    }

    // The digest as 2N lower-case hexadecimal characters.
    YString AsHex() const { return Util::DataToHex(Cast<unsigned char>(), N); }

    friend bool operator==(const Hash& a, const Hash& b)
    {
        return std::memcmp(a.template Cast<unsigned char>(), b.template Cast<unsigned char>(), N) ==
               0;
    }
    friend bool operator!=(const Hash& a, const Hash& b) { return !(a == b); }
};

// Writes the digest as lower-case hexadecimal, two characters per byte.
template <unsigned int N>
YStream& operator<<(YStream& stream, const Hash<N>& hash)
{
    return stream << hash.AsHex();
}

// HMAC-SHA-256 of data under key, through OpenSSL's EVP MAC interface. An
// OpenSSL failure raises YError 47.
Hash<32> HmacSha256(const void* key, std::size_t keySize, const void* data, std::size_t dataSize);
} // namespace Crypto

namespace Util
{
// The digests' text form, as in logs and replies: lower-case hexadecimal, two
// characters per byte, first byte first.
template <>
YString ToString<Crypto::Hash<16u>>(const Crypto::Hash<16u>& hash);
template <>
YString ToString<Crypto::Hash<20u>>(const Crypto::Hash<20u>& hash);
template <>
YString ToString<Crypto::Hash<36u>>(const Crypto::Hash<36u>& hash);
} // namespace Util
} // namespace Zyn
