#include "Zyn/Util/Random.h"

#include <cstdint>

namespace Zyn
{
namespace Util
{

namespace
{

Thread::YSpinLock g_generatorLock;

std::uint32_t DrawSeed()
{
    std::uint32_t seed = 0;
    GetSecureRandomBytes(&seed, sizeof(seed));
    return seed;
}

} // namespace

YRandomGenerator& GetRandomGenerator()
{
    // Made on first use, so users in other static initialisers find it ready.
    static YRandomGenerator s_generator(DrawSeed());
    return s_generator;
}

namespace
{

// Seeds the generator when the library loads.
struct GeneratorSeeder
{
    GeneratorSeeder() { GetRandomGenerator(); }
};
const GeneratorSeeder s_generatorSeeder;

} // namespace

YRandomGeneratorLock LockRandomGenerator()
{
    return YRandomGeneratorLock(g_generatorLock);
}

const Thread::YSpinLock& GetRandomGeneratorSpinLock()
{
    return g_generatorLock;
}

} // namespace Util
} // namespace Zyn
