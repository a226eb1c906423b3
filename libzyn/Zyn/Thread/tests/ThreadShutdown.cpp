#include <atomic>

#include <gtest/gtest.h>

#include "Zyn/Thread/Thread.h"
#include "Zyn/Thread/YThread.h"

// Runs in its own program: it changes the process-wide state of the module.
TEST(ThreadShutdownTest, InitializeAttachesMainThreadAndJoinStopsWaitingAfterDeinitialize)
{
    Zyn::Thread::Initialize();
    Zyn::Thread::YThread* mainThread = Zyn::Thread::GetMainThread();
    ASSERT_NE(nullptr, mainThread);
    EXPECT_EQ(mainThread, Zyn::Thread::GetThread());
    EXPECT_TRUE(Zyn::Thread::IsMainThread());
    EXPECT_EQ(Zyn::YString("Main thread"), Zyn::Thread::GetName());
    mainThread->Start(); // does nothing
    EXPECT_FALSE(mainThread->IsActive());

    std::atomic<bool> release(false);
    std::atomic<bool> finished(false);
    {
        Zyn::Thread::YThread thread("late", [&]() {
            while (!release.load())
            {
                Zyn::Thread::Yield();
            }
            finished = true;
        });
        thread.Start();
        Zyn::Thread::Deinitialize();
        EXPECT_EQ(nullptr, Zyn::Thread::GetMainThread());
        EXPECT_TRUE(Zyn::Thread::IsShutDown());
        thread.Join(); // returns at once although the thread still runs
        EXPECT_FALSE(finished.load());
        release = true;
    } // the destructor still waits for the thread
    EXPECT_TRUE(finished.load());

    // A second initialisation on this thread finds its object still attached.
    Zyn::Thread::Initialize();
    EXPECT_EQ(mainThread, Zyn::Thread::GetMainThread());
    EXPECT_FALSE(Zyn::Thread::IsShutDown());
    Zyn::Thread::Deinitialize();
    Zyn::Thread::Detach();
    delete mainThread;
}
