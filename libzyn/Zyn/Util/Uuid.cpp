/*
 * Makes version 4 UUIDs in two ways, from the shared generator under its lock or from secure
 * random bytes whose version and variant bits are set by hand.
 */
#include "Zyn/Util/Uuid.h"

#include <boost/uuid/random_generator.hpp>

#include "Zyn/Util/Random.h"

namespace Zyn
{
namespace Util
{

Type::YUuid GenerateUuid()
{
    YRandomGeneratorLock lock = LockRandomGenerator();
    boost::uuids::basic_random_generator<YRandomGenerator> generator(&GetRandomGenerator());
    return Type::YUuid(generator());
}

Type::YUuid GenerateSecureUuid()
{
    boost::uuids::uuid uuid;
    GetSecureRandomBytes(uuid.data, sizeof(uuid.data));
    // Version 4, RFC 4122 variant.
    uuid.data[6] = static_cast<std::uint8_t>((uuid.data[6] & 0x0F) | 0x40);
    // Keeps the low six bits and sets the top two to binary 10, so 0xFF becomes 0xBF.
    uuid.data[8] = static_cast<std::uint8_t>((uuid.data[8] & 0x3F) | 0x80);
    return Type::YUuid(uuid);
}

} // namespace Util
} // namespace Zyn
