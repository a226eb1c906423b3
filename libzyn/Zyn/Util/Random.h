#pragma once

#include <cstddef>

#include <boost/random/mersenne_twister.hpp>

#include "Zyn/Thread/YSpinLock.h"

namespace Zyn
{
namespace Util
{

typedef boost::random::mt19937 YRandomGenerator;
typedef Thread::YSpinLock::YScopedLock YRandomGeneratorLock;

// The process-wide pseudo-random generator, seeded once from the operating
// system's random source when the library loads. Use it only while holding
// the lock that LockRandomGenerator returns. Not for secrets or ids that
// grant access: use GetSecureRandomBytes for those.
YRandomGenerator& GetRandomGenerator();

// Takes the generator's re-entrant spin lock until the returned lock ends.
YRandomGeneratorLock LockRandomGenerator();

// The generator's lock itself, for inspection.
const Thread::YSpinLock& GetRandomGeneratorSpinLock();

// Fills buffer with size bytes from the operating system's random source;
// raises YError when the source fails.
void GetSecureRandomBytes(void* buffer, std::size_t size);

} // namespace Util
} // namespace Zyn
