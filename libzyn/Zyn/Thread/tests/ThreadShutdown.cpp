#include <atomic>

#include <gtest/gtest.h>

#include "Zyn/Thread/Thread.h"
#include "Zyn/Thread/YTask.h"
#include "Zyn/Thread/YTaskManager.h"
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

// Initialize brings up the whole task layer, Deinitialize takes it down again;
// repeated cycles leave nothing running behind.
TEST(ThreadShutdownTest, InitializeStartsTheMasterTaskManagerAndDeinitializeRemovesIt)
{
    EXPECT_EQ(nullptr, Zyn::Thread::GetGlobalTaskManager());
    for (int cycle = 0; cycle < 3; ++cycle)
    {
        Zyn::Thread::Initialize();
        Zyn::Thread::YTaskManager* master = Zyn::Thread::GetGlobalTaskManager();
        ASSERT_NE(nullptr, master);
        EXPECT_EQ(Zyn::YString("Master task manager"), master->GetName());

        std::atomic<bool> ran(false);
        auto task = master->Submit(
            "probe", [&ran]() { ran = true; }, Zyn::Thread::YTask::Param());
        task->Join(Zyn::Time::YDuration());
        EXPECT_TRUE(ran.load());

        Zyn::Thread::Deinitialize();
        EXPECT_EQ(nullptr, Zyn::Thread::GetGlobalTaskManager());
    }
    Zyn::Thread::YThread* mainThread = Zyn::Thread::GetThread();
    Zyn::Thread::Detach();
    delete mainThread;
}
