#pragma once

#include "Zyn/Crypto/Hash.h"
#include "Zyn/String/YString.h"

namespace Zyn
{
namespace Crypto
{
// A digest of N bytes over data added piece by piece. One thread at a time
// uses a hasher.
template <unsigned int N>
class IHasher
{
public:
    virtual ~IHasher() = default;

    // Adds size bytes.
    virtual void Update(const void* data, unsigned long size) = 0;
    // Adds the text's UTF-8 bytes without a terminating zero; a text of 2^32
    // bytes or more raises YError 111 before anything is added.
    virtual void Update(const YString& text) = 0;
    // The digest of everything added since the last reset; the hasher is then
    // reset and takes new data at once.
    virtual Hash<N> Finalize() = 0;
    // Throws away the data added so far.
    virtual void Reset() = 0;
};
} // namespace Crypto
} // namespace Zyn
