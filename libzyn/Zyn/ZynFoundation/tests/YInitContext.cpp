#include "Zyn/ZynFoundation/YInitContext.h"

#include <dirent.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Zyn/Memory/HeapStats.h"
#include "Zyn/Stats/Stats.h"
#include "Zyn/Thread/Thread.h"
#include "Zyn/Thread/YTask.h"
#include "Zyn/Thread/YTaskManager.h"

namespace
{

// The system names of the process's threads.
std::vector<std::string> ThreadNames()
{
    std::vector<std::string> names;
    DIR* dir = ::opendir("/proc/self/task");
    while (dirent* entry = dir != nullptr ? ::readdir(dir) : nullptr)
    {
        if (entry->d_name[0] == '.')
            continue;
        std::string name;
        std::getline(std::ifstream(std::string("/proc/self/task/") + entry->d_name + "/comm"),
                     name);
        names.push_back(name);
    }
    if (dir != nullptr)
        ::closedir(dir);
    return names;
}

int CountNamed(const std::string& name)
{
    int count = 0;
    for (const std::string& each : ThreadNames())
        count += each == name ? 1 : 0;
    return count;
}

TEST(YInitContext, FirstContextStartsTheThreadsAndTheLastStopsThem)
{
    const std::size_t before = ThreadNames().size();
    ASSERT_EQ(CountNamed("Master ticker"), 0);
    {
        Zyn::Foundation::YInitContext first;
        EXPECT_EQ(CountNamed("Master ticker"), 1);
        ASSERT_NE(Zyn::Thread::GetGlobalTaskManager(), nullptr);
        auto task = Zyn::Thread::GetGlobalTaskManager()->Submit(
            "probe", [] {}, Zyn::Thread::YTask::Param());
        ASSERT_TRUE(task->Join(Zyn::Time::YDuration()));
        // The worker takes its own name back once the task has ended.
        while (CountNamed("Task executor") == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        {
            Zyn::Foundation::YInitContext second;
            EXPECT_EQ(CountNamed("Master ticker"), 1);
        }
        EXPECT_EQ(CountNamed("Master ticker"), 1);
        EXPECT_NE(Zyn::Thread::GetGlobalTaskManager(), nullptr);
    }
    EXPECT_EQ(Zyn::Thread::GetGlobalTaskManager(), nullptr);
    EXPECT_EQ(CountNamed("Master ticker"), 0);
    EXPECT_EQ(CountNamed("Task executor"), 0);
    EXPECT_EQ(ThreadNames().size(), before);
}

TEST(YInitContext, RepeatedAndNestedContextsLeaveNoThread)
{
    const std::size_t before = ThreadNames().size();
    for (int i = 0; i < 100; ++i)
    {
        Zyn::Foundation::YInitContext outer;
        Zyn::Foundation::YInitContext inner;
        EXPECT_NE(Zyn::Thread::GetGlobalTaskManager(), nullptr);
    }
    EXPECT_EQ(ThreadNames().size(), before);
    EXPECT_EQ(Zyn::Thread::GetGlobalTaskManager(), nullptr);
}

TEST(YInitContext, EarlyTeardownAndRestart)
{
    Zyn::Foundation::YInitContext::Deinitialize(); // no context: nothing
    Zyn::Foundation::YInitContext::Reinitialize();
    EXPECT_EQ(Zyn::Thread::GetGlobalTaskManager(), nullptr);
    {
        Zyn::Foundation::YInitContext context;
        Zyn::Foundation::YInitContext::Deinitialize();
        EXPECT_EQ(Zyn::Thread::GetGlobalTaskManager(), nullptr);
        EXPECT_EQ(CountNamed("Master ticker"), 0);
        Zyn::Foundation::YInitContext::Reinitialize();
        EXPECT_NE(Zyn::Thread::GetGlobalTaskManager(), nullptr);
        Zyn::Foundation::YInitContext::Deinitialize();
    } // the last release tears down again and finds nothing left
    EXPECT_EQ(CountNamed("Master ticker"), 0);
}

TEST(YInitContext, HeapStatisticReturnsWhereItWas)
{
    const unsigned long long before = Zyn::Stats::Get(Zyn::Stats::mem_heap).Get();
    Zyn::Memory::ReportHeapResize(0, 4096);
    EXPECT_EQ(Zyn::Stats::Get(Zyn::Stats::mem_heap).Get(), before + 4096);
    Zyn::Memory::ReportHeapResize(4096, 100);
    Zyn::Memory::ReportHeapResize(100, 0);
    EXPECT_EQ(Zyn::Stats::Get(Zyn::Stats::mem_heap).Get(), before);
}

} // namespace
