// Buffers of a MiB, taken and freed in rounds on a worker thread as a
// backup's pieces are, come back from the heap already in place: the rounds
// after the first cost no page faults. The sanitizer builds have allocators
// of their own, so tools/test runs this program again in the optimised build
// (CTest label "optimised"), where it is linked with the allocator of the
// host and the load client (tcmalloc).

#include "Zyn/Memory/FreedBuffers.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace
{

long ThreadMinorFaults()
{
    struct rusage usage;
    if (::getrusage(RUSAGE_THREAD, &usage) != 0)
        return -1;
    return usage.ru_minflt;
}

// Minor faults of the rounds after the first: each round takes 16 buffers
// of 1 MiB, writes every byte and frees them all.
long FaultsAfterTheFirstRound(int rounds)
{
    long faults = -1;
    std::thread worker([&faults, rounds]() {
        const std::size_t size = 1 << 20;
        std::vector<void*> buffers(16);
        long before = 0;
        for (int round = 0; round < rounds; ++round)
        {
            if (round == 1)
                before = ThreadMinorFaults();
            for (void*& buffer : buffers)
            {
                buffer = std::malloc(size);
                ASSERT_NE(buffer, nullptr);
                std::memset(buffer, round, size);
            }
            for (void* buffer : buffers)
                std::free(buffer);
        }
        faults = ThreadMinorFaults() - before;
    });
    worker.join();
    return faults;
}

TEST(FreedBuffers, RoundsOfMiBBuffersOnAWorkerFaultOnlyTheFirstTime)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizer build: its allocator ignores these settings (tools/test runs this "
                    "test again in the optimised build)";
#endif
    Zyn::Memory::ReuseFreedBuffers();
    // 31 rounds of 16 MiB would fault about 127,000 times if each round's
    // buffers were mapped or trimmed afresh; in place, a handful.
    const long faults = FaultsAfterTheFirstRound(32);
    ASSERT_GE(faults, 0);
    EXPECT_LT(faults, 4096) << "the freed buffers went back to the system between rounds";
}

} // namespace
