/*
 * Death tests for the required checks: each statement runs in a child process, which must end with
 * SIGABRT and print an error text that matches the pattern.
 */
#include <thread>

#include <gtest/gtest.h>

#include "Zyn/Thread/RequiredCheck.h"
#include "Zyn/Thread/ThreadId.h"
#include "Zyn/Thread/YMutex.h"
#include "Zyn/Thread/YMutexInternal.h"

namespace
{

// The lambda puts brackets, braces and a semicolon into the condition, and the report must quote
// them unchanged. For 2 and 1 the left side is already false, so the lambda isn't called.
void FailPlainCheck(int a, int b)
{
    ZYN_REQUIRED_CHECK(a <= b && [] { return true; }());
}

void FailCheckWithMessage(int n)
{
    ZYN_REQUIRED_CHECK_MSG(n == 0, "n was " << n << Zyn::EndLine);
}

TEST(RequiredCheckDeathTest, PrintsFiveLinesAndAborts)
{
    // In this style the child runs the test binary afresh up to the statement instead of going on
    // from a plain fork, which suits tests that use threads.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(FailPlainCheck(2, 1), testing::KilledBySignal(SIGABRT),
                "\\*\\*\\*\\*\\*\\*\\*\\* Abort due to required check: 'a <= b && \\[\\] \\{ "
                "return true; \\}\\(\\)'\n"
                "\\*\\*\\*\\*\\*\\*\\*\\* ThreadId: 0x[0-9a-f]+\n"
                "\\*\\*\\*\\*\\*\\*\\*\\* ThreadName: \n"
                "\\*\\*\\*\\*\\*\\*\\*\\* Method: FailPlainCheck [^\n]*RequiredCheck.cpp:[0-9]+\n"
                "\\*\\*\\*\\*\\*\\*\\*\\* Stack: \n");
}

TEST(RequiredCheckDeathTest, MessageEndingInLineEndLeavesAnEmptyLine)
{
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    // The message ends its own line and the report adds another line end, hence the two in a row
    // before ThreadId.
    EXPECT_EXIT(
        FailCheckWithMessage(7), testing::KilledBySignal(SIGABRT),
        "Abort due to required check: 'n == 0' n was 7\n\n\\*\\*\\*\\*\\*\\*\\*\\* ThreadId: 0x");
}

TEST(RequiredCheckDeathTest, RewindBeyondTheDepthAborts)
{
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    // Three levels are held and five are to be given up, so 5 <= 3 fails.
    EXPECT_EXIT(
        {
            Zyn::Thread::YMutexInternal mutex;
            mutex.LockLevel();
            mutex.LockLevel();
            mutex.LockLevel();
            mutex.Rewind(5);
        },
        testing::KilledBySignal(SIGABRT),
        "required check: 'adjust <= m_lockCount'\n[^\n]*\n[^\n]*\n\\*+ Method: Rewind ");
}

TEST(RequiredCheckDeathTest, UnlockingAnotherThreadsMutexAborts)
{
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer stops the child at the wrong-thread unlock itself, before
    // the required check can report it.
    GTEST_SKIP() << "the misuse under test is what ThreadSanitizer reports first";
#endif
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    // The locking thread has ended before the unlock, so the caller is certainly not the owner.
    // The pattern accepts any error number.
    EXPECT_EXIT(
        {
            Zyn::Thread::YMutexInternal mutex;
            std::thread([&] { mutex.Lock(); }).join();
            mutex.Unlock();
        },
        testing::KilledBySignal(SIGABRT),
        "required check: '!\\(error = pthread_mutex_unlock\\(&m_mutex\\)\\)' Mutex unlock error "
        "[0-9]+\n");
}

} // namespace
