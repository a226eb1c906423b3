/*
 * Exercises the process-wide initialisation through its visible effects: thread names, open
 * descriptors, thread-specific keys and heap use, all read from the running process. The tests
 * take a baseline, create and drop contexts, and compare. The counts cover the whole process and
 * the logger is global, so something left behind by one test can disturb the next; tests that open
 * a log therefore end by installing a null logger, which closes the last file. A final test checks
 * the heap statistic by itself.
 */
#include "Zyn/ZynFoundation/YInitContext.h"

#include <dirent.h>
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Zyn/File/PathMap.h"
#include "Zyn/Log/GlobalLogger.h"
#include "Zyn/Log/Log.h"
#include "Zyn/Log/YLog.h"
#include "Zyn/Log/YRegistrar.h"
#include "Zyn/Memory/HeapStats.h"
#include "Zyn/Profile/SharedProfiles.h"
#include "Zyn/Stats/Stats.h"
#include "Zyn/Thread/Thread.h"
#include "Zyn/Thread/YTask.h"
#include "Zyn/Thread/YTaskManager.h"
#include "ZynTest/TempDir.h"

namespace
{

// The system names of the process's threads.
std::vector<std::string> ThreadNames()
{
    // ThreadSanitizer starts a thread of its own with the program's first
    // thread: one made and joined here first keeps counts comparable.
    static const bool once = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)once;
    std::vector<std::string> names;
    DIR* dir = ::opendir("/proc/self/task");
    // A failed opendir gives a null entry at once, so the loop is skipped and the list comes back
    // empty.
    while (dirent* entry = dir != nullptr ? ::readdir(dir) : nullptr)
    {
        if (entry->d_name[0] == '.')
            continue;
        std::string name;
        // Linux keeps at most 15 characters of a thread name; "Master ticker" and "Task executor"
        // have 13 each and compare whole. A thread that ends before its file is opened is still
        // listed, with an empty name.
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
    // This call also runs the one-time warm-up thread in ThreadNames, so the baseline is taken
    // after it.
    const std::size_t before = ThreadNames().size();
    ASSERT_EQ(CountNamed("Master ticker"), 0);
    {
        Zyn::Foundation::YInitContext first;
        // The ticker names itself once its thread runs.
        for (int i = 0; i < 1000 && CountNamed("Master ticker") == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The wait above is bounded at 1000 polls of 5 ms, about five seconds, so a ticker that
        // never starts fails here.
        EXPECT_EQ(CountNamed("Master ticker"), 1);
        ASSERT_NE(Zyn::Thread::GetGlobalTaskManager(), nullptr);
        // Running an empty task makes sure a worker thread has existed; without it the zero count
        // of "Task executor" at the end would prove little.
        auto task = Zyn::Thread::GetGlobalTaskManager()->Submit(
            "probe", [] {}, Zyn::Thread::YTask::Param());
        ASSERT_TRUE(task->Join(Zyn::Time::YDuration()));
        // The worker takes its own name back once the task has ended.
        while (CountNamed("Task executor") == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        {
            // The second context locks the weak pointer and shares the first one's state, so
            // Initialize does not run again. Dropping it leaves the first reference, and the
            // layers stay up.
            Zyn::Foundation::YInitContext second;
            EXPECT_EQ(CountNamed("Master ticker"), 1);
        }
        EXPECT_EQ(CountNamed("Master ticker"), 1);
        EXPECT_NE(Zyn::Thread::GetGlobalTaskManager(), nullptr);
    }
    // Leaving the block released the last reference, and the teardown ran inside that destructor.
    // Nothing waits from here on, so the threads must have ended by the time the destructor
    // returns.
    EXPECT_EQ(Zyn::Thread::GetGlobalTaskManager(), nullptr);
    EXPECT_EQ(CountNamed("Master ticker"), 0);
    EXPECT_EQ(CountNamed("Task executor"), 0);
    EXPECT_EQ(ThreadNames().size(), before);
}

// How many descriptors of the process are open on path.
int DescriptorsOn(const std::string& path)
{
    int count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    while (dirent* entry = dir != nullptr ? ::readdir(dir) : nullptr)
    {
        char target[4096] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        // readlink writes no terminating zero; the zeroed buffer and the byte held back supply it.
        // The "." and ".." entries are not links, so readlink returns -1 and they are not counted.
        const ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
        count += n > 0 && path == target ? 1 : 0;
    }
    if (dir != nullptr)
        ::closedir(dir);
    return count;
}

// The system profile of these tests: an empty directory as path id 6 (and
// 3, which the path macros of profile values need).
class ProfileDirectory
{
public:
    ProfileDirectory()
    {
        Zyn::File::SetPathMap(3, Zyn::File::YPath(Zyn::YString(m_dir.Path())));
        Zyn::File::SetPathMap(6, Zyn::File::YPath(Zyn::YString(m_dir.Path())));
        Zyn::Profile::ClearShared();
    }
    // The body runs before m_dir is destroyed, so the shared profiles are cleared first.
    ~ProfileDirectory() { Zyn::Profile::ClearShared(); }

    std::string operator/(const std::string& name) const { return m_dir / name; }

private:
    // Constructed before the constructor body, which needs its path.
    ZynTest::TempDir m_dir;
};

TEST(YInitContext, FirstContextInstallsAFileLoggerAndTheLastDetachesIt)
{
    ProfileDirectory dir;
    const std::string path = dir / "kvtrace.txt";
    // Requires that earlier tests left no logger installed.
    ASSERT_EQ(Zyn::Log::GetGlobalLogger(), nullptr);
    {
        Zyn::Foundation::YInitContext context;
        Zyn::Log::YLog* const logger = Zyn::Log::GetGlobalFileLogger();
        ASSERT_NE(logger, nullptr);
        EXPECT_FALSE(logger->IsOpen());
        {
            Zyn::Foundation::YInitContext nested;
            // A second run of the initialisation would have installed a new logger, so the same
            // pointer shows that the nested context only shared the state.
            EXPECT_EQ(Zyn::Log::GetGlobalFileLogger(), logger);
        }
        EXPECT_EQ(Zyn::Log::GetGlobalFileLogger(), logger);

        // The host opens it; a task executor's message reaches the file.
        Zyn::Log::Open(Zyn::File::YPath(Zyn::YString(path)), Zyn::Log::YLog::Param());
        // The registrar is process-wide, so the list set here is emptied again after the task and
        // does not carry over into later tests.
        Zyn::Log::GetGlobalRegistrar().SetEnabledMessages({Zyn::YString("TEST")});
        auto task = Zyn::Thread::GetGlobalTaskManager()->Submit(
            "probe", [] { ZYN_LOG(2, Zyn::Log::GetLogPrefix("Probe"), "from a task"); },
            Zyn::Thread::YTask::Param());
        // The worker thread writes the message, so the file is read only after the task has been
        // joined.
        ASSERT_TRUE(task->Join(Zyn::Time::YDuration()));
        Zyn::Log::GetGlobalRegistrar().SetEnabledMessages({});
        EXPECT_NE(ZynTest::ReadFile(path).find(" Probe: from a task\n"), std::string::npos);
        EXPECT_EQ(DescriptorsOn(path), 1);
        logger->ReleaseThreadSpecificContext();
    }
    EXPECT_EQ(Zyn::Log::GetGlobalLogger(), nullptr);
    // Detached, not destroyed: its file stays open.
    EXPECT_EQ(DescriptorsOn(path), 1);
    {
        Zyn::Foundation::YInitContext again;
        EXPECT_NE(Zyn::Log::GetGlobalFileLogger(), nullptr);
        // The new logger replaced the detached one, which is gone now.
        EXPECT_EQ(DescriptorsOn(path), 0);
    }
    Zyn::Log::InstallGlobalLogger(nullptr);
}

TEST(YInitContext, RepeatedContextsWithOpenLogsLeaveNoThreadOrDescriptor)
{
    ProfileDirectory dir;
    const std::size_t threads = ThreadNames().size();
    const std::string path = dir / "kvtrace.txt";
    for (int i = 0; i < 100; ++i)
    {
        Zyn::Foundation::YInitContext outer;
        // Destroyed before outer, so the logger is detached when outer goes, at the end of each
        // round.
        Zyn::Foundation::YInitContext inner;
        Zyn::Log::Open(Zyn::File::YPath(Zyn::YString(path)), Zyn::Log::YLog::Param());
        Zyn::Log::GetGlobalLogger()->ReleaseThreadSpecificContext();
        // Stays at one in later rounds too, because the round's new logger replaced the detached
        // one and its descriptor went with it.
        EXPECT_EQ(DescriptorsOn(path), 1);
    }
    EXPECT_EQ(ThreadNames().size(), threads);
    Zyn::Log::InstallGlobalLogger(nullptr);
    EXPECT_EQ(DescriptorsOn(path), 0);
    // Each open wrote its header: 100 times the first line.
    int opened = 0;
    std::string::size_type at = 0;
    const std::string content = ZynTest::ReadFile(path);
    while ((at = content.find("<!---Log opened: ", at)) != std::string::npos)
    {
        ++opened;
        // Steps past the match just counted; otherwise find would return the same position
        // forever.
        ++at;
    }
    // The full count also shows that opening appends to the file: if each open truncated it, one
    // header would remain.
    EXPECT_EQ(opened, 100);
}

// How many thread-specific keys the process can still create.
int FreeThreadKeys()
{
    // Creates keys until the system refuses, then deletes them all. The result is exact only while
    // no other thread creates or deletes keys, and a thread that needs a key during the count may
    // fail to get one.
    std::vector<pthread_key_t> keys;
    pthread_key_t key;
    while (::pthread_key_create(&key, nullptr) == 0)
        keys.push_back(key);
    for (const pthread_key_t each : keys)
        ::pthread_key_delete(each);
    return static_cast<int>(keys.size());
}

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer replaces the allocator, so glibc's own statistics would miss its blocks; its
// runtime provides this count instead.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

// The bytes the process's heap holds now.
std::size_t HeapInUse()
{
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return ::mallinfo2().uordblks;
#endif
}

TEST(YInitContext, TwoThousandCyclesWithOpenLogsKeepTheirThreadKeys)
{
    ProfileDirectory dir;
    const std::string path = dir / "kvtrace.txt";
    const std::size_t threads = ThreadNames().size();
    // The first cycle makes what later cycles reuse.
    {
        Zyn::Foundation::YInitContext context;
        Zyn::Log::Open(Zyn::File::YPath(Zyn::YString(path)), Zyn::Log::YLog::Param());
        ZYN_LOG(510, Zyn::Log::GetLogPrefix("Cycle"), "first");
    }
    // Taken after the first cycle, so keys made once and kept for the process do not look like a
    // loss.
    const int free = FreeThreadKeys();
    std::size_t heap = 0;
    for (int i = 0; i < 2000; ++i)
    {
        Zyn::Foundation::YInitContext context;
        Zyn::Log::Open(Zyn::File::YPath(Zyn::YString(path)), Zyn::Log::YLog::Param());
        ZYN_LOG(510, Zyn::Log::GetLogPrefix("Cycle"), "number " << i);
        auto task = Zyn::Thread::GetGlobalTaskManager()->Submit(
            "probe", [] { ZYN_LOG(510, Zyn::Log::GetLogPrefix("Cycle"), "from a task"); },
            Zyn::Thread::YTask::Param());
        ASSERT_TRUE(task->Join(Zyn::Time::YDuration()));
        // A slot lost per cycle shows early, long before the keys run out.
        if (i == 99)
        {
            // One file logger exists at both points, the detached one at the baseline and the open
            // one here, so the two counts can be compared.
            ASSERT_EQ(FreeThreadKeys(), free);
            // Sampled after 100 cycles, when one-time allocations should be done. The limit
            // checked after the loop is 262,144 bytes over the remaining 1,900 cycles, so a steady
            // loss of about 138 bytes per cycle is enough to fail.
            heap = HeapInUse();
        }
    }
    EXPECT_EQ(FreeThreadKeys(), free);
    // 1,900 cycles more hold no more heap than a few cycles' worth.
    EXPECT_LT(HeapInUse(), heap + 256 * 1024) << HeapInUse() - heap;
    EXPECT_EQ(ThreadNames().size(), threads);
    const std::string content = ZynTest::ReadFile(path);
    // The last index of the loop: logging must still reach the file after some two thousand logger
    // replacements.
    EXPECT_NE(content.find(" Cycle: number 1999\n"), std::string::npos);
    // Every cycle's file logger starts closed: the last one closed its file.
    Zyn::Log::InstallGlobalLogger(nullptr);
    EXPECT_EQ(DescriptorsOn(path), 0);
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
    // One thread lost per round would show here as 100 more than before.
    EXPECT_EQ(ThreadNames().size(), before);
    EXPECT_EQ(Zyn::Thread::GetGlobalTaskManager(), nullptr);
}

TEST(YInitContext, EarlyTeardownAndRestart)
{
    Zyn::Foundation::YInitContext::Deinitialize(); // no context: nothing
    Zyn::Foundation::YInitContext::Reinitialize();
    // Reinitialize acts only on state that a living context holds, so it started nothing.
    EXPECT_EQ(Zyn::Thread::GetGlobalTaskManager(), nullptr);
    {
        Zyn::Foundation::YInitContext context;
        Zyn::Foundation::YInitContext::Deinitialize();
        // The context still holds its state object although the layers are down, which is what
        // lets Reinitialize bring them up again below.
        EXPECT_EQ(Zyn::Thread::GetGlobalTaskManager(), nullptr);
        EXPECT_EQ(CountNamed("Master ticker"), 0);
        Zyn::Foundation::YInitContext::Reinitialize();
        EXPECT_NE(Zyn::Thread::GetGlobalTaskManager(), nullptr);
        // The destructor runs the same teardown once more, so each layer must accept being taken
        // down twice in a row.
        Zyn::Foundation::YInitContext::Deinitialize();
    } // the last release tears down again and finds nothing left
    EXPECT_EQ(CountNamed("Master ticker"), 0);
}

TEST(YInitContext, HeapStatisticReturnsWhereItWas)
{
    // The statistic is process-wide and need not be zero here, so the checks are relative to this
    // value.
    const unsigned long long before = Zyn::Stats::Get(Zyn::Stats::mem_heap).Get();
    Zyn::Memory::ReportHeapResize(0, 4096);
    EXPECT_EQ(Zyn::Stats::Get(Zyn::Stats::mem_heap).Get(), before + 4096);
    // The sizes are old and new: 4096 to 100 takes off 3996 and 100 to 0 the last 100, which
    // cancels the 4096 added above.
    Zyn::Memory::ReportHeapResize(4096, 100);
    Zyn::Memory::ReportHeapResize(100, 0);
    EXPECT_EQ(Zyn::Stats::Get(Zyn::Stats::mem_heap).Get(), before);
}

} // namespace
